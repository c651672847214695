/*
 * Shows the device manager's current audio device as three combo boxes and a driver-panel button,
 * and turns each choice the user makes into a new AudioDeviceSetup sent back to the manager. The
 * lists are rebuilt from the device itself. The interface list is scanned from the driver only in
 * refreshInterfaceList, which the constructor calls. The rate and buffer lists are rebuilt after
 * every change, whether it was made here or announced through changeListenerCallback. Each combo's
 * item ID is its array index plus one, so interfaceNames, sampleRates and bufferSizes are refilled
 * together with their combos. List updates never notify, so showing a state never fires the apply
 * handlers.
 */
#include "ui/session/DeviceChooserComponent.h"

#include "engine/AudioEngine.h"
#include "ui/widgets/TextFit.h"

namespace zq
{
namespace
{
const juce::Colour labelColour { 0xffd3d3d3 };

void configureLabel (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setColour (juce::Label::textColourId, labelColour);
    label.setFont (juce::Font (14.0f, juce::Font::plain));
    label.setJustificationType (juce::Justification::centredLeft);
}

// Item IDs are index plus one because a ComboBox keeps ID 0 for no selection; with nothing
// selected this gives -1, which each handler's isPositiveAndBelow check rejects.
int selectedIndex (const juce::ComboBox& combo)
{
    return combo.getSelectedId() - 1;
}
} // namespace

DeviceChooserComponent::DeviceChooserComponent (juce::AudioDeviceManager& manager)
    : deviceManager (manager)
{
    configureLabel (interfaceLabel, TRANS ("Audio interface"));
    configureLabel (rateLabel, TRANS ("Sample rate"));
    configureLabel (bufferLabel, TRANS ("Buffer size"));
    for (auto* label : { &interfaceLabel, &rateLabel, &bufferLabel })
        addAndMakeVisible (*label);

    for (auto* combo : { &interfaceCombo, &rateCombo, &bufferCombo })
        addAndMakeVisible (*combo);
    interfaceCombo.onChange = [this] { applyInterface(); };
    rateCombo.onChange = [this] { applySampleRate(); };
    bufferCombo.onChange = [this] { applyBufferSize(); };

    driverPanelButton.setButtonText (TRANS ("Driver panel..."));
    driverPanelButton.onClick = [this] { showDriverPanel(); };
    addAndMakeVisible (driverPanelButton);

    // The lists are filled before listening and without notifications, so building the chooser
    // never re-applies the current setup.
    refreshInterfaceList();
    refreshRateAndBufferLists();
    // The manager is only referenced, not owned, so the destructor must end this registration.
    deviceManager.addChangeListener (this);
}

DeviceChooserComponent::~DeviceChooserComponent()
{
    deviceManager.removeChangeListener (this);
}

// The device changed: a choice made here, or one made elsewhere (the Audio
// page, a session's set-up), or the server's own (a JACK server whose block
// size was changed from outside restarts the device). The lists show what
// runs now. The interface list is not scanned again: a scan opens a client
// of the audio server, which may keep the message thread waiting.
void DeviceChooserComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    selectOpenInterface();
    refreshRateAndBufferLists();
}

void DeviceChooserComponent::resized()
{
    auto area = getLocalBounds();
    const int labelColumn = labelColumnWidth();
    auto layRow = [&area, labelColumn] (juce::Label& label, juce::Component& field) -> juce::Rectangle<int>
    {
        auto row = area.removeFromTop (rowHeight);
        label.setBounds (row.removeFromLeft (labelColumn));
        field.setBounds (row);
        return row;
    };

    layRow (interfaceLabel, interfaceCombo);
    area.removeFromTop (rowGap);
    layRow (rateLabel, rateCombo);
    area.removeFromTop (rowGap);

    // The last row puts the driver button at the right, then an 8-pixel gap, and the buffer combo
    // takes the rest; a 400-wide chooser with a 120 label column leaves 400 - 120 - 130 - 8 = 142.
    auto last = area.removeFromTop (rowHeight);
    bufferLabel.setBounds (last.removeFromLeft (labelColumn));
    driverPanelButton.setBounds (last.removeFromRight (driverButtonWidth));
    last.removeFromRight (rowGap);
    bufferCombo.setBounds (last);
}

// The labels' column: wide enough for the longest label in the present
// language (Spanish ones are longer), up to half the chooser.
int DeviceChooserComponent::labelColumnWidth()
{
    int widest = labelWidth;
    for (auto* label : { &interfaceLabel, &rateLabel, &bufferLabel })
        widest = TextFit::labelWidth (*label, widest);
    // The column starts at labelWidth, passes through TextFit::labelWidth for each label in turn,
    // and is capped at half the width: a 200-wide chooser gets at most 100.
    return juce::jmin (widest, getWidth() / 2);
}

//==============================================================================
// Lists.

void DeviceChooserComponent::refreshInterfaceList()
{
    interfaceCombo.clear (juce::dontSendNotification);
    interfaceNames.clear();

    if (auto* type = deviceManager.getCurrentDeviceTypeObject())
    {
        // Only this method scans for devices.
        type->scanForDevices();
        interfaceNames = type->getDeviceNames (false);
        // Empty names get no item but keep their index, so IDs can skip numbers while ID - 1 still
        // indexes interfaceNames.
        for (int i = 0; i < interfaceNames.size(); ++i)
            if (interfaceNames[i].isNotEmpty())
                interfaceCombo.addItem (interfaceNames[i], i + 1);
    }
    selectOpenInterface();
}

void DeviceChooserComponent::selectOpenInterface()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    // No device, or a name missing from the list, gives -1 and so ID 0, which clears the selection
    // instead of leaving a stale one.
    const int index = device != nullptr ? interfaceNames.indexOf (device->getName()) : -1;
    interfaceCombo.setSelectedId (index + 1, juce::dontSendNotification);
}

void DeviceChooserComponent::refreshRateAndBufferLists()
{
    rateCombo.clear (juce::dontSendNotification);
    bufferCombo.clear (juce::dontSendNotification);
    sampleRates.clear();
    bufferSizes.clear();

    // With no device both lists stay empty, and the driver button keeps its last enabled state.
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;

    sampleRates = device->getAvailableSampleRates();
    for (int i = 0; i < sampleRates.size(); ++i)
        rateCombo.addItem (AudioEngine::formatSampleRate (sampleRates[i]) + " Hz", i + 1);
    // If the current rate is not among the available rates, the combo is left with nothing
    // selected.
    const int rateIndex = sampleRates.indexOf (device->getCurrentSampleRate());
    if (rateIndex >= 0)
        rateCombo.setSelectedId (rateIndex + 1, juce::dontSendNotification);

    bufferSizes = device->getAvailableBufferSizes();
    for (int i = 0; i < bufferSizes.size(); ++i)
        bufferCombo.addItem (juce::String (bufferSizes[i]) + " " + TRANS ("samples"), i + 1);
    // Sizes outside AudioEngine's minimum and maximum are listed but disabled.
    for (int i = 0; i < bufferSizes.size(); ++i)
        bufferCombo.setItemEnabled (i + 1, isUsableBufferSize (bufferSizes[i]));
    const int sizeIndex = bufferSizes.indexOf (device->getCurrentBufferSizeSamples());
    if (sizeIndex >= 0)
        bufferCombo.setSelectedId (sizeIndex + 1, juce::dontSendNotification);

    driverPanelButton.setEnabled (device->hasControlPanel());
}

bool DeviceChooserComponent::isUsableBufferSize (int size)
{
    return size >= AudioEngine::minBufferSize && size <= AudioEngine::maxBufferSize;
}

//==============================================================================
// Handlers.

void DeviceChooserComponent::applySetup (const juce::AudioDeviceManager::AudioDeviceSetup& setup,
                                         const juce::String& interfaceName)
{
    // The second argument marks this as the chosen device. Only applyInterface passes a name, so
    // only interface failures reach the log.
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty() && interfaceName.isNotEmpty())
        juce::Logger::writeToLog ("DeviceChooser: setAudioDeviceSetup('" + interfaceName + "') -> " + error);
}

void DeviceChooserComponent::applyInterface()
{
    const int index = selectedIndex (interfaceCombo);
    if (! juce::isPositiveAndBelow (index, interfaceNames.size()))
        return;

    auto setup = deviceManager.getAudioDeviceSetup();
    // One interface serves both directions, with the new device's default channels.
    setup.outputDeviceName = interfaceNames[index];
    setup.inputDeviceName = interfaceNames[index];
    setup.useDefaultInputChannels = true;
    setup.useDefaultOutputChannels = true;
    applySetup (setup, interfaceNames[index]);
    // A new interface brings its own rates and sizes.
    refreshRateAndBufferLists();
}

void DeviceChooserComponent::applySampleRate()
{
    const int index = selectedIndex (rateCombo);
    if (! juce::isPositiveAndBelow (index, sampleRates.size()))
        return;

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.sampleRate = sampleRates[index];
    applySetup (setup, {});
    // A new rate may change the sizes the device offers.
    refreshRateAndBufferLists();
}

void DeviceChooserComponent::applyBufferSize()
{
    const int index = selectedIndex (bufferCombo);
    // Applies the same range the disabled items mark, so a size outside it is never sent.
    if (! juce::isPositiveAndBelow (index, bufferSizes.size()) || ! isUsableBufferSize (bufferSizes[index]))
        return;

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.bufferSize = bufferSizes[index];
    applySetup (setup, {});
}

void DeviceChooserComponent::showDriverPanel()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;

    if (! device->hasControlPanel())
    {
        juce::Logger::writeToLog ("DeviceChooser: '" + device->getName() + "' has no driver control panel.");
        return;
    }

    // The driver may have changed its rates or sizes in its panel.
    device->showControlPanel();
    refreshRateAndBufferLists();
}
} // namespace zq
