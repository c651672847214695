/*
 * Tests the start-up preparation of the process (priority, sleep inhibitor, power throttling,
 * timer slack, module warm-up, memory lock, heap pre-touch) and its restore at shutdown.
 * ScriptedProcess is installed in place of ProcessControl through ScopedReplacement, so each
 * answer from the system is chosen by the test and only the resulting log lines are checked. The
 * last three tests make the real calls in a child process, either with lowered limits or as root.
 * There they match the log lines in order against regular expressions and then read the effects
 * back from the system. A child passes by returning an empty string and otherwise returns a
 * report.
 */
#include "engine/MemoryLocking.h"
#include "engine/ProcessSetup.h"
#include "engine/Warmup.h"
#include "platform/LoadedModules.h"
#include "platform/MemoryLock.h"
#include "platform/ProcessControl.h"

#include "harness/CapturedLog.h"
#include "harness/InChildProcess.h"
#include "harness/Sanitizers.h"
#include "harness/TestDisplay.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zq
{
namespace
{
using platform::OsResult;
using platform::ProcessControl;

// A process whose every answer is chosen by the test.
struct ScriptedProcess : ProcessControl
{
    // Each answer field is what the matching override returns; the counters record the calls that
    // restore them.
    OsResult realtimeAnswer = OsResult::success();
    OsResult highAnswer = OsResult::success();
    SleepBlock sleepAnswer;
    OsResult throttlingAnswer = OsResult::success();
    OsResult timerAnswer = OsResult::success();
    // Every requested class is recorded in order, so a test can see whether a second class was
    // tried.
    std::vector<uint32_t> classesAsked;
    int sleepAllowed = 0;
    int timerEnded = 0;

    OsResult setPriorityClass (PriorityClass c) override
    {
        classesAsked.push_back (c);
        // Any class other than realtime is given highAnswer.
        return c == realtime ? realtimeAnswer : highAnswer;
    }
    SleepBlock preventSleep (const char*, const char*) override { return sleepAnswer; }
    void allowSleep() override { ++sleepAllowed; }
    OsResult disablePowerThrottling() override { return throttlingAnswer; }
    OsResult beginTimerResolution() override { return timerAnswer; }
    OsResult endTimerResolution() override { ++timerEnded; return OsResult::success(); }
};

std::vector<juce::String> linesOf (const test::CapturedLog& log)
{
    return log.lines();
}

std::string joined (const std::vector<juce::String>& lines)
{
    // Joins the lines one to a line, for the failure reports.
    std::string text;
    for (const auto& line : lines)
        text += line.toStdString() + "\n";
    return text;
}
} // namespace

TEST (ProcessSetup, PriorityClassFallsBackToHighThenStaysNormal)
{
    const struct
    {
        const char* name;
        OsResult realtime, high;
        std::vector<uint32_t> asked;
        const char* line;
    } cases[] = {
        { "realtime granted", OsResult::success(), OsResult::success(), { 0x100 },
          "[Priority] Every thread at nice value -20 (the highest time-sharing priority)" },
        { "only high granted", OsResult::failure (13), OsResult::success(), { 0x100, 0x80 },
          "[Priority] Nice value -20 refused (err 13), every thread at nice value -10" },
        { "both denied", OsResult::failure (13), OsResult::failure (1), { 0x100, 0x80 },
          "[Priority] Nice value -10 refused too (err 1), the threads stay at nice value 0" },
    };

    // In each row the second class is asked for only after the first is refused, and exactly one
    // line describes the result.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedProcess process;
        process.realtimeAnswer = c.realtime;
        process.highAnswer = c.high;
        ProcessControl::ScopedReplacement replacement (process);
        test::CapturedLog log;

        setProcessPriorityClass();
        EXPECT_EQ (process.classesAsked, c.asked);
        EXPECT_EQ (linesOf (log), std::vector<juce::String> { c.line });
    }
}

TEST (ProcessSetup, WithoutPrivilegeThePriorityLineSaysNormal)
{
    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // The child drops to a user with no nice allowance, so the real calls are refused and the
        // single fallback line must appear.
        if (! test::becomeUserWithLimit (RLIMIT_NICE, 0))
            return "cannot become a user without a nice allowance";
        test::CapturedLog log;
        setProcessPriorityClass();
        const std::vector<juce::String> expected { "[Priority] Nice value -10 refused too (err 13), the threads stay at nice value 0" };
        // An empty string means the child passed, and anything else is shown as the failure.
        return log.lines() == expected ? "" : "got:\n" + joined (log.lines());
    });
}

TEST (ProcessSetup, SleepPowerAndTimerLinesFollowWhatWasAchieved)
{
    const struct
    {
        const char* name;
        ProcessControl::SleepBlock sleep;
        OsResult throttling, timer;
        std::vector<juce::String> lines;
    } cases[] = {
        { "everything achieved", { true, true, 0 }, OsResult::success(), OsResult::success(),
          { "[Priority] Sleep inhibitor: sleep/screen-off blocked",
            "[Priority] Power throttling switched off for this process",
            "[Priority] Timer slack -> 1 ns (per-thread, inherited)" } },
        { "system kept awake, no display to keep on", { true, false, 0, true }, OsResult::success(), OsResult::success(),
          { "[Priority] Sleep inhibitor: sleep/screen-off blocked",
            "[Priority] Power throttling switched off for this process",
            "[Priority] Timer slack -> 1 ns (per-thread, inherited)" } },
        { "system kept awake, the display's screen saver not", { true, false, platform::notSupportedError, false },
          OsResult::success(), OsResult::success(),
          { "[Priority] Sleep inhibitor failed (system may sleep)",
            "[Priority] Power throttling switched off for this process",
            "[Priority] Timer slack -> 1 ns (per-thread, inherited)" } },
        { "display kept on, system not", { false, true, platform::notSupportedError },
          OsResult::failure (platform::notSupportedError), OsResult::failure (22),
          { "[Priority] Sleep inhibitor failed (system may sleep)",
            "[Priority] Power throttling: not available on Linux (the kernel does not slow a process down on its "
            "own) - nothing to switch off",
            "[Priority] Timer slack -> 1 ns failed (code 22) - non-fatal" } },
        { "nothing achieved", { false, false, platform::notSupportedError },
          OsResult::failure (1), OsResult::failure (1),
          { "[Priority] Sleep inhibitor failed (system may sleep)",
            "[Priority] Power throttling could not be switched off (err 1) - non-fatal",
            "[Priority] Timer slack -> 1 ns failed (code 1) - non-fatal" } },
    };

    // The rows show the inhibitor counted as achieved when both flags hold, or when the display
    // side fails with the fourth field set. A notSupportedError from throttling gives the Linux
    // line rather than an error, and a timer failure prints its code.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedProcess process;
        process.sleepAnswer = c.sleep;
        process.throttlingAnswer = c.throttling;
        process.timerAnswer = c.timer;
        ProcessControl::ScopedReplacement replacement (process);
        test::CapturedLog log;

        // Each step writes one line, in this order.
        preventSystemSleep();
        disablePowerThrottling();
        setTimerResolution();
        EXPECT_EQ (linesOf (log), c.lines);

        restoreSystemSleep();
        restoreTimerResolution();
        // Each restore is called once in every row, even when its step failed, as in "nothing
        // achieved".
        EXPECT_EQ (process.sleepAllowed, 1);
        EXPECT_EQ (process.timerEnded, 1);
        EXPECT_EQ (linesOf (log).size(), c.lines.size()); // shutdown writes nothing
    }
}

// The whole start-up preparation as a Debian user without root meets it
// (memory lock limit 8 MB, no nice or real-time allowance): every step it
// may not take falls back and says so in one line, and the lock leaves
// JACK's library its reserve.
TEST (ProcessSetup, StartupSequenceAsAUserWithoutRoot)
{
    if (test::underAddressSanitizer())
        GTEST_SKIP() << "mlock does nothing under AddressSanitizer";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // These limits match the 8 MB lock limit and the missing nice and real-time allowances
        // described above (8u << 20 bytes is 8 MB).
        if (! test::setResourceLimit (RLIMIT_RTPRIO, 0) || ! test::setResourceLimit (RLIMIT_MEMLOCK, 8u << 20)
            || ! test::becomeUserWithLimit (RLIMIT_NICE, 0))
            return "cannot become a user with Debian's default limits";
        test::CapturedLog log;
        setProcessPriorityClass();
        preventSystemSleep();
        disablePowerThrottling();
        setTimerResolution();
        Warmup::touchLoadedModules();
        MemoryLocking::enableWorkingSetPrivilege();
        MemoryLocking::lockWorkingSet (MemoryLocking::startupMinimumBytes);
        MemoryLocking::preTouchHeap();

        const auto lines = log.lines();
        const auto report = "got:\n" + joined (lines);
        // Where the setup fixes a number the pattern names it, and .* covers the rest. With an 8
        // MB limit and 1 MB left for JACK, the locked modules must come to 1 to 7 MB.
        const std::vector<std::string> expected {
            "\\[Priority\\] Nice value -10 refused too \\(err 13\\), the threads stay at nice value 0",
            "\\[Priority\\] Sleep inhibitor failed \\(system may sleep\\)",
            "\\[Priority\\] Power throttling: not available on Linux .*",
            "\\[Priority\\] Timer slack -> 1 ns \\(per-thread, inherited\\)",
            "\\[Warmup\\] Touched [1-9][0-9]* pages across [0-9]+ modules .*",
            "\\[MemoryLocking\\] Memory lock limit 8 MB: too small to lock the whole process in RAM and leave 1 MB "
            "of it to JACK; .*",
            "\\[MemoryLocking\\] Loaded modules locked in RAM: [1-7] MB \\(up to 256 MB asked\\) - not more: .*",
            "\\[MemoryLocking\\] Heap pre-touched: 64 MB",
        };
        // Comparing the counts first keeps the indexing in bounds and lets missing or extra lines
        // show in the report.
        if (lines.size() != expected.size())
            return report;
        for (size_t i = 0; i < expected.size(); ++i)
            if (! std::regex_match (lines[i].toStdString(), std::regex (expected[i])))
                return "line " + std::to_string (i + 1) + " differs; " + report;
        // The locked bytes plus the reserve must fit the 8 MB limit: 7 MB locked plus 1 MB
        // reserved passes, and anything more fails.
        if (platform::MemoryLock::lockedBytes() + MemoryLocking::audioLibraryReserveBytes > (8u << 20))
            return "the lock left JACK less than its reserve: " + std::to_string (platform::MemoryLock::lockedBytes());
        return "";
    });
}

// The whole start-up preparation as the program runs it, on this machine
// (root, possibly with a display), then the shutdown restore.
TEST (ProcessSetup, StartupSequenceOnThisMachine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the expected lines are those of a privileged process";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // With a display, JUCE is started so the screen saver can be read through juce::Desktop,
        // and the checks on it are skipped otherwise.
        const bool withDisplay = test::TestDisplay::exists();
        std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceRunning;
        if (withDisplay)
            juceRunning = std::make_unique<juce::ScopedJuceInitialiser_GUI>();

        // The slack in force before the test is recorded, so the restore can be checked against it
        // exactly.
        const int slackBefore = prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0);
        test::CapturedLog log;
        setProcessPriorityClass();
        preventSystemSleep();
        disablePowerThrottling();
        setTimerResolution();
        Warmup::touchLoadedModules();
        MemoryLocking::enableWorkingSetPrivilege();
        MemoryLocking::lockWorkingSet (MemoryLocking::startupMinimumBytes);
        MemoryLocking::preTouchHeap();

        const auto lines = log.lines();
        const auto report = "got:\n" + joined (lines);
        const std::vector<std::string> expected {
            "\\[Priority\\] Every thread at nice value -20 \\(the highest time-sharing priority\\)",
            // The test's system bus leads nowhere: no session manager to take the sleep lock from.
            "\\[Priority\\] Sleep inhibitor failed \\(system may sleep\\)",
            "\\[Priority\\] Power throttling: not available on Linux \\(the kernel does not slow a process down on "
            "its own\\) - nothing to switch off",
            "\\[Priority\\] Timer slack -> 1 ns \\(per-thread, inherited\\)",
            "\\[Warmup\\] Touched [1-9][0-9]* pages across " + std::to_string (platform::LoadedModules::list().size())
                + " modules \\([0-9]+ MB image\\), [0-9]+ regions skipped",
            "\\[MemoryLocking\\] Memory lock limit [^:]+: the whole process can be locked in RAM",
            "\\[MemoryLocking\\] Whole process locked in RAM \\(mlockall; 256 MB needed now\\)",
            "\\[MemoryLocking\\] Heap pre-touched: 64 MB",
        };
        if (lines.size() != expected.size())
            return report;
        for (size_t i = 0; i < expected.size(); ++i)
            if (! std::regex_match (lines[i].toStdString(), std::regex (expected[i])))
                return "line " + std::to_string (i + 1) + " differs; " + report;

        // After the log checks, the effects are read back from the system: the priority class, a
        // timer slack of 1 ns and the screen saver held off.
        if (ProcessControl::get().getPriorityClass() != ProcessControl::realtime)
            return "the priority class did not stick";
        if (prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0) != 1)
            return "the timer slack did not change";
        if (withDisplay && juce::Desktop::isScreenSaverEnabled())
            return "the screen saver was not held off";

        restoreSystemSleep();
        restoreTimerResolution();
        if (prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0) != slackBefore)
            return "the timer slack was not restored";
        if (withDisplay && ! juce::Desktop::isScreenSaverEnabled())
            return "the screen saver was not allowed again";
        // The restore must undo the slack and the screen saver without adding any line to the log.
        if (log.lines().size() != expected.size())
            return "the restore wrote to the log";
        return "";
    });
}
} // namespace zq
