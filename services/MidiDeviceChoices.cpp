/*
 * Sends the device manager's MIDI choices, its enabled inputs and its default output, to the
 * framework. While a MidiDeviceList::Fake is current they go instead to that fake's map, keyed by
 * manager, and each fake change is announced with the manager's change message. withFakeChoices
 * writes the fake's choices into a saved device state under the framework's element and attribute
 * names, and restoreFakeChoices reads them back, matching ports by identifier and then by name.
 * forgetFakeChoices drops a manager's entry, so a later manager at the same address starts empty.
 */
#include "services/MidiDeviceChoices.h"

#include "services/MidiDeviceList.h"
#include "services/StuckAudio.h"

namespace zq
{
namespace
{
using Fake = MidiDeviceList::Fake;

// Gives the first port with this identifier, or null. The pointer points into ports and is valid
// only while that array lives unchanged.
const juce::MidiDeviceInfo* findByIdentifier (const juce::Array<juce::MidiDeviceInfo>& ports, const juce::String& id)
{
    for (auto& port : ports)
        if (port.identifier == id)
            return &port;
    return nullptr;
}

// The port a saved entry means now: the same identifier, else the same name
// (identifiers of some systems change when a device is plugged in again).
juce::String currentIdentifierOf (const juce::Array<juce::MidiDeviceInfo>& ports, const juce::MidiDeviceInfo& saved)
{
    if (findByIdentifier (ports, saved.identifier) != nullptr)
        return saved.identifier;
    // An empty saved name is never matched, so an entry without a name cannot pick a port without
    // a name. When neither the identifier nor the name matches, the result is empty, which callers
    // treat as nothing to restore.
    if (saved.name.isNotEmpty())
        for (auto& port : ports)
            if (port.name == saved.name)
                return port.identifier;
    return {};
}
} // namespace

bool MidiDeviceChoices::isInputEnabled (const juce::AudioDeviceManager& manager, const juce::String& identifier)
{
    if (auto* fake = Fake::current())
    {
        // find is used rather than operator[], so a read never makes an entry for a manager that
        // has chosen nothing.
        const auto found = fake->choices.find (&manager);
        return found != fake->choices.end() && found->second.enabledInputs.contains (identifier);
    }
    return manager.isMidiInputDeviceEnabled (identifier);
}

void MidiDeviceChoices::setInputEnabled (juce::AudioDeviceManager& manager, const juce::String& identifier, bool enabled)
{
    auto* fake = Fake::current();
    if (fake == nullptr)
    {
        manager.setMidiInputDeviceEnabled (identifier, enabled);
        return;
    }

    // An unchanged choice returns before the change message, so listeners hear only real changes.
    // The listing test comes after it, so an enabled identifier that is no longer listed can still
    // be disabled.
    if (enabled == isInputEnabled (manager, identifier))
        return;
    if (enabled && findByIdentifier (fake->inputs, identifier) == nullptr)
        return;

    // operator[] makes the manager's entry on its first change.
    auto& inputs = fake->choices[&manager].enabledInputs;
    if (enabled)
        inputs.add (identifier);
    else
        inputs.removeString (identifier);
    manager.sendChangeMessage();
}

juce::String MidiDeviceChoices::getDefaultOutput (const juce::AudioDeviceManager& manager)
{
    if (auto* fake = Fake::current())
    {
        const auto found = fake->choices.find (&manager);
        return found != fake->choices.end() ? found->second.defaultOutput : juce::String();
    }
    return manager.getDefaultMidiOutputIdentifier();
}

void MidiDeviceChoices::setDefaultOutput (juce::AudioDeviceManager& manager, const juce::String& identifier)
{
    auto* fake = Fake::current();
    if (fake == nullptr)
    {
        // The change stops and restarts the audio callbacks under their lock.
        if (identifier != manager.getDefaultMidiOutputIdentifier()
            && ! StuckAudio::callbackLetsIn (manager, "Changing the MIDI output"))
        {
            // The settings page shows the output still in use again.
            manager.sendChangeMessage();
            return;
        }
        // This is reached when the identifier is already the default, or when callbackLetsIn
        // answered true.
        manager.setDefaultMidiOutputDevice (identifier);
        return;
    }

    // An empty or unlisted identifier becomes empty, so the default is cleared. The equality test
    // below keeps a repeated clear from sending a second message.
    const auto chosen = identifier.isNotEmpty() && findByIdentifier (fake->outputs, identifier) != nullptr ? identifier : juce::String();
    auto& output = fake->choices[&manager].defaultOutput;
    if (output == chosen)
        return;
    output = chosen;
    manager.sendChangeMessage();
}

std::unique_ptr<juce::XmlElement> MidiDeviceChoices::withFakeChoices (const juce::AudioDeviceManager& manager,
                                                                      std::unique_ptr<juce::XmlElement> state)
{
    auto* fake = Fake::current();
    if (fake == nullptr)
        return state;
    const auto found = fake->choices.find (&manager);
    if (found == fake->choices.end())
        return state;

    const auto& choices = found->second;
    // A null state gets a DEVICESETUP root only here, once the manager is known to have choices.
    // Without choices a null state goes back null.
    if (state == nullptr)
        state = std::make_unique<juce::XmlElement> ("DEVICESETUP");

    // Enabled identifiers that are no longer listed are skipped, so a port unplugged since then is
    // not saved. The name and identifier written are those of the current listed port.
    for (auto& identifier : choices.enabledInputs)
        if (auto* port = findByIdentifier (fake->inputs, identifier))
        {
            auto* child = state->createNewChildElement (inputTag);
            child->setAttribute ("name", port->name);
            child->setAttribute ("identifier", port->identifier);
        }

    if (auto* port = choices.defaultOutput.isEmpty() ? nullptr : findByIdentifier (fake->outputs, choices.defaultOutput))
    {
        state->setAttribute (outputNameAttribute, port->name);
        state->setAttribute (outputIdentifierAttribute, port->identifier);
    }
    return state;
}

void MidiDeviceChoices::restoreFakeChoices (juce::AudioDeviceManager& manager, const juce::XmlElement& state)
{
    auto* fake = Fake::current();
    if (fake == nullptr)
        return;

    // Each saved input goes through setInputEnabled, so it is announced, and an input already
    // enabled is not added twice.
    for (auto* input : state.getChildWithTagNameIterator (inputTag))
    {
        const juce::MidiDeviceInfo saved (input->getStringAttribute ("name"), input->getStringAttribute ("identifier"));
        const auto identifier = currentIdentifierOf (fake->inputs, saved);
        if (identifier.isNotEmpty())
            setInputEnabled (manager, identifier, true);
    }

    const juce::MidiDeviceInfo savedOutput (state.getStringAttribute (outputNameAttribute),
                                            state.getStringAttribute (outputIdentifierAttribute));
    const auto output = currentIdentifierOf (fake->outputs, savedOutput);
    // An empty match leaves the current default alone: a saved output that matches no port does
    // not clear it.
    if (output.isNotEmpty())
        setDefaultOutput (manager, output);
}
void MidiDeviceChoices::forgetFakeChoices (const juce::AudioDeviceManager& manager)
{
    // Erasing a manager that has no entry changes nothing.
    if (auto* fake = Fake::current())
        fake->choices.erase (&manager);
}
} // namespace zq
