// Real crashes of a small program that starts its log and crash handling like
// the application: the report they leave, and what the next start makes of it.

#include "harness/ChildProcess.h"
#include "harness/TestHome.h"
#include "harness/BuildTree.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <regex>

namespace zq::test
{
namespace
{
// The probe program is looked up in the build tree's tools folder, and every test here starts it
// as a child process.
const std::string probe = std::string (test::buildTree::toolsFolder) + "/zq_crash_probe";
// Matches a whole report header, for example "Crashed at 1 Jan 2026 1:00:00pm". The day may be one
// or two digits, the month is three letters, and the time is on a 12-hour clock with an am or pm
// suffix.
const std::regex crashHeader ("Crashed at [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{1,2}:[0-9]{2}:[0-9]{2}(am|pm)");

// Counts matches that may overlap, because each search restarts one character past the last hit.
// For example, "aaa" holds "aa" twice: once at 0 and once at 1, and the search from 2 finds
// nothing. The result is 0 when the part never occurs.
int occurrences (const juce::String& text, const juce::String& part)
{
    int count = 0;
    for (int at = text.indexOf (part); at >= 0; at = text.indexOf (at + 1, part))
        ++count;
    return count;
}

// A home folder of its own for the probe's runs, so each test starts without
// logs or crash reports.
class CrashProbe : public ::testing::Test
{
protected:
    // getNonexistentChildFile picks a name not yet taken under the shared test home, so files left
    // by an earlier run are never reused. If the folder cannot be made, the test stops.
    void SetUp() override
    {
        home = juce::File (TestHome::path()).getNonexistentChildFile ("probe-home", "", false);
        ASSERT_TRUE (home.createDirectory());
    }

    // Deletes everything the probe wrote, so logs and reports never leak from one test into the
    // next.
    void TearDown() override { home.deleteRecursively(); }

    // The probe's own path goes first, then the given arguments. HOME and both XDG folders point
    // into this home, so all of the probe's files land where the tests look.
    ChildResult runProbe (const std::vector<std::string>& arguments, double timeoutSeconds = 60.0)
    {
        std::vector<std::string> args { probe };
        args.insert (args.end(), arguments.begin(), arguments.end());
        const auto path = home.getFullPathName().toStdString();
        return runChild (args, { { "HOME", path },
                                 { "XDG_CONFIG_HOME", path + "/.config" },
                                 { "XDG_DATA_HOME", path + "/.local/share" } },
                         timeoutSeconds);
    }

    // Where the probe's app.log, crash.log and startup-marker.txt are looked for, relative to the
    // test home.
    juce::File logsFolder() const { return home.getChildFile ("Desktop/ZQ Corvane Logs"); }
    juce::File crashFile() const { return logsFolder().getChildFile ("crash.log"); }
    juce::String appLog() const { return logsFolder().getChildFile ("app.log").loadFileAsString(); }

    juce::File home;
};

// One way for the probe to die: the mode argument it is started with, and the signal its end must
// report.
struct CrashCase
{
    const char* mode;
    int signal;
};

// gtest uses this to print a parameter in failure messages, as the mode followed by its signal
// number.
void PrintTo (const CrashCase& c, std::ostream* os)
{
    *os << c.mode << " (signal " << c.signal << ")";
}

class RealCrash : public CrashProbe, public ::testing::WithParamInterface<CrashCase> {};

TEST_P (RealCrash, LeavesExactlyOneReportWithABacktrace)
{
    const auto c = GetParam();
    const auto result = runProbe ({ c.mode });

    // "armed" shows the probe had its crash handling in place before it crashed. Without it, the
    // checks below would prove nothing.
    ASSERT_NE (result.output.find ("armed"), std::string::npos) << result.output;
    EXPECT_TRUE (result.signalled) << result.output;
    EXPECT_EQ (result.signal, c.signal);

    // Only the log, the marker and the report: no temporary file left.
    juce::StringArray names;
    // Only the top level of the logs folder is listed, and links are not followed. The names are
    // sorted so that one fixed comma-joined string can be compared.
    for (const auto& f : logsFolder().findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
        names.add (f.getFileName());
    names.sort (false);
    EXPECT_EQ (names.joinIntoString (","), "app.log,crash.log,startup-marker.txt");

    const auto report = crashFile().loadFileAsString();
    // A report is a header, then an empty line (CR LF twice), then the backtrace. The header alone
    // must match crashHeader in full.
    const auto header = report.upToFirstOccurrenceOf ("\r\n\r\n", false, false);
    EXPECT_TRUE (std::regex_match (header.toStdString(), crashHeader)) << report;
    const auto backtrace = report.fromFirstOccurrenceOf ("\r\n\r\n", false, false);
    // At least three CR LF line ends after the header means at least three frame lines.
    EXPECT_GE (occurrences (backtrace, "\r\n"), 3) << report;
    // Equal counts of LF and CR LF mean that no line ends in a bare LF.
    EXPECT_EQ (occurrences (report, "\n"), occurrences (report, "\r\n")) << "every line ends in CR LF";
    // A frame named writeCrashReport shows that symbol names were resolved, not only addresses.
    EXPECT_TRUE (backtrace.contains ("writeCrashReport")) << "frames are named:\n" << report;

    const auto log = appLog();
    // The crash banner and the backtrace heading each appear exactly once. The banner's time is
    // the text after "Crashed at " in the report, so the log and the report name the same moment.
    EXPECT_EQ (occurrences (log, "==== FATAL CRASH at "), 1) << log;
    EXPECT_EQ (occurrences (log, "\r\nBacktrace:\n"), 1) << log;
    const auto time = header.fromFirstOccurrenceOf ("Crashed at ", false, false);
    EXPECT_TRUE (log.contains ("\r\n==== FATAL CRASH at " + time + " ====\r\n")) << log;

    // Only the terminate mode writes its own banner, and it must come before the crash banner. No
    // other mode may mention std::terminate.
    if (juce::String (c.mode) == "terminate")
    {
        EXPECT_EQ (occurrences (log, "==== std::terminate called ===="), 1) << log;
        EXPECT_LT (log.indexOf ("==== std::terminate called ===="), log.indexOf ("==== FATAL CRASH at ")) << log;
    }
    else
    {
        EXPECT_FALSE (log.contains ("std::terminate")) << log;
    }

    // In this mode the probe's output must show the guarded attempt reported as false with an
    // access violation, before the unguarded crash ends it.
    if (juce::String (c.mode) == "guarded-then-null")
    {
        EXPECT_NE (result.output.find ("guarded: false SEH: access violation"), std::string::npos) << result.output;
    }
}

// gtest test names allow only letters, digits and underscores, so dashes become underscores. For
// example, "guarded-then-null" becomes "guarded_then_null".
INSTANTIATE_TEST_SUITE_P (EveryWayToDie, RealCrash,
    ::testing::Values (CrashCase { "null", SIGSEGV },
                       CrashCase { "overflow", SIGSEGV },
                       CrashCase { "terminate", SIGABRT },
                       CrashCase { "abort", SIGABRT },
                       CrashCase { "guarded-then-null", SIGSEGV }),
    [] (const auto& info)
    {
        auto name = std::string (info.param.mode);
        for (auto& ch : name)
            if (ch == '-')
                ch = '_';
        return name;
    });

// A crash leaves a report, then a check run is given a session path. The check must delete the
// report, copy its text unchanged into the log after "crash:\n", and offer the session as the
// candidate.
TEST_F (CrashProbe, TheNextStartLogsTheCrashAndOffersTheOpenSession)
{
    ASSERT_TRUE (runProbe ({ "null" }).signalled);
    const auto report = crashFile().loadFileAsString();
    ASSERT_TRUE (report.startsWith ("Crashed at "));

    const auto session = home.getChildFile ("Sessions/Show/session.zqsn");
    ASSERT_TRUE (session.create());
    const auto result = runProbe ({ "check", session.getFullPathName().toStdString() });

    EXPECT_TRUE (result.exited);
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_NE (result.output.find ("candidate: " + session.getFullPathName().toStdString()), std::string::npos) << result.output;
    EXPECT_FALSE (crashFile().exists());

    const auto log = appLog();
    EXPECT_TRUE (log.contains ("\r\nPrevious run ended with a crash:\n" + report + "\r\n")) << log;
    EXPECT_TRUE (log.contains ("\r\nCrash-recovery candidate: " + session.getFullPathName() + "\r\n")) << log;
}

// When no session path is given, the candidate line on the output is empty and the log has no
// candidate line. The crash is still logged, and the report is still consumed.
TEST_F (CrashProbe, ACrashWithNoSessionOpenOffersNothing)
{
    ASSERT_TRUE (runProbe ({ "abort" }).signalled);
    const auto result = runProbe ({ "check" });

    EXPECT_EQ (result.exitCode, 0);
    EXPECT_NE (result.output.find ("candidate: \n"), std::string::npos) << result.output;
    EXPECT_FALSE (crashFile().exists());
    const auto log = appLog();
    EXPECT_TRUE (log.contains ("Previous run ended with a crash:\nCrashed at ")) << log;
    EXPECT_FALSE (log.contains ("Crash-recovery candidate: ")) << log;
}

TEST_F (CrashProbe, ASessionPathCannotForgeLogLines)
{
    ASSERT_TRUE (runProbe ({ "null" }).signalled);
    // The file name holds a newline and a bracketed tag. The log must show that newline escaped as
    // backslash-n inside the candidate line, so no log line begins with the forged tag.
    const auto session = home.getChildFile ("Evil\n[Watchdog] forged line.zqsn");
    ASSERT_TRUE (session.create());

    const auto result = runProbe ({ "check", session.getFullPathName().toStdString() });
    EXPECT_EQ (result.exitCode, 0);

    const auto log = appLog();
    EXPECT_FALSE (log.contains ("\n[Watchdog] forged line")) << log;
    EXPECT_TRUE (log.contains ("\r\nCrash-recovery candidate: " + home.getFullPathName()
                               + "/Evil\\n[Watchdog] forged line.zqsn\r\n")) << log;
}

// A report that is not read still tells of a crash, and it is kept whole
// beside its place, for whoever looks into the crash.
TEST_F (CrashProbe, AnUnreadableReportStillCountsAsACrashAndIsKeptAside)
{
    // Holds 200000 lines of "frame\r\n" at 7 bytes each, about 1.4 MB after the header, for the
    // case named "larger than a report".
    const juce::String largeReport = "Crashed at 1 Jan 2026 1:00:00pm\r\n\r\n" + juce::String::repeatedString ("frame\r\n", 200000);
    const struct
    {
        const char* name;
        std::function<bool (const juce::File&)> place;
    } cases[] = {
        // A link to the reading process's own memory: it exists as a file,
        // and reading it from its start fails.
        { "unreadable", [] (const juce::File& f) { return juce::File ("/proc/self/mem").createSymbolicLink (f, true); } },
        { "larger than a report", [&] (const juce::File& f) { return f.replaceWithText (largeReport); } },
        { "no text", [] (const juce::File& f) { return f.replaceWithData ("\xff\xfe\0crash", 8); } },
    };
    const auto session = home.getChildFile ("session.zqsn");
    ASSERT_TRUE (session.create());
    // The logs folder is wiped before each case, so the refused report always gets the suffix
    // refused1.
    const auto aside = crashFile().getSiblingFile ("crash.log.refused1");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        logsFolder().deleteRecursively();
        ASSERT_TRUE (logsFolder().createDirectory());
        // The placed bytes are captured now, so the copy set aside can be compared with them byte
        // for byte.
        ASSERT_TRUE (c.place (crashFile()));
        juce::MemoryBlock placed;
        crashFile().loadFileAsData (placed);

        const auto result = runProbe ({ "check", session.getFullPathName().toStdString() });

        EXPECT_EQ (result.exitCode, 0);
        EXPECT_NE (result.output.find ("candidate: " + session.getFullPathName().toStdString()), std::string::npos) << result.output;
        // Both checks are needed: existsAsFile looks through a link, while isSymbolicLink checks
        // the link itself. Together they show that crash.log is gone in every form.
        EXPECT_FALSE (crashFile().existsAsFile());
        EXPECT_FALSE (crashFile().isSymbolicLink());
        // In the link case, the thing set aside is the link itself, so either form counts as kept.
        ASSERT_TRUE (aside.existsAsFile() || aside.isSymbolicLink());
        juce::MemoryBlock kept;
        aside.loadFileAsData (kept);
        EXPECT_TRUE (kept == placed);
        const auto log = appLog();
        EXPECT_TRUE (log.contains ("\r\nPrevious run ended with a crash: its report was not read; it is kept as "
                                   + aside.getFullPathName() + "\r\n")) << log;
        EXPECT_TRUE (log.contains ("Crash-recovery candidate: ")) << log;
    }
}

// The check run is given an open session, but no report exists. So the output names no candidate,
// and the log has neither the crash line nor a candidate line.
TEST_F (CrashProbe, WithoutAReportThereIsNoCandidate)
{
    // A session was open, but the last run ended without a crash report.
    const auto session = home.getChildFile ("session.zqsn");
    ASSERT_TRUE (session.create());
    const auto result = runProbe ({ "check", session.getFullPathName().toStdString() });

    EXPECT_EQ (result.exitCode, 0);
    EXPECT_NE (result.output.find ("candidate: \n"), std::string::npos) << result.output;
    const auto log = appLog();
    EXPECT_FALSE (log.contains ("Previous run ended with a crash")) << log;
    EXPECT_FALSE (log.contains ("Crash-recovery candidate")) << log;
}

// How the previous run ended, as the next start tells it: a run killed
// from outside (kill -9, the out-of-memory killer, a power cut) leaves its
// start marker without the orderly end, and its session is offered as after
// a crash.
TEST_F (CrashProbe, TheNextStartTellsARunThatWasKilledFromOneThatEndedInOrder)
{
    // Only a previous run that left no orderly end, whether killed or crashed, gets its session
    // offered as a candidate.
    const struct
    {
        const char* previousRun; // the probe's mode, or nothing for a first start
        const char* end;
        bool offersTheSession;
    } cases[] = {
        { nullptr, "in order", false },
        { "orderly", "in order", false },
        { "killed", "not in order", true },
        { "abort", "crashed", true },
        { "check", "in order", false }, // a start that checked ends in order too
    };

    const auto session = home.getChildFile ("Sessions/Show/session.zqsn");
    ASSERT_TRUE (session.create());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.previousRun != nullptr ? c.previousRun : "first start");
        // Wiping the logs folder also removes the start marker. Each case therefore sees only the
        // run it made itself, and a first start, finding no marker, counts as having ended in
        // order.
        logsFolder().deleteRecursively();
        if (c.previousRun != nullptr)
        {
            const auto previous = runProbe ({ c.previousRun });
            // SIGKILL cannot be caught by any handler, so only the unfinished marker can tell of
            // this run's end.
            if (juce::String (c.previousRun) == "killed")
            {
                EXPECT_TRUE (previous.signalled && previous.signal == SIGKILL) << previous.describe();
            }
        }

        const auto result = runProbe ({ "check", session.getFullPathName().toStdString() });
        EXPECT_TRUE (result.succeeded()) << result.describe();
        EXPECT_NE (result.output.find (std::string ("end: ") + c.end + "\n"), std::string::npos) << result.output;
        EXPECT_NE (result.output.find ("candidate: " + (c.offersTheSession ? session.getFullPathName().toStdString() : "")
                                       + "\n"), std::string::npos) << result.output;

        const auto log = appLog();
        const bool killed = juce::String (c.end) == "not in order";
        // The "did not end in order" line is written only for the killed case. A crashed run is
        // told by its report instead.
        EXPECT_EQ (log.contains ("\r\nPrevious run did not end in order: initialise() reached at "), killed) << log;
        EXPECT_EQ (log.contains ("Crash-recovery candidate: " + session.getFullPathName()), c.offersTheSession) << log;

        // The check's own run ended in order: its marker says so.
        const auto marker = logsFolder().getChildFile ("startup-marker.txt").loadFileAsString();
        // After the check's own orderly end, its marker is exactly one line: the start stamp
        // followed by " - ended in order at " and the end time.
        EXPECT_TRUE (marker.startsWith ("initialise() reached at ") && marker.contains (" - ended in order at "))
            << marker;
        EXPECT_EQ (juce::StringArray::fromLines (marker).size(), 1);
    }
}

TEST_F (CrashProbe, AReportThatHangsStillEndsTheProcess)
{
    // The timeout is raised to 120 seconds so the harness does not end the run first. The probe,
    // hanging inside its report, must be ended by SIGALRM rather than left to time out.
    const auto result = runProbe ({ "hang" }, 120.0);

    ASSERT_NE (result.output.find ("armed"), std::string::npos) << result.output;
    EXPECT_FALSE (result.timedOut) << "the crashed process was left hanging";
    EXPECT_TRUE (result.signalled);
    EXPECT_EQ (result.signal, SIGALRM);
}
} // namespace
} // namespace zq::test
