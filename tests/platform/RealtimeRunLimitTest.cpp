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

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace zq::test
{
namespace
{
using platform::RealtimeRunLimit;
using platform::ThreadControl;

constexpr int64_t hardLimitMicros = 300000; // the soft limit is half of it

bool machineGrantsRealtime()
{
    bool granted = false;
    std::thread ([&] { granted = ThreadControl::get().setCurrentThreadTimeCritical().ok; }).join();
    return granted;
}

TEST (RealtimeRunLimit, APlugInSpinningOnARealtimeThreadIsDroppedToNormalSchedulingAndTheProcessLives)
{
    if (! machineGrantsRealtime())
        GTEST_SKIP() << "this machine grants no real-time scheduling (SCHED_FIFO), which the run-time limit is about";

    // The limit is the whole process's: a child of its own. Without the
    // handler the kernel kills it at the hard limit, and the child dies by
    // a signal instead of exiting.
    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        setenv ("ZQ_TEST_FAULT", "", 1);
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
        setenv ("ZQ_TEST_FAULT", "", 1);

        if (! wasRealtime)
            return "the audio thread did not get real-time scheduling";
        if (priorityAfter != ThreadControl::normalPriority)
            return "the thread still runs at priority " + std::to_string (priorityAfter);

        const auto report = RealtimeRunLimit::takeReport();
        const auto expected = "[Priority] Thread " + std::to_string (audioThreadId)
                              + " ran 150 ms on the CPU without blocking (real-time run-time limit): dropped to normal "
                                "scheduling so the process is not killed. A plug-in call is likely stuck on the audio "
                                "path.";
        if (report.lines.size() != 1 || report.lines[0] != expected)
            return "report: " + (report.lines.empty() ? std::string ("none") : report.lines[0]);
        if (report.droppedThreadIds != std::vector<uint32_t> { audioThreadId })
            return "the report does not name the dropped thread";
        if (! RealtimeRunLimit::takeReport().lines.empty())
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

// Spins on the CPU for the given thread CPU time, or gives up after ten
// seconds of wall-clock time (a thread that lost its core).
void spinFor (std::chrono::milliseconds cpuTime)
{
    const auto start = std::chrono::steady_clock::now();
    timespec begin {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &begin);
    for (;;)
    {
        timespec now {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
        const auto spent = std::chrono::seconds (now.tv_sec - begin.tv_sec) + std::chrono::nanoseconds (now.tv_nsec - begin.tv_nsec);
        if (spent >= cpuTime || std::chrono::steady_clock::now() - start > std::chrono::seconds (10))
            return;
    }
}

// The kernel raises the soft limit by a second at each overrun. A second
// overrun that comes before anything else sets it back must still meet the
// soft limit, not the hard one, which kills the process.
TEST (RealtimeRunLimit, ASecondOverrunWithinTheSameSecondIsSurvivedToo)
{
    if (! machineGrantsRealtime())
        GTEST_SKIP() << "this machine grants no real-time scheduling (SCHED_FIFO), which the run-time limit is about";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string
    {
        if (RealtimeRunLimit::apply (hardLimitMicros) != 0)
            return "could not set the run-time limit";

        // Each spins past the hard limit; the second starts as soon as the
        // first was dropped, with no report taken in between.
        std::vector<uint32_t> spinners;
        for (int i = 0; i < 2; ++i)
        {
            bool wasRealtime = false;
            int priorityAfter = ThreadControl::priorityUnknown;
            uint32_t threadId = 0;
            std::thread spinner ([&]
            {
                wasRealtime = ThreadControl::get().setCurrentThreadTimeCritical().ok;
                threadId = ThreadControl::currentThreadId();
                spinFor (std::chrono::milliseconds (2 * hardLimitMicros / 1000));
                priorityAfter = ThreadControl::get().getCurrentThreadPriority();
            });
            spinner.join();
            if (! wasRealtime)
                return "spinner " + std::to_string (i + 1) + " did not get real-time scheduling";
            if (priorityAfter != ThreadControl::normalPriority)
                return "spinner " + std::to_string (i + 1) + " still runs at priority " + std::to_string (priorityAfter);
            spinners.push_back (threadId);
        }

        const auto report = RealtimeRunLimit::takeReport();
        if (report.droppedThreadIds != spinners)
            return "dropped " + std::to_string (report.droppedThreadIds.size()) + " of the 2 spinners";
        return {};
    });
}
} // namespace
} // namespace zq::test
