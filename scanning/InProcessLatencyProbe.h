#pragma once

#include "platform/FaultTrap.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace zq
{
// Measures the latency of one plug-in inside this process: creates an
// instance, prepares it at 48000 Hz with blocks of 256 samples, reads the
// latency it reports, releases and deletes it.
//
// The framework's VST3 host creates instances on the message thread and takes
// the message manager's lock in prepareToPlay and in the destructor, so a
// thread that does this work itself waits on the message thread without a
// time-out. A scan thread that waits like that cannot be stopped while the
// message thread is busy stopping it. Here every plug-in call runs on the
// message thread as one posted job, and the waiting thread only waits for the
// job's outcome, giving up as soon as it is told to stop; a job given up
// before it began never runs (and never touches anything it was given), and
// one already running keeps its outcome to itself.
//
// Every plug-in call of the job runs inside the fault trap. A plug-in that
// faulted or threw is quarantined: it is never called again, not even to be
// deleted (its locks may still be held), and its module is never unloaded.
class InProcessLatencyProbe
{
public:
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 256;
    static constexpr int maxChannels = 2;

    struct Outcome
    {
        enum class Kind
        {
            measured,       // latency holds the reported latency, 0 or more
            creationFailed, // no instance; text holds the framework's error
            crashed,        // the plug-in faulted or threw; text says how
            abandoned       // the wait was given up before the job ended
        };

        Kind kind = Kind::abandoned;
        int latency = 0;
        juce::String text;
    };

    // Posts the measurement to the message thread and waits for it in 50 ms
    // slices. shouldStop (may be empty) is asked between slices: once it says
    // so the wait ends, and a job that has not begun is dropped. On the
    // message thread itself the measurement runs at once.
    static Outcome measure (juce::AudioPluginFormatManager& formats,
                            const juce::PluginDescription& description,
                            const std::function<bool()>& shouldStop,
                            FaultTrap::Translator translate);

    // The measurement itself, on the calling thread (the message thread).
    // translate turns a processor fault into the exception that reaches the
    // outcome's text.
    static Outcome measureHere (juce::AudioPluginFormatManager& formats,
                                const juce::PluginDescription& description,
                                FaultTrap::Translator translate);

private:
    struct Job;
    static Outcome crashedWith (const juce::String& text);
    static void quarantine (std::unique_ptr<juce::AudioPluginInstance>& instance,
                            const juce::PluginDescription& description);
};
} // namespace zq
