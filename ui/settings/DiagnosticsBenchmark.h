#pragma once

#include "ui/settings/BenchmarkCsvRow.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

namespace zq
{
class RackEngine;

// The diagnostics page's benchmark and CSV export: a 60-second window over
// which the engine collects the distribution of its block load, ended by the
// page's timer or early by the button, and one row of "benchmarks.csv" per
// ended window ("benchmark60s") or per export ("snapshot").
//
// The page owns one, forwards its "Benchmark 60s" button to buttonClicked,
// its "Export report (CSV)" button to writeRow (snapshotSource) and every
// tick of its 250 ms timer to tick, and shows getButtonText and
// getStatusText whenever onStateChanged fires. Destroying it drops a running
// window without a row. Message thread only.
class DiagnosticsBenchmark
{
public:
    static constexpr juce::uint32 windowMs = 60000;
    static constexpr const char* snapshotSource = "snapshot";
    static constexpr const char* benchmarkSource = "benchmark60s";

    DiagnosticsBenchmark (juce::AudioDeviceManager& deviceManager, RackEngine& rackEngine);
    ~DiagnosticsBenchmark();

    // Starts a window, or ends the running one and writes its row.
    void buttonClicked();
    void start();
    // Ends the running window and writes its row; nothing when none runs.
    void stop();
    // The page's timer: ends the window once it is over. True when it did.
    bool tick();

    // Builds a row for the source ("benchmark60s", anything else counts as
    // a snapshot), appends it and sets the status line. True when the row
    // reached the file.
    bool writeRow (const juce::String& source);
    BenchmarkCsvRow buildRow (const juce::String& source) const;

    bool isRunning() const noexcept { return running; }
    // Milliseconds left in the running window (0 when over or idle).
    juce::uint32 getRemainingMs() const;
    int getXrunBaseline() const noexcept { return xrunBaseline; }

    juce::String getButtonText() const;
    const juce::String& getStatusText() const noexcept { return statusText; }

    std::function<void()> onStateChanged;
    // The item id of the page's worker load cap combo (1 off, 2 one task,
    // 3 two tasks); unset, the id the combo would start on.
    std::function<int()> loadCapChoice;
    // Where the rows go; the logs folder's "benchmarks.csv" unless a test
    // points it elsewhere.
    juce::File csvFile;

private:
    struct DeviceFigures
    {
        double sampleRate = 0.0;
        int bufferSamples = 0;
        int xruns = 0;
    };

    DeviceFigures readDevice() const;
    int loadCapComboId() const;
    int countLoadedPlugins() const;
    void fillSnapshotFigures (BenchmarkCsvRow& row) const;
    void fillBenchmarkFigures (BenchmarkCsvRow& row) const;
    void setStatus (const juce::String& text);

    juce::AudioDeviceManager& deviceManager;
    RackEngine& rackEngine;

    bool running = false;
    bool endedOnce = false;
    // The window is kept as its start on the 32-bit millisecond counter and
    // measured as an unsigned difference, so a window that straddles the
    // counter's wrap (every 49.7 days of uptime) still lasts 60 s.
    juce::uint32 startMs = 0;
    int xrunBaseline = 0;
    juce::String statusText;

    JUCE_DECLARE_NON_COPYABLE (DiagnosticsBenchmark)
};
} // namespace zq
