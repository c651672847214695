// A plug-in call caught in a busy loop on a real-time thread, under the
// run-time limit that the desktop's real-time service insists on: the
// process is not killed at the limit; the thread goes on at normal
// scheduling, and the report says which thread it was.

#include "harness/InChildProcess.h"
#include "harness/TestPlugins.h"
#include "platform/RealtimeRunLimit.h"
#include "platform/ThreadControl.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <sys/resource.h>

namespace zq::test
{
namespace
{
using platform::RealtimeRunLimit;
using platform::ThreadControl;

constexpr int64_t hardLimitMicros = 300000; // the soft limit is half of it

TEST (RealtimeRunLimit, APlugInSpinningOnARealtimeThreadIsDroppedToNormalSchedulingAndTheProcessLives)
{
    bool realtimeAllowed = false;
    std::thread ([&] { realtimeAllowed = ThreadControl::get().setCurrentThreadTimeCritical().ok; }).join();
    if (! realtimeAllowed)
        GTEST_SKIP() << "this machine grants no real-time scheduling (SCHED_FIFO), which the run-time limit is about";

    // The limit is the whole process's: a child of its own. Without the
    // handler the kernel kills it at the hard limit, and the child dies by
    // a signal instead of exiting.
    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        unsetenv ("ZQ_TEST_FAULT");
        juce::VST3PluginFormat format;
        juce::String error;
        auto instance = format.createInstanceFromDescription (describeTestPlugin ("ZQ Test Faulty"), 48000.0, 128, error);
        if (instance == nullptr)
            return "no instance: " + error.toStdString();
        instance->prepareToPlay (48000.0, 128);

        if (RealtimeRunLimit::apply (hardLimitMicros) != 0)
            return "could not set the run-time limit";
        rlimit armed {};
        getrlimit (RLIMIT_RTTIME, &armed);
        if (armed.rlim_cur != (rlim_t) hardLimitMicros / 2 || armed.rlim_max != (rlim_t) hardLimitMicros)
            return "limits " + std::to_string (armed.rlim_cur) + "/" + std::to_string (armed.rlim_max);

        setenv ("ZQ_TEST_FAULT", "process:spin", 1); // some 2 s on the CPU, far past the hard limit
        bool wasRealtime = false;
        int priorityAfter = ThreadControl::priorityUnknown;
        uint32_t audioThreadId = 0;
        std::thread audio ([&]
        {
            auto& threads = ThreadControl::get();
            wasRealtime = threads.setCurrentThreadTimeCritical().ok;
            audioThreadId = ThreadControl::currentThreadId();
            juce::AudioBuffer<float> buffer (2, 128);
            buffer.clear();
            juce::MidiBuffer midi;
            instance->processBlock (buffer, midi);
            priorityAfter = threads.getCurrentThreadPriority();
        });
        audio.join();
        unsetenv ("ZQ_TEST_FAULT");

        if (! wasRealtime)
            return "the audio thread did not get real-time scheduling";
        if (priorityAfter != ThreadControl::normalPriority)
            return "the thread still runs at priority " + std::to_string (priorityAfter);

        const auto report = RealtimeRunLimit::takeReport();
        const auto expected = "[Priority] Thread " + std::to_string (audioThreadId)
                              + " ran 150 ms on the CPU without blocking (real-time run-time limit): dropped to normal "
                                "scheduling so the process is not killed. A plug-in call is likely stuck on the audio "
                                "path.";
        if (report.size() != 1 || report[0] != expected)
            return "report: " + (report.empty() ? std::string ("none") : report[0]);
        if (! RealtimeRunLimit::takeReport().empty())
            return "the same drop was reported twice";

        // The kernel raised the soft limit by a second at the signal; the
        // report set it back, so the next overrun is caught as early.
        rlimit after {};
        getrlimit (RLIMIT_RTTIME, &after);
        if (after.rlim_cur != armed.rlim_cur)
            return "soft limit left at " + std::to_string (after.rlim_cur);
        return {};
    });
}
} // namespace
} // namespace zq::test
