#pragma once

#include "ui/settings/AudioSettingsComponent.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>
#include <vector>

namespace zq
{
// The "MIDI Devices" page: which MIDI inputs reach the host and which output
// it sends to. It keeps nothing of its own: every choice goes straight to the
// device manager, which the engine saves with the audio device state. The
// device lists are read when the page is made and on "Refresh devices" only;
// the ticks and the selection follow the device manager's change messages.
// Message thread only.
class AudioSettingsComponent::MidiDevicesTab : public juce::Component,
                                               public juce::ChangeListener
{
public:
    explicit MidiDevicesTab (juce::AudioDeviceManager& deviceManager);
    ~MidiDevicesTab() override;

    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    void rebuildInputToggles();
    void rebuildOutputCombo();
    void inputToggleClicked (juce::ToggleButton& toggle, const juce::String& identifier);
    void outputComboChanged();
    void refreshDevicesClicked();

    static constexpr int toggleRowHeight = 26;
    static constexpr int toggleRowGap = 2;

    juce::AudioDeviceManager& deviceManager;
    juce::Label inputsHeading;
    juce::Label inputsHint;
    juce::Label outputHeading;
    juce::Label outputHint;
    juce::ComboBox outputCombo;
    juce::TextButton refreshButton;
    std::vector<std::unique_ptr<juce::ToggleButton>> inputToggles;
    juce::StringArray inputIdentifiers;
    juce::StringArray outputIdentifiers; // row id n holds entry n - 1; entry 0 is "(none)"

private:
    void layOutToggles (juce::Rectangle<int> listArea);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiDevicesTab)
};
} // namespace zq
