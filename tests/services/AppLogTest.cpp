// The app log, its folder and the start-up marker.

#include "services/AppLog.h"
#include "services/CrashReporter.h"

#include <gtest/gtest.h>

#include <regex>

namespace zq::test
{
namespace
{
// Matches timeText's shape: the day with no leading zero, a three-letter month, the year, and a
// 12-hour clock ending in am or pm.
const std::regex timeTextPattern ("[0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{1,2}:[0-9]{2}:[0-9]{2}(am|pm)");

class AppLogFolder : public ::testing::Test
{
protected:
    // The folder is removed before and after each test, so each one starts without it.
    void SetUp() override { getLogsFolder().deleteRecursively(); }
    void TearDown() override { getLogsFolder().deleteRecursively(); }
};

TEST_F (AppLogFolder, LogsFolderIsOnTheDesktopAndMadeOnEveryCall)
{
    const auto folder = getLogsFolder();
    EXPECT_EQ (folder, juce::File ("~/Desktop/ZQ Corvane Logs"));
    EXPECT_TRUE (folder.isDirectory());

    folder.deleteRecursively();
    // The folder is made again after being deleted, so every call creates it.
    EXPECT_TRUE (getLogsFolder().isDirectory());
}

TEST_F (AppLogFolder, ALargeLogIsCutToItsTailAfterALineBreakWhenOpened)
{
    juce::MemoryOutputStream lines;
    // Numbered lines padded to 7 digits are added until there is at least 1 MiB.
    for (int i = 0; lines.getDataSize() < 1024 * 1024; ++i)
        lines << "[Test] line " << juce::String (i).paddedLeft ('0', 7) << " of an old run\r\n";
    const auto original = lines.toString();
    ASSERT_TRUE (AppLog::logFile().replaceWithText (original, false, false, nullptr));
    ASSERT_GE (AppLog::logFile().getSize(), 1024 * 1024);

    // Opening and closing the log straight away is enough to trim the file and write the banner.
    AppLog::open().reset();

    const auto content = AppLog::logFile().loadFileAsString();
    const auto banner = content.indexOf ("\r\n**********************************************************\r\n");
    ASSERT_GT (banner, 0);
    // Everything before the first banner is the tail kept from the old file.
    const auto kept = content.substring (0, banner);

    EXPECT_LE (kept.length(), AppLog::maxInitialFileSize);
    // The tail is at most maxInitialFileSize long and within 100 characters of it, so the cut
    // comes at the first line break inside the limit.
    EXPECT_GT (kept.length(), AppLog::maxInitialFileSize - 100);
    EXPECT_TRUE (kept.startsWithChar ('\r') || kept.startsWithChar ('\n')) << "cut right after a line break";
    EXPECT_TRUE (original.endsWith (kept)) << "the tail is kept as it was";
}

TEST_F (AppLogFolder, OpeningWritesTheBannerThenOneLinePerMessage)
{
    {
        auto log = AppLog::open();
        log->logMessage ("[Test] first");
        log->logMessage ("SessionManager: second");
    }

    const auto content = AppLog::logFile().loadFileAsString();
    EXPECT_TRUE (content.startsWith ("\r\n**********************************************************\r\n"
                                     "Zantoq Engineer Corvane log\n"
                                     "(this file lives on your Desktop in 'ZQ Corvane Logs/'.)\n"
                                     "\r\nLog started: "))
        << content;
    EXPECT_TRUE (content.endsWith ("\r\n[Test] first\r\nSessionManager: second\r\n")) << content;
}

TEST_F (AppLogFolder, TheMarkerHoldsOnlyTheLatestStart)
{
    CrashReporter::writeStartupMarker();
    // Writing the marker twice must leave one line. The prefix check plus a full match on the rest
    // rules out a second timestamp.
    CrashReporter::writeStartupMarker();

    const auto marker = getLogsFolder().getChildFile ("startup-marker.txt").loadFileAsString();
    ASSERT_TRUE (marker.startsWith ("initialise() reached at ")) << marker;
    const auto time = marker.fromFirstOccurrenceOf ("initialise() reached at ", false, false).toStdString();
    EXPECT_TRUE (std::regex_match (time, timeTextPattern)) << marker;
}

TEST (AppLogTime, TimeTextIsDayMonthYearAndTwelveHourClock)
{
    // juce::Time months count from 0, so 2 is March and 11 is December. Hour 16 shows as 4pm and
    // hour 0 as 12am.
    const juce::Time afternoon (2026, 2, 9, 16, 7, 5);
    EXPECT_EQ (AppLog::timeText (afternoon), "9 Mar 2026 4:07:05pm");
    const juce::Time morning (2026, 11, 31, 0, 30, 0);
    EXPECT_EQ (AppLog::timeText (morning), "31 Dec 2026 12:30:00am");
}
} // namespace
} // namespace zq::test
