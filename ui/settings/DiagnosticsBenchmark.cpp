/*
 * Runs the diagnostics page's timed benchmark window and turns the engine's and the device's
 * figures into one CSV row per ended window or per export. start takes an xrun baseline from the
 * device, asks the engine to begin its benchmark window and stamps the start on the millisecond
 * counter. stop, or a tick once windowMs has passed, ends the engine's window and writes a row.
 * buildRow fills the shared columns from the device and the rack, then takes the load columns from
 * the engine's histogram summary for a benchmark or from its rolling timing stats for a snapshot.
 * Every status change goes through setStatus, whose onStateChanged lets the page redraw its button
 * and status line.
 */
#include "ui/settings/DiagnosticsBenchmark.h"

#include "services/BuildInfo.h"
#include "services/Clock.h"
#include "engine/ChannelGraph.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "ui/settings/BenchmarkFile.h"

#include <limits>

namespace zq
{
DiagnosticsBenchmark::DiagnosticsBenchmark (juce::AudioDeviceManager& devices, RackEngine& rack)
    : csvFile (BenchmarkFile::defaultLocation()), deviceManager (devices), rackEngine (rack)
{
}

// Calls the engine directly instead of stop(), so no row is built and onStateChanged is not fired
// while the object is being destroyed.
DiagnosticsBenchmark::~DiagnosticsBenchmark()
{
    // A window still running when the page goes is dropped without a row.
    if (running)
        rackEngine.stopBenchmarkWindow();
}

void DiagnosticsBenchmark::buttonClicked()
{
    if (running)
        stop();
    else
        start();
}

void DiagnosticsBenchmark::start()
{
    // A second start while running would re-baseline the xruns and restart the clock in
    // mid-window; returning keeps the first window whole.
    if (running)
        return;

    // With no device the previous baseline stays as it was.
    if (deviceManager.getCurrentAudioDevice() != nullptr)
        xrunBaseline = readDevice().xruns;

    rackEngine.startBenchmarkWindow();
    running = true;
    // The stamp is taken after the engine's window has started, so the 60 s count never begins
    // before collection does.
    startMs = Clock::milliseconds();
    setStatus (TRANS ("Benchmark running..."));
}

void DiagnosticsBenchmark::stop()
{
    if (! running)
        return;

    rackEngine.stopBenchmarkWindow();
    running = false;
    // From here on getButtonText returns the translated idle text.
    endedOnce = true;
    // running is already false, so the button text this status change shows is the idle one.
    writeRow (benchmarkSource); // its status change also shows the new button text
}

bool DiagnosticsBenchmark::tick()
{
    // While the window lasts this returns false; at 59 999 ms elapsed getRemainingMs is still 1,
    // and only at 60 000 or later does the window end.
    if (! running || getRemainingMs() > 0)
        return false;
    stop();
    return true;
}

juce::uint32 DiagnosticsBenchmark::getRemainingMs() const
{
    if (! running)
        return 0;
    // Unsigned subtraction survives the counter's wrap: startMs 4294967000 and now 700 give an
    // elapsed 996.
    const juce::uint32 elapsed = Clock::milliseconds() - startMs;
    // A late tick can find elapsed past windowMs; clamping to 0 keeps the subtraction from
    // underflowing.
    return elapsed >= windowMs ? 0 : windowMs - elapsed;
}

juce::String DiagnosticsBenchmark::getButtonText() const
{
    if (running)
        return TRANS ("Stop benchmark");
    // The page's constructor gives the first text as it is; after a window
    // has ended it comes back translated.
    return endedOnce ? TRANS ("Benchmark 60s") : juce::String ("Benchmark 60s");
}

bool DiagnosticsBenchmark::writeRow (const juce::String& source)
{
    const auto row = buildRow (source);
    // A failed append still sets a status, so the line never keeps the text of an earlier success.
    if (! BenchmarkFile::append (csvFile, row))
    {
        // The row is lost; say so instead of leaving an earlier "Saved".
        setStatus (TRANS ("Could not write benchmarks.csv") + "  (" + row.source + ")");
        return false;
    }
    setStatus (TRANS ("Saved to benchmarks.csv") + "  (" + row.source + ")");
    return true;
}

BenchmarkCsvRow DiagnosticsBenchmark::buildRow (const juce::String& source) const
{
    // Only an exact "benchmark60s" takes the histogram figures and the relative xrun count; any
    // other text is treated as a snapshot.
    const bool isBenchmark = source == benchmarkSource;
    const auto device = readDevice();

    BenchmarkCsvRow row;
    row.timestamp = BenchmarkCsvRow::formatTimestamp (juce::Time::getCurrentTime());
    row.version = BuildInfo::applicationVersion();
    row.sampleRate = device.sampleRate;
    row.bufferSamples = device.bufferSamples;
    // 128 samples at 48000 Hz give 2.6667 ms; with a zero rate or size it stays 0, and the percent
    // helpers below then write 0 too. It must be set before the fill calls, which divide by it.
    row.bufferMs = device.sampleRate > 0.0 && device.bufferSamples > 0
                       ? device.bufferSamples * 1000.0 / device.sampleRate
                       : 0.0;
    row.channels = (int) rackEngine.channels.size();
    row.plugins = countLoadedPlugins();
    row.source = source;
    row.testSignal = BenchmarkCsvRow::testSignalWord ((int) rackEngine.testSignal.load());
    // For a benchmark only the xruns since start count, clamped at 0 if the driver's count fell:
    // baseline 5 and now 2 give 0.
    row.xruns = isBenchmark ? juce::jmax (0, device.xruns - xrunBaseline) : device.xruns;

    if (isBenchmark)
        fillBenchmarkFigures (row);
    else
        fillSnapshotFigures (row);

    row.lpt = rackEngine.lptEnabled.load();
    // With no worker pool the spin column reads 0.
    row.spin = rackEngine.workerPool != nullptr ? rackEngine.workerPool->getSpinCount() : 0;
    row.cap = BenchmarkCsvRow::loadCapWord (loadCapComboId());
    row.instr = rackEngine.instrumentationEnabled.load();
    return row;
}

void DiagnosticsBenchmark::fillSnapshotFigures (BenchmarkCsvRow& row) const
{
    const auto stats = rackEngine.getTimingStats();
    // Each timing figure as a share of one buffer: a 1.3 ms mean with a 2.6667 ms buffer gives
    // 48.75.
    const auto percentOfBuffer = [&] (double ms) { return row.bufferMs > 0.0 ? ms / row.bufferMs * 100.0 : 0.0; };

    row.blocks = rackEngine.blockTiming.totalBlocks.load();
    row.meanPercent = percentOfBuffer (stats.meanMs);
    row.p50Percent = percentOfBuffer (stats.p50Ms);
    row.p95Percent = percentOfBuffer (stats.p95Ms);
    row.p99Percent = percentOfBuffer (stats.p99Ms);
    row.maxPercent = percentOfBuffer (stats.maxMs);
    row.jitterPercent = percentOfBuffer (stats.stdDevMs);
    row.overDeadline = rackEngine.blockTiming.overDeadlineBlocks.load();
    // The click count is signed; negatives are clamped to 0 before the cast so they cannot turn
    // into huge unsigned values.
    row.clicks = (juce::uint64) juce::jmax (0, rackEngine.blockTiming.clickCount.load());
    // Only the benchmark histogram records a worst click delta; a snapshot writes 0.
    row.worstDelta = 0.0;
}

void DiagnosticsBenchmark::fillBenchmarkFigures (BenchmarkCsvRow& row) const
{
    const auto summary = rackEngine.getLoadHistogramSummary();
    row.blocks = summary.totalBlocks;
    row.meanPercent = summary.meanPercent;
    row.p50Percent = summary.p50Percent;
    row.p95Percent = summary.p95Percent;
    row.p99Percent = summary.p99Percent;
    row.maxPercent = summary.maxPercent;
    row.jitterPercent = summary.stdDevPercent;
    // Blocks that used the whole buffer or more count as over the deadline here.
    row.overDeadline = summary.blocksAtOrOver100;
    row.clicks = (juce::uint64) juce::jmax (0, summary.clickCount);
    row.worstDelta = summary.worstClickDelta;
}

DiagnosticsBenchmark::DeviceFigures DiagnosticsBenchmark::readDevice() const
{
    DeviceFigures figures;
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        figures.sampleRate = device->getCurrentSampleRate();
        figures.bufferSamples = device->getCurrentBufferSizeSamples();
        // A driver that does not count xruns returns a negative value, which is written as 0.
        figures.xruns = juce::jmax (0, device->getXRunCount());
    }
    return figures;
}

int DiagnosticsBenchmark::loadCapComboId() const
{
    // The page supplies its combo's current id here; without it the id is worked out from the pool
    // as the combo would start.
    if (loadCapChoice)
        return loadCapChoice();

    // The combo's own starting choice, from the first worker's cap.
    auto* pool = rackEngine.workerPool.get();
    if (pool == nullptr || pool->getNumWorkers() == 0)
        return 1;
    const int cap = pool->getMaxTasksPerClaim (0);
    // A cap at the int maximum counts as uncapped (id 1); a cap of 1 is id 2, and any other cap id
    // 3.
    if (cap >= std::numeric_limits<int>::max())
        return 1;
    return cap == 1 ? 2 : 3;
}

int DiagnosticsBenchmark::countLoadedPlugins() const
{
    int count = 0;
    // Counts slots whose node uid is non-zero over every channel, skipping null channels and
    // channels without a graph.
    for (const auto& channel : rackEngine.channels)
        if (channel != nullptr && channel->graph != nullptr)
            for (const auto& node : channel->graph->slotNodeIds)
                if (node.uid != 0)
                    ++count;
    return count;
}

void DiagnosticsBenchmark::setStatus (const juce::String& text)
{
    // The text is stored before the callback so getStatusText already returns it when
    // onStateChanged runs.
    statusText = text;
    if (onStateChanged)
        onStateChanged();
}
} // namespace zq
