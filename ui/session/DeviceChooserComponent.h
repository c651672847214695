#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// A compact chooser of audio interface, sample rate and buffer size. It
// holds no device state of its own: its lists show the device as the device
// manager last announced it (a JACK server that changed its block size by
// itself included), and every choice goes straight to the device manager.
class DeviceChooserComponent : public juce::Component,
                               private juce::ChangeListener
{
public:
    static constexpr int rowHeight = 30;
    static constexpr int rowGap = 8;
    static constexpr int labelWidth = 120;
    static constexpr int driverButtonWidth = 130;
    // The three rows and their two gaps.
    static constexpr int preferredHeight = 3 * rowHeight + 2 * rowGap;

    explicit DeviceChooserComponent (juce::AudioDeviceManager& deviceManager);
    ~DeviceChooserComponent() override;

    void resized() override;

    void refreshInterfaceList();
    void refreshRateAndBufferLists();
    // Marks the open device in the interface list, without asking the
    // driver for its devices again.
    void selectOpenInterface();

    // The combos' and the button's handlers.
    void applyInterface();
    void applySampleRate();
    void applyBufferSize();
    void showDriverPanel();

    juce::Label interfaceLabel, rateLabel, bufferLabel;
    juce::ComboBox interfaceCombo, rateCombo, bufferCombo;
    juce::TextButton driverPanelButton;

private:
    static bool isUsableBufferSize (int size);
    int labelColumnWidth();
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void applySetup (const juce::AudioDeviceManager::AudioDeviceSetup& setup, const juce::String& interfaceName);

    juce::AudioDeviceManager& deviceManager;
    juce::StringArray interfaceNames;
    juce::Array<double> sampleRates;
    juce::Array<int> bufferSizes;

    JUCE_DECLARE_NON_COPYABLE (DeviceChooserComponent)
};
} // namespace zq
