#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace zq
{
// The device manager's MIDI choices: which inputs are enabled and which
// output is the default. They are made and read through here because the
// ports of MidiDeviceList::Fake cannot be opened by the framework: while a
// fake exists it keeps each device manager's choices itself, announces them
// with the manager's change message, and writes them into (and reads them
// back from) the saved device state in the framework's own form, so a
// test sees the same round trip a real port makes. Message thread only.
class MidiDeviceChoices
{
public:
    static bool isInputEnabled (const juce::AudioDeviceManager& manager, const juce::String& identifier);

    // Enabling a port that is not listed changes nothing, as the framework
    // cannot open it; disabling always goes through.
    static void setInputEnabled (juce::AudioDeviceManager& manager, const juce::String& identifier, bool enabled);

    // Empty when no output is chosen.
    static juce::String getDefaultOutput (const juce::AudioDeviceManager& manager);

    // An empty identifier, or one that is not listed, leaves no output.
    static void setDefaultOutput (juce::AudioDeviceManager& manager, const juce::String& identifier);

    // The device state to save, with a fake's choices added. The state may
    // be null on entry (nothing explicit set yet); it then is made when a
    // fake has choices to add.
    static std::unique_ptr<juce::XmlElement> withFakeChoices (const juce::AudioDeviceManager& manager,
                                                              std::unique_ptr<juce::XmlElement> state);

    // After the device manager has read a saved state: the fake's choices
    // taken from it, matched by identifier first and then by name, as the
    // framework matches real ports. Nothing happens without a fake.
    static void restoreFakeChoices (juce::AudioDeviceManager& manager, const juce::XmlElement& state);

    // A device manager that goes: a later one at the same address must not
    // find its choices.
    static void forgetFakeChoices (const juce::AudioDeviceManager& manager);

    // The framework's names in the device state.
    static constexpr const char* inputTag = "MIDIINPUT";
    static constexpr const char* outputNameAttribute = "defaultMidiOutput";
    static constexpr const char* outputIdentifierAttribute = "defaultMidiOutputDevice";
};
} // namespace zq
