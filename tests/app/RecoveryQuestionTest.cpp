// What the question after a run that did not end in order tells the
// engineer: how the run ended, that changes after the last save are lost,
// when that save was, a version an interrupted save left, and the session.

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
    const auto kept = SessionManager::getInterruptedSaveFile (session);

    using End = CrashReporter::PreviousRunEnd;
    const struct
    {
        const char* name;
        End end;
        juce::File interrupted;
        const char* opening;
    } cases[] = {
        { "crash", End::crashed, {},
          "The previous run ended unexpectedly. Would you like to reopen the session that was active?" },
        { "killed", End::notInOrder, {},
          "The previous run did not end in order: it was stopped from outside, ran out of memory or lost its power. "
          "Would you like to reopen the session that was active?" },
        { "killed during a save", End::notInOrder, kept,
          "The previous run did not end in order: it was stopped from outside, ran out of memory or lost its power. "
          "Would you like to reopen the session that was active?" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto text = ZQCorvaneApplication::recoveryQuestion ({ c.end, session }, c.interrupted);
        juce::String expected = juce::String (c.opening) + "\n\nChanges made after its last save are lost.\n"
                                "Last saved: 2026-03-09 16:07:05";
        if (c.interrupted != juce::File())
            expected << "\nA save was cut short; the version it was writing is kept as session.zqsn.interrupted";
        expected << "\n\n" << session.getFullPathName();
        EXPECT_EQ (text, expected);
    }
}
} // namespace
} // namespace zq::test
