// What the question after a run that did not end in order tells the
// engineer: how the run ended, that changes after the last save are lost,
// when that save was, the newer version it offers (which it is and when it
// was written), and the path of what Recover opens.

#include "app/ZQCorvaneApplication.h"
#include "engine/SessionManager.h"
#include "harness/TestHome.h"

#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
TEST (RecoveryQuestion, TellsHowTheRunEndedWhatIsLostAndWhenTheSessionWasLastSaved)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const auto session = juce::File (TestHome::path()).getChildFile ("Recovery/Show/session.zqsn");
    ASSERT_TRUE (session.create().wasOk());
    // 9 March 2026, 16:07:05 local time (months count from 0).
    ASSERT_TRUE (session.setLastModificationTime (juce::Time (2026, 2, 9, 16, 7, 5)));
    const auto interrupted = SessionManager::getInterruptedSaveFile (session);
    const auto recovered = SessionManager::getRecoveryFile (session);
    for (const auto& version : { interrupted, recovered })
    {
        ASSERT_TRUE (version.create().wasOk());
        ASSERT_TRUE (version.setLastModificationTime (juce::Time (2026, 2, 9, 17, 8, 9)));
    }

    using End = CrashReporter::PreviousRunEnd;
    const char* const killed = "The previous run did not end in order: it was stopped from outside, ran out of "
                               "memory or lost its power. Would you like to reopen the session that was active?";
    const struct
    {
        const char* name;
        End end;
        juce::File offered;
        const char* opening;
        const char* newer; // what the offered version is, when it is not the session file
    } cases[] = {
        { "crash", End::crashed, session,
          "The previous run ended unexpectedly. Would you like to reopen the session that was active?", nullptr },
        { "killed", End::notInOrder, {}, killed, nullptr },
        { "killed during a save", End::notInOrder, interrupted, killed,
          "A save was cut short; the newer version it was writing is kept: session.zqsn.interrupted" },
        { "killed after a kept version was opened", End::notInOrder, recovered, killed,
          "A newer version holds the unsaved changes kept when an earlier run was ended from outside: "
          "session.zqsn.recovered" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto text = ZQCorvaneApplication::recoveryQuestion ({ c.end, session }, c.offered);
        juce::String expected = juce::String (c.opening) + "\n\nChanges made after its last save are lost.\n"
                                "Last saved: 2026-03-09 16:07:05";
        if (c.newer != nullptr)
            expected << "\n" << c.newer << ", written 2026-03-09 17:08:09\nRecover opens this newest version; the "
                     << "session file and its other versions stay as they were, and \"Open session...\" lists them.";
        expected << "\n\n" << (c.newer != nullptr ? c.offered : session).getFullPathName();
        EXPECT_EQ (text, expected);
    }
}

// The version offered after a run that did not end in order: the newest of
// the session file, the version a run ended from outside kept, and the one
// an interrupted save left.
TEST (RecoveryQuestion, OffersTheNewestVersionTheProgramWroteForTheSession)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const auto session = juce::File (TestHome::path()).getChildFile ("Newest/Show/session.zqsn");
    session.getParentDirectory().deleteRecursively();
    ASSERT_TRUE (session.create().wasOk());
    const auto recovered = SessionManager::getRecoveryFile (session);
    const auto interrupted = SessionManager::getInterruptedSaveFile (session);
    const auto at = [] (int minute) { return juce::Time (2026, 2, 9, 16, minute, 0); };

    const struct
    {
        const char* name;
        int sessionMinute, recoveredMinute, interruptedMinute; // -1: no such file
        juce::File expected;
    } cases[] = {
        { "only the session file", 10, -1, -1, session },
        { "a kept version older than a later save", 20, 10, -1, session },
        { "a kept version newer than the last save", 10, 20, -1, recovered },
        { "an interrupted save newest", 10, 20, 30, interrupted },
        { "the session file as new as the others", 30, 30, 30, session },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (session.setLastModificationTime (at (c.sessionMinute)));
        for (const auto& [file, minute] : { std::pair { recovered, c.recoveredMinute }, std::pair { interrupted, c.interruptedMinute } })
        {
            file.deleteFile();
            if (minute >= 0)
            {
                ASSERT_TRUE (file.create().wasOk());
                ASSERT_TRUE (file.setLastModificationTime (at (minute)));
            }
        }
        EXPECT_EQ (SessionManager::getNewestVersion (session), c.expected);
    }
}
} // namespace
} // namespace zq::test
