/*
 * Lists the MIDI inputs as toggles and the outputs in a combo box, and reads and writes the user's
 * choices through MidiDeviceChoices on the device manager. The two rebuild methods recreate these
 * controls from MidiDeviceList and keep identifier arrays beside them: inputIdentifiers runs
 * parallel to inputToggles, and outputIdentifiers is indexed by combo id minus one. The click
 * handlers and changeListenerCallback depend on those arrays staying in step. The device lists are
 * rebuilt only at construction and on Refresh. The manager's change messages only resync the tick
 * states and the selected output.
 */
#include "ui/settings/MidiDevicesTab.h"

#include "services/MidiDeviceChoices.h"
#include "services/MidiDeviceList.h"
#include "ui/settings/SettingsLabelStyle.h"

namespace zq
{
namespace
{
void makeLabel (juce::Label& label, const juce::String& text, SettingsLabelStyle style, float minimumScale = 0.0f)
{
    label.setText (text, juce::dontSendNotification);
    applySettingsLabelStyle (label, style, minimumScale);
}
} // namespace

AudioSettingsComponent::MidiDevicesTab::MidiDevicesTab (juce::AudioDeviceManager& manager)
    : deviceManager (manager)
{
    makeLabel (inputsHeading, TRANS ("Active MIDI inputs"), SettingsLabelStyle::Heading);
    makeLabel (inputsHint,
               TRANS ("Tick every controller that should reach the host. Untick to silence a device without "
                      "unplugging it."),
               SettingsLabelStyle::Hint, 1.0f);
    makeLabel (outputHeading, TRANS ("MIDI output"), SettingsLabelStyle::Heading);
    makeLabel (outputHint,
               TRANS ("Picks the destination for any MIDI the host emits (controller feedback, future MTC). Set to "
                      "(none) if nothing downstream needs to listen."),
               SettingsLabelStyle::Hint, 1.0f);

    outputCombo.setTooltip (TRANS ("Destination MIDI port for messages the host emits."));
    outputCombo.onChange = [this] { outputComboChanged(); };

    refreshButton.setButtonText (TRANS ("Refresh devices"));
    refreshButton.setTooltip (TRANS ("Plugging or unplugging a USB MIDI controller is not detected by itself; click "
                                     "after doing so."));
    refreshButton.onClick = [this] { refreshDevicesClicked(); };

    for (auto* child : std::initializer_list<juce::Component*> { &inputsHeading, &inputsHint, &outputHeading,
                                                                 &outputHint, &outputCombo, &refreshButton })
        addAndMakeVisible (child);

    // The controls are built before the listener is added, so the first change message finds them
    // filled.
    rebuildInputToggles();
    rebuildOutputCombo();
    deviceManager.addChangeListener (this);
}

AudioSettingsComponent::MidiDevicesTab::~MidiDevicesTab()
{
    deviceManager.removeChangeListener (this);
    inputToggles.clear();
}

void AudioSettingsComponent::MidiDevicesTab::rebuildInputToggles()
{
    // Each old toggle is detached from this component before the vector deletes it.
    for (auto& toggle : inputToggles)
        removeChildComponent (toggle.get());
    inputToggles.clear();
    inputIdentifiers.clear();

    for (auto& device : MidiDeviceList::inputs())
    {
        auto toggle = std::make_unique<juce::ToggleButton> (device.name);
        toggle->setToggleState (MidiDeviceChoices::isInputEnabled (deviceManager, device.identifier),
                                juce::dontSendNotification);
        // The raw pointer stays valid for as long as the lambda does, because both belong to the
        // same button, which is owned by inputToggles.
        auto* raw = toggle.get();
        // Copied so that the lambda keeps its own identifier and not a reference to the loop
        // variable.
        const auto identifier = device.identifier;
        toggle->onClick = [this, raw, identifier] { inputToggleClicked (*raw, identifier); };
        addAndMakeVisible (*toggle);
        inputToggles.push_back (std::move (toggle));
        inputIdentifiers.add (identifier);
    }
}

void AudioSettingsComponent::MidiDevicesTab::rebuildOutputCombo()
{
    outputCombo.clear (juce::dontSendNotification);
    outputIdentifiers.clear();

    outputCombo.addItem (TRANS ("(none)"), 1);
    // Id 1, "(none)", matches the empty identifier at index 0, so the k-th output (counting from
    // zero) gets id k + 2. With two outputs, their ids are 2 and 3 and their identifiers sit at
    // indices 1 and 2.
    outputIdentifiers.add ({});

    for (auto& device : MidiDeviceList::outputs())
    {
        const int id = outputIdentifiers.size() + 1;
        // A port without a name keeps its id, so ids stay in step with the
        // identifiers, but has no row to choose.
        if (device.name.isNotEmpty())
            outputCombo.addItem (device.name, id);
        outputIdentifiers.add (device.identifier);
    }

    const auto current = MidiDeviceChoices::getDefaultOutput (deviceManager);
    int selected = 1;
    // The search starts at index 1, and when no output matches, the selection stays on "(none)".
    for (int i = 1; i < outputIdentifiers.size(); ++i)
        if (outputIdentifiers[i] == current)
        {
            selected = i + 1;
            break;
        }
    outputCombo.setSelectedId (selected, juce::dontSendNotification);
}

void AudioSettingsComponent::MidiDevicesTab::inputToggleClicked (juce::ToggleButton& toggle,
                                                                 const juce::String& identifier)
{
    // Passes the new tick state, which the button has already changed by the time onClick runs.
    MidiDeviceChoices::setInputEnabled (deviceManager, identifier, toggle.getToggleState());
}

void AudioSettingsComponent::MidiDevicesTab::outputComboChanged()
{
    const int id = outputCombo.getSelectedId();
    // Id 1 stores the empty identifier, the "(none)" choice. Id 0 (no selection) and ids past the
    // array are ignored.
    if (id >= 1 && id - 1 < outputIdentifiers.size())
        MidiDeviceChoices::setDefaultOutput (deviceManager, outputIdentifiers[id - 1]);
}

void AudioSettingsComponent::MidiDevicesTab::refreshDevicesClicked()
{
    rebuildInputToggles();
    rebuildOutputCombo();
    // The number of toggles may have changed, so the rows are laid out again.
    resized();
}

void AudioSettingsComponent::MidiDevicesTab::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // The smaller of the two sizes keeps the loop inside both arrays.
    const int count = juce::jmin ((int) inputToggles.size(), inputIdentifiers.size());
    for (int i = 0; i < count; ++i)
        inputToggles[(size_t) i]->setToggleState (MidiDeviceChoices::isInputEnabled (deviceManager, inputIdentifiers[i]),
                                                  juce::dontSendNotification);

    // An output that has gone from the list leaves the selection as it is.
    const auto current = MidiDeviceChoices::getDefaultOutput (deviceManager);
    // This search starts at index 0, so an empty current output selects "(none)".
    for (int i = 0; i < outputIdentifiers.size(); ++i)
        if (outputIdentifiers[i] == current)
        {
            outputCombo.setSelectedId (i + 1, juce::dontSendNotification);
            break;
        }
}

void AudioSettingsComponent::MidiDevicesTab::resized()
{
    auto area = getLocalBounds().reduced (16, 14);
    const int width = area.getWidth();

    inputsHeading.setBounds (area.removeFromTop (28));
    area.removeFromTop (2);
    inputsHint.setBounds (area.removeFromTop (32));
    area.removeFromTop (8);

    const int left = area.getHeight();
    // Reserves 158 px for the output section below, which uses 12 + 28 + 2 + 32 + 6 + 32 + 10 + 32
    // = 154. With 300 px left, the toggles get 142. With 100 px left, they get 40. With less than
    // 40, they get all of it.
    layOutToggles (area.removeFromTop (juce::jmin (left, juce::jmax (left - 158, 40))));
    area.removeFromTop (12);

    outputHeading.setBounds (area.removeFromTop (28));
    area.removeFromTop (2);
    outputHint.setBounds (area.removeFromTop (32));
    area.removeFromTop (6);
    // Both the combo and the button are capped in width but never wider than the area.
    outputCombo.setBounds (area.removeFromTop (32).withWidth (juce::jmin (width, 320)));
    area.removeFromTop (10);
    refreshButton.setBounds (area.removeFromTop (32).withWidth (juce::jmin (width, 140)));
}

// Places one toggle per row while a whole row is left; the ones that do not
// fit are hidden rather than left at old bounds, where they would lie over
// the output controls below.
void AudioSettingsComponent::MidiDevicesTab::layOutToggles (juce::Rectangle<int> listArea)
{
    for (auto& toggle : inputToggles)
    {
        // Once the remaining height is less than one row, this and every later toggle is hidden.
        const bool fits = listArea.getHeight() >= toggleRowHeight;
        toggle->setVisible (fits);
        if (! fits)
            continue;
        toggle->setBounds (listArea.removeFromTop (toggleRowHeight));
        // The gap follows every placed row, the last one included, and counts against the
        // remaining space.
        listArea.removeFromTop (toggleRowGap);
    }
}
} // namespace zq
