#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <map>

namespace zq
{
// The MIDI ports the system offers, read through here so that tests can
// offer ports of their own: these machines have no MIDI ports at all.
class MidiDeviceList
{
public:
    static juce::Array<juce::MidiDeviceInfo> inputs();
    static juce::Array<juce::MidiDeviceInfo> outputs();

    // Test seam: while a fake exists, its lists are the system's. Fakes
    // nest; the newest one answers. Message thread only.
    class Fake
    {
    public:
        Fake (juce::Array<juce::MidiDeviceInfo> inputs, juce::Array<juce::MidiDeviceInfo> outputs);
        ~Fake();

        // The ports may change while a fake lives, as a device is plugged in.
        juce::Array<juce::MidiDeviceInfo> inputs;
        juce::Array<juce::MidiDeviceInfo> outputs;

        // What each device manager has chosen among these ports (see
        // MidiDeviceChoices): the framework cannot open them.
        struct Choices
        {
            juce::StringArray enabledInputs;
            juce::String defaultOutput;
        };
        std::map<const juce::AudioDeviceManager*, Choices> choices;

        // The fake that answers now, or null.
        static Fake* current();

    private:
        Fake* previous = nullptr;

        Fake (const Fake&) = delete;
        Fake& operator= (const Fake&) = delete;
    };
};
} // namespace zq
