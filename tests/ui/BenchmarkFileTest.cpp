// The lines of "benchmarks.csv": the format of every field, the header only
// when the file is new, CR LF line ends, and appends that fail (a folder of
// the file's name, a full disk) reporting so instead of claiming success.

#include "ui/settings/BenchmarkFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace zq
{
namespace
{
class TemporaryFolder
{
public:
    TemporaryFolder() { folder.createDirectory(); }
    ~TemporaryFolder() { folder.deleteRecursively(); }

    // In the test process's private home, so parallel processes never pick
    // the same free name.
    juce::File folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                            .getNonexistentChildFile ("zq-benchmarks", "", false);
};

// Sets the process's time zone for the test and puts it back afterwards.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone (const char* zone)
    {
        if (const char* old = std::getenv ("TZ"))
            previous = old, hadPrevious = true;
        setenv ("TZ", zone, 1);
        tzset();
    }

    ~ScopedTimeZone()
    {
        if (hadPrevious)
            setenv ("TZ", previous.c_str(), 1);
        else
            unsetenv ("TZ");
        tzset();
    }

private:
    std::string previous;
    bool hadPrevious = false;
};

BenchmarkCsvRow sampleRow()
{
    BenchmarkCsvRow row;
    row.timestamp = "20260604T142305.123+0200";
    row.version = "1.0.0";
    row.sampleRate = 48000.0;
    row.bufferSamples = 128;
    row.bufferMs = 128 * 1000.0 / 48000.0;
    row.channels = 4;
    row.plugins = 7;
    row.source = "benchmark60s";
    row.testSignal = "sine";
    row.blocks = 22500;
    row.meanPercent = 12.345;
    row.p50Percent = 12.0;
    row.p95Percent = 18.0;
    row.p99Percent = 25.0;
    row.maxPercent = 140.0;
    row.jitterPercent = 3.456;
    row.overDeadline = 2;
    row.xruns = 1;
    row.clicks = 3;
    row.worstDelta = 0.75;
    row.lpt = true;
    row.spin = 2000;
    row.cap = "1";
    row.instr = true;
    return row;
}

TEST (BenchmarkCsvRow, HeaderAndLineCarryTwentyFiveFieldsInOrder)
{
    const auto header = juce::StringArray::fromTokens (BenchmarkCsvRow::header(), ",", "");
    ASSERT_EQ (header.size(), BenchmarkCsvRow::numFields);
    EXPECT_EQ (header[0], "timestamp");
    EXPECT_EQ (header[15], "jitter%");
    EXPECT_EQ (header[24], "pgo");

    EXPECT_EQ (sampleRow().toLine(),
               "20260604T142305.123+0200,1.0.0,48000,128,2.67,4,7,benchmark60s,sine,22500,12.35,12.00,18.00,"
               "25.00,140.00,3.46,2,1,3,0.75,1,2000,1,1,OFF");
}

TEST (BenchmarkCsvRow, FieldFormats)
{
    EXPECT_EQ (BenchmarkCsvRow::formatSampleRate (48000.0), "48000");
    EXPECT_EQ (BenchmarkCsvRow::formatSampleRate (44100.0), "44100");
    EXPECT_EQ (BenchmarkCsvRow::formatSampleRate (0.0), "0");
    EXPECT_EQ (BenchmarkCsvRow::formatSampleRate (88200.5), "88200.5");

    EXPECT_EQ (BenchmarkCsvRow::twoDecimals (37.0), "37.00");
    EXPECT_EQ (BenchmarkCsvRow::twoDecimals (2.666666), "2.67");
    EXPECT_EQ (BenchmarkCsvRow::twoDecimals (0.0), "0.00");

    const struct
    {
        int value;
        const char* word;
    } signals[] = { { -1, "off" }, { 0, "off" }, { 1, "pink" }, { 2, "sine" }, { 3, "impulse" }, { 9, "impulse" } };
    for (const auto& s : signals)
        EXPECT_EQ (BenchmarkCsvRow::testSignalWord (s.value), s.word) << s.value;

    const struct
    {
        int comboId;
        const char* word;
    } caps[] = { { 1, "off" }, { 2, "1" }, { 3, "2" }, { 0, "1" }, { 7, "1" } };
    for (const auto& c : caps)
        EXPECT_EQ (BenchmarkCsvRow::loadCapWord (c.comboId), c.word) << c.comboId;
}

TEST (BenchmarkCsvRow, JitterIsLeftEmptyWhenItMeansNothing)
{
    for (double jitter : { -0.5, std::numeric_limits<double>::quiet_NaN() })
    {
        auto row = sampleRow();
        row.jitterPercent = jitter;
        const auto fields = juce::StringArray::fromTokens (row.toLine(), ",", "");
        ASSERT_EQ (fields.size(), BenchmarkCsvRow::numFields);
        EXPECT_EQ (fields[15], "") << jitter;
    }
}

TEST (BenchmarkCsvRow, TimestampCarriesTheLocalOffsetOrZ)
{
    const struct
    {
        const char* zone;
        const char* expected;
    } cases[] = {
        { "UTC-2", "20260604T142305.123+0200" }, // POSIX zones count west as positive
        { "UTC+5:30", "20260604T142305.123-0530" },
        { "UTC", "20260604T142305.123Z" },
    };
    for (const auto& c : cases)
    {
        ScopedTimeZone zone (c.zone);
        const juce::Time local (2026, 5, 4, 14, 23, 5, 123, true);
        EXPECT_EQ (BenchmarkCsvRow::formatTimestamp (local), c.expected) << c.zone;
    }
}

TEST (BenchmarkFile, WritesTheHeaderOnlyIntoANewFileWithCrLfLineEnds)
{
    TemporaryFolder temp;
    const auto file = temp.folder.getChildFile ("benchmarks.csv");

    ASSERT_TRUE (BenchmarkFile::append (file, sampleRow()));
    auto second = sampleRow();
    second.source = "snapshot";
    ASSERT_TRUE (BenchmarkFile::append (file, second));

    const auto text = file.loadFileAsString();
    EXPECT_EQ (text, BenchmarkCsvRow::header() + "\r\n" + sampleRow().toLine() + "\r\n" + second.toLine() + "\r\n");
}

TEST (BenchmarkFile, AFolderOfThatNameTakesNothing)
{
    TemporaryFolder temp;
    const auto folder = temp.folder.getChildFile ("benchmarks.csv");
    ASSERT_TRUE (folder.createDirectory());

    // The writer still prepares the header, since no file of that name exists.
    EXPECT_TRUE (BenchmarkFile::textToAppend (folder, sampleRow()).startsWith (BenchmarkCsvRow::header()));
    EXPECT_FALSE (BenchmarkFile::append (folder, sampleRow()));
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST (BenchmarkFile, AWriteThatFailsAfterOpeningIsAFailure)
{
    // /dev/full opens for appending like any file, and every write to it
    // fails for want of space: the disk that fills up during the append.
    const juce::File full ("/dev/full");
    if (! full.exists())
        GTEST_SKIP() << "no /dev/full";
    EXPECT_FALSE (BenchmarkFile::append (full, sampleRow()));
}
} // namespace
} // namespace zq
