// The diagnostics page's benchmark: a 60-second window on the millisecond
// counter that ends on the page's timer or early on its button, and the row
// of "benchmarks.csv" it appends; the export's snapshot row; what the status
// line says when the row cannot be written; and a real run on a private
// JACK server, stopped early.

#include "UiTestSupport.h"

#include "services/AppLog.h"
#include "services/Clock.h"
#include "engine/RackEngine.h"
#include "ui/settings/BenchmarkFile.h"
#include "ui/settings/DiagnosticsBenchmark.h"

#include <gtest/gtest.h>

#include <thread>

namespace zq::test
{
namespace
{
// One data row of the file read back: its fields by header name.
struct ParsedRow
{
    juce::StringPairArray fields;
    int numFields = 0;

    juce::String operator[] (const char* name) const { return fields[name]; }
};

// The file split at CR LF; fails the test on a bare line feed.
juce::StringArray readLines (const juce::File& file)
{
    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.endsWith ("\r\n"));
    EXPECT_EQ (text.replace ("\r\n", "").indexOfChar ('\n'), -1) << "a line ends without CR";
    auto lines = juce::StringArray::fromTokens (text.replace ("\r\n", "\n"), "\n", "");
    lines.removeEmptyStrings();
    return lines;
}

ParsedRow parseRow (const juce::String& header, const juce::String& line)
{
    const auto names = juce::StringArray::fromTokens (header, ",", "");
    // Keep empty fields (an unknown jitter) in their place.
    juce::StringArray values;
    values.addTokens (line, ",", "");
    ParsedRow row;
    row.numFields = values.size();
    for (int i = 0; i < juce::jmin (names.size(), values.size()); ++i)
        row.fields.set (names[i], values[i]);
    return row;
}

juce::int64 ticksForLoad (double percent, double sampleRate, int blockSize)
{
    const double seconds = (percent + 0.5) / 100.0 * blockSize / sampleRate;
    return (juce::int64) std::llround (seconds * (double) juce::Time::getHighResolutionTicksPerSecond());
}

// A rack engine without a device (blocks fed in by hand), a device manager
// with no device open, and the file in a folder of the test's own.
class BenchmarkOnTheClock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rack.prepareToPlay (48000.0, 128);
        folder.createDirectory(); // as the logs folder always is
        benchmark.csvFile = folder.getChildFile ("benchmarks.csv");
        benchmark.onStateChanged = [this] { ++stateChanges; };
    }

    void TearDown() override { folder.deleteRecursively(); }

    void feedBlocks (int count, double loadPercent)
    {
        for (int i = 0; i < count; ++i)
            rack.recordBlockDuration (ticksForLoad (loadPercent, 48000.0, 128), 128);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::AudioPluginFormatManager formats;
    RackEngine rack { formats, RackEngine::Dispatch::audioThreadOnly };
    juce::AudioDeviceManager devices;
    DiagnosticsBenchmark benchmark { devices, rack };
    // Inside the test process's private home: parallel test processes would
    // otherwise pick the same free name in the shared temporary folder.
    juce::File folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                            .getNonexistentChildFile ("zq-benchmark-run", "", false);
    int stateChanges = 0;
};

TEST_F (BenchmarkOnTheClock, AWindowEndsAfterSixtySecondsAndAppendsOneRow)
{
    Clock::Fake clock;
    feedBlocks (10, 90.0); // before the window: must not count

    EXPECT_EQ (benchmark.getButtonText(), "Benchmark 60s");
    benchmark.buttonClicked();
    EXPECT_TRUE (benchmark.isRunning());
    EXPECT_TRUE (rack.blockTiming.benchmarkCollecting.load());
    EXPECT_EQ (benchmark.getButtonText(), "Stop benchmark");
    EXPECT_EQ (benchmark.getStatusText(), "Benchmark running...");
    EXPECT_EQ (rack.blockTiming.totalBlocks.load(), 0u);

    // 100 blocks: half at 20 %, 45 at 40 %, 5 over the deadline at 120 %.
    feedBlocks (50, 20.0);
    feedBlocks (45, 40.0);
    feedBlocks (5, 120.0);

    clock.advance (59999);
    EXPECT_FALSE (benchmark.tick());
    EXPECT_EQ (benchmark.getRemainingMs(), 1u);
    EXPECT_FALSE (folder.getChildFile ("benchmarks.csv").exists()) << "nothing is written while it runs";

    clock.advance (1);
    EXPECT_TRUE (benchmark.tick());
    EXPECT_FALSE (benchmark.isRunning());
    EXPECT_FALSE (rack.blockTiming.benchmarkCollecting.load());
    EXPECT_EQ (benchmark.getButtonText(), "Benchmark 60s");
    EXPECT_EQ (benchmark.getStatusText(), "Saved to benchmarks.csv  (benchmark60s)");
    EXPECT_FALSE (benchmark.tick()) << "an idle benchmark ends nothing";

    const auto lines = readLines (benchmark.csvFile);
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[0], BenchmarkCsvRow::header());

    const auto row = parseRow (lines[0], lines[1]);
    EXPECT_EQ (row.numFields, 25);
    EXPECT_EQ (row["source"], "benchmark60s");
    EXPECT_EQ (row["version"], "?"); // no application object in a test
    EXPECT_EQ (row["sampleRate"], "0"); // no device open
    EXPECT_EQ (row["bufferSamples"], "0");
    EXPECT_EQ (row["bufferMs"], "0.00");
    EXPECT_EQ (row["channels"], "0");
    EXPECT_EQ (row["plugins"], "0");
    EXPECT_EQ (row["testSignal"], "off");
    EXPECT_EQ (row["blocks"], "100");
    EXPECT_EQ (row["p50%"], "20.00");
    EXPECT_EQ (row["p95%"], "40.00");
    EXPECT_EQ (row["p99%"], "120.00");
    EXPECT_EQ (row["max%"], "120.00");
    EXPECT_EQ (row["mean%"], "34.50"); // bin centres: (50 x 20.5 + 45 x 40.5 + 5 x 120.5) / 100
    EXPECT_EQ (row["overDeadline"], "5");
    EXPECT_EQ (row["xruns"], "0");
    EXPECT_EQ (row["clicks"], "0");
    EXPECT_EQ (row["worstDelta"], "0.00");
    EXPECT_EQ (row["lpt"], "1");
    EXPECT_EQ (row["spin"], "0");  // no worker pool
    EXPECT_EQ (row["cap"], "off"); // the combo starts on "Off" without a pool
    EXPECT_EQ (row["instr"], "0");
    EXPECT_EQ (row["pgo"], "OFF");
    EXPECT_TRUE (row["timestamp"].matchesWildcard ("2???????T??????.???*", false)) << row["timestamp"];
}

TEST_F (BenchmarkOnTheClock, AWindowStoppedEarlyAndAnExportAddRowsWithoutASecondHeader)
{
    Clock::Fake clock;
    benchmark.loadCapChoice = [] { return 3; };
    rack.testSignal = 2;

    benchmark.buttonClicked();
    feedBlocks (7, 50.0);
    clock.advance (5000);
    benchmark.buttonClicked(); // stopped by hand after 5 s
    EXPECT_FALSE (benchmark.isRunning());
    EXPECT_EQ (benchmark.getButtonText(), "Benchmark 60s");

    feedBlocks (3, 10.0); // counted by the engine, outside any window
    EXPECT_TRUE (benchmark.writeRow (DiagnosticsBenchmark::snapshotSource));
    EXPECT_EQ (benchmark.getStatusText(), "Saved to benchmarks.csv  (snapshot)");

    const auto lines = readLines (benchmark.csvFile);
    ASSERT_EQ (lines.size(), 3);
    const auto stopped = parseRow (lines[0], lines[1]);
    EXPECT_EQ (stopped["source"], "benchmark60s");
    EXPECT_EQ (stopped["blocks"], "7");
    EXPECT_EQ (stopped["p50%"], "50.00");
    EXPECT_EQ (stopped["cap"], "2");
    EXPECT_EQ (stopped["testSignal"], "sine");

    const auto snapshot = parseRow (lines[0], lines[2]);
    EXPECT_EQ (snapshot.numFields, 25);
    EXPECT_EQ (snapshot["source"], "snapshot");
    EXPECT_EQ (snapshot["blocks"], "10"); // the engine's running count since the window started
    EXPECT_EQ (snapshot["mean%"], "0.00"); // no device: percent of an unknown buffer is 0
    EXPECT_EQ (snapshot["worstDelta"], "0.00");
}

// The window is measured as a difference on the 32-bit counter: one that
// starts just before the counter wraps lasts its 60 s like any other.
TEST_F (BenchmarkOnTheClock, AWindowAcrossTheCounterWrapLastsSixtySeconds)
{
    Clock::Fake clock (0xffffffffu - 10000u);
    benchmark.start();

    clock.advance (1000);
    EXPECT_FALSE (benchmark.tick()) << "ended at once";
    clock.advance (20000); // the counter has wrapped
    EXPECT_FALSE (benchmark.tick());
    EXPECT_EQ (benchmark.getRemainingMs(), 39000u);
    clock.advance (38999);
    EXPECT_FALSE (benchmark.tick());
    clock.advance (1);
    EXPECT_TRUE (benchmark.tick()) << "never ended";
}

TEST_F (BenchmarkOnTheClock, DroppingTheBenchmarkWhileItRunsWritesNothing)
{
    Clock::Fake clock;
    {
        DiagnosticsBenchmark running (devices, rack);
        running.csvFile = benchmark.csvFile;
        running.start();
        feedBlocks (5, 30.0);
    }
    EXPECT_FALSE (rack.blockTiming.benchmarkCollecting.load());
    EXPECT_FALSE (benchmark.csvFile.exists());
}

TEST_F (BenchmarkOnTheClock, ARowThatIsNotWrittenIsNeverReportedAsSaved)
{
    Clock::Fake clock;
    ASSERT_TRUE (benchmark.writeRow (DiagnosticsBenchmark::snapshotSource));
    ASSERT_EQ (benchmark.getStatusText(), "Saved to benchmarks.csv  (snapshot)");

    // A folder named benchmarks.csv: the stream cannot open, nothing is written.
    const auto blocked = folder.getChildFile ("blocked").getChildFile ("benchmarks.csv");
    ASSERT_TRUE (blocked.createDirectory());
    benchmark.csvFile = blocked;
    benchmark.start();
    clock.advance (DiagnosticsBenchmark::windowMs);
    EXPECT_TRUE (benchmark.tick());
    EXPECT_EQ (benchmark.getStatusText(), "Could not write benchmarks.csv  (benchmark60s)");
    EXPECT_EQ (benchmark.getButtonText(), "Benchmark 60s");
    EXPECT_TRUE (blocked.isDirectory());
    EXPECT_EQ (blocked.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);

    // A write that fails after the file opened (a full disk).
    if (juce::File ("/dev/full").exists())
    {
        benchmark.csvFile = juce::File ("/dev/full");
        EXPECT_FALSE (benchmark.writeRow (DiagnosticsBenchmark::snapshotSource));
        EXPECT_EQ (benchmark.getStatusText(), "Could not write benchmarks.csv  (snapshot)");
    }
}

TEST_F (BenchmarkOnTheClock, RowsGoToTheLogsFolderUnlessToldOtherwise)
{
    DiagnosticsBenchmark fresh (devices, rack);
    EXPECT_EQ (fresh.csvFile, getLogsFolder().getChildFile ("benchmarks.csv"));
}

// A real window on a private JACK server (48000 Hz, 128 samples), stopped by
// the button after about five seconds of real time.
class BenchmarkOnJack : public EngineWithWindowTest
{
};

TEST_F (BenchmarkOnJack, AFiveSecondRunStoppedEarlyWritesItsRow)
{
    ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr) << log.text();
    addChannels ({ 2, 1 });

    DiagnosticsBenchmark benchmark (engine->deviceManager, engine->rackEngine);
    benchmark.start();

    // Five seconds of the page's 250 ms ticks; the window is not over.
    const auto end = juce::Time::getMillisecondCounter() + 5000;
    while (juce::Time::getMillisecondCounter() < end)
    {
        settleMessages (250);
        EXPECT_FALSE (benchmark.tick());
    }
    ASSERT_TRUE (benchmark.isRunning());
    EXPECT_GT (benchmark.getRemainingMs(), 0u);
    benchmark.buttonClicked();

    EXPECT_EQ (benchmark.getStatusText(), "Saved to benchmarks.csv  (benchmark60s)");
    const auto lines = readLines (getLogsFolder().getChildFile ("benchmarks.csv"));
    ASSERT_EQ (lines.size(), 2);
    const auto row = parseRow (lines[0], lines[1]);
    EXPECT_EQ (row.numFields, 25);
    EXPECT_EQ (row["source"], "benchmark60s");
    EXPECT_EQ (row["sampleRate"], "48000");
    EXPECT_EQ (row["bufferSamples"], "128");
    EXPECT_EQ (row["bufferMs"], "2.67");
    EXPECT_EQ (row["channels"], "2");

    // Blocks were counted, fewer than a whole minute would give (22500).
    const auto blocks = row["blocks"].getLargeIntValue();
    EXPECT_GT (blocks, 0);
    EXPECT_LT (blocks, 22500);
    EXPECT_GE (row["xruns"].getIntValue(), 0);
    EXPECT_EQ (row["lpt"], "1");
    EXPECT_EQ (row["spin"], juce::String (engine->rackEngine.workerPool != nullptr
                                              ? engine->rackEngine.workerPool->getSpinCount()
                                              : 0));
}
} // namespace
} // namespace zq::test
