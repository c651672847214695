/*
 * Tests how ProcessControl maps priority classes to nice values and back, that a class reaches
 * every thread, that higher classes are refused without privilege, that timer-resolution requests
 * are counted, what sleep prevention reports, and two calls that report notSupportedError. Cases
 * changing the user, limits or priority run in a child through ZQ_EXPECT_IN_CHILD_PROCESS and skip
 * unless run as root, so the test process keeps its own settings.
 */
#include "platform/ProcessControl.h"

#include "OsResultText.h"

#include "harness/InChildProcess.h"
#include "harness/TestDisplay.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq::platform
{
TEST (ProcessControl, PriorityClassesMapToNiceValuesAndBack)
{
    const ProcessControl::PriorityClass classes[] = { ProcessControl::idle, ProcessControl::belowNormal,
                                                      ProcessControl::normal, ProcessControl::aboveNormal,
                                                      ProcessControl::high, ProcessControl::realtime };
    // Each class must come back unchanged through niceValueOf and then priorityClassOfNice.
    for (const auto priorityClass : classes)
        EXPECT_EQ (ProcessControl::priorityClassOfNice (ProcessControl::niceValueOf (priorityClass)), priorityClass);

    // Samples both sides of each nice band: -20 alone, -15 and -10 together, -9 and -1 together, 0
    // alone, 1 and 18 together, 19 alone; neighbours such as -10 and -9 must give different
    // values.
    const struct { int nice; uint32_t priorityClass; } readings[] = {
        { -20, 0x100 }, { -15, 0x80 }, { -10, 0x80 }, { -9, 0x8000 }, { -1, 0x8000 },
        { 0, 0x20 }, { 1, 0x4000 }, { 18, 0x4000 }, { 19, 0x40 },
    };
    for (const auto& r : readings)
        EXPECT_EQ (ProcessControl::priorityClassOfNice (r.nice), r.priorityClass) << "nice " << r.nice;
}

TEST (ProcessControl, PriorityClassReachesEveryThreadOfTheProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "raising the priority needs root";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // A thread that exists before the call must get the class as well.
        std::promise<pid_t> started;
        std::promise<void> release;
        // Created before setPriorityClass, so the class must reach a thread that already exists;
        // it waits on release until its nice value has been read.
        std::thread other ([&] {
            // The kernel thread id, for which getpriority with PRIO_PROCESS returns that single
            // thread's nice value on Linux.
            started.set_value ((pid_t) syscall (SYS_gettid));
            release.get_future().wait();
        });
        const pid_t otherId = started.get_future().get();

        auto& process = ProcessControl::get();
        const auto result = process.setPriorityClass (ProcessControl::realtime);
        // Read before release lets the thread end, while its id still names a live thread.
        const int otherNice = getpriority (PRIO_PROCESS, (id_t) otherId);
        release.set_value();
        other.join();

        if (! result.ok)
            return "realtime refused: " + describe (result);
        if (process.getPriorityClass() != ProcessControl::realtime)
            return "reads back as " + std::to_string (process.getPriorityClass());
        // realtime is expected to give the other thread nice -20 as well.
        if (otherNice != -20)
            return "the other thread has nice " + std::to_string (otherNice);
        if (! process.setPriorityClass (ProcessControl::normal).ok || process.getPriorityClass() != ProcessControl::normal)
            return "cannot go back to normal";
        return "";
    });
}

TEST (ProcessControl, WithoutPrivilegeOnlyALowerClassIsGranted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // RLIMIT_NICE 0 allows no lowering of the nice value, so the unprivileged user may only
        // move to a lower class.
        if (! test::setResourceLimit (RLIMIT_NICE, 0) || ! test::becomeUnprivileged())
            return "cannot drop privileges";
        auto& process = ProcessControl::get();
        for (const auto priorityClass : { ProcessControl::realtime, ProcessControl::high })
        {
            const auto result = process.setPriorityClass (priorityClass);
            if (result.ok || result.error != EACCES)
                return "class " + std::to_string (priorityClass) + " expected EACCES, got " + describe (result);
        }
        // Both refusals must leave the class at normal.
        if (process.getPriorityClass() != ProcessControl::normal)
            return "class changed although refused";
        const auto lower = process.setPriorityClass (ProcessControl::belowNormal);
        if (! lower.ok || process.getPriorityClass() != ProcessControl::belowNormal)
            return "below normal refused: " + describe (lower);
        return "";
    });
}

TEST (ProcessControl, TimerResolutionIsCountedAndRestored)
{
    // Runs on its own thread because the timer slack PR_GET_TIMERSLACK reads belongs to the
    // calling thread, so the main thread's value is never changed.
    std::thread ([] {
        auto& process = ProcessControl::get();
        const int before = prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0);
        // The starting slack must exceed 1, or the switch to 1 below could not be seen.
        ASSERT_GT (before, 1);

        ASSERT_TRUE (process.beginTimerResolution().ok);
        EXPECT_EQ (prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
        // Begins are counted, so after two begins the first end must not restore the slack yet;
        // only the second brings back before.
        ASSERT_TRUE (process.beginTimerResolution().ok);
        EXPECT_TRUE (process.endTimerResolution().ok);
        EXPECT_EQ (prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0), 1); // one user is left
        EXPECT_TRUE (process.endTimerResolution().ok);
        EXPECT_EQ (prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0), before);

        // An end with no begin outstanding must still report ok and leave the slack as it is.
        EXPECT_TRUE (process.endTimerResolution().ok); // nothing to give back
        EXPECT_EQ (prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
    }).join();
}

TEST (ProcessControl, SleepPreventionReportsWhatItAchieved)
{
    auto& process = ProcessControl::get();

    // The test's system bus leads nowhere, so there is no session manager to
    // keep the machine awake; without a message manager there is no display.
    const auto headless = process.preventSleep ("ZQ Test", "testing");
    EXPECT_FALSE (headless.displayKeptOn);
    EXPECT_TRUE (headless.noDisplay);
    EXPECT_FALSE (headless.systemKeptAwake);
    EXPECT_FALSE (headless.complete());
    EXPECT_EQ (headless.error, ENOENT);
    // Clears whatever the first call set before the display half starts.
    process.allowSleep();

    ZQ_REQUIRE_DISPLAY(); // for the display's branch

    juce::ScopedJuceInitialiser_GUI juce;
    const auto withDisplay = process.preventSleep ("ZQ Test", "testing");
    EXPECT_TRUE (withDisplay.displayKeptOn);
    EXPECT_FALSE (withDisplay.noDisplay);
    EXPECT_FALSE (withDisplay.systemKeptAwake);
    EXPECT_FALSE (withDisplay.complete());
    // With a display, preventing sleep must turn the screen saver off, and allowSleep must turn it
    // back on.
    EXPECT_FALSE (juce::Desktop::isScreenSaverEnabled());
    process.allowSleep();
    EXPECT_TRUE (juce::Desktop::isScreenSaverEnabled());
}

TEST (ProcessControl, StandInsWithoutAFacilitySaySo)
{
    auto& process = ProcessControl::get();
    const OsResult results[] = { process.disablePowerThrottling(), process.suppressErrorDialogs() };
    for (const auto& result : results)
    {
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.error, notSupportedError);
    }
}
} // namespace zq::platform
