#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// One line of "benchmarks.csv": 25 comma-separated fields, no quoting, no
// spaces, in the order of the header. Builds compare themselves by these
// figures, so every field keeps its fixed format.
struct BenchmarkCsvRow
{
    static constexpr int numFields = 25;

    juce::String timestamp;
    juce::String version;
    double sampleRate = 0.0;
    int bufferSamples = 0;
    double bufferMs = 0.0;
    int channels = 0;
    int plugins = 0;
    juce::String source;
    juce::String testSignal;
    juce::uint64 blocks = 0;
    double meanPercent = 0.0, p50Percent = 0.0, p95Percent = 0.0, p99Percent = 0.0, maxPercent = 0.0;
    double jitterPercent = 0.0;
    juce::uint64 overDeadline = 0;
    int xruns = 0;
    juce::uint64 clicks = 0;
    double worstDelta = 0.0;
    bool lpt = true;
    int spin = 0;
    juce::String cap;
    bool instr = false;

    // The header line, without its line end.
    static juce::String header();

    // The row as one line, without its line end.
    juce::String toLine() const;

    // Field formats.
    // The local time as ISO 8601 without dividers and with its UTC offset:
    // "20260604T142305.123+0200", or "...Z" at UTC.
    static juce::String formatTimestamp (juce::Time time);
    // The number's default stream form: "48000", "44100", "88200.5".
    static juce::String formatSampleRate (double rate);
    // Fixed point with exactly two decimals: "37.00".
    static juce::String twoDecimals (double value);
    // The engine's test signal as a word; out-of-range values count as the
    // nearer end.
    static juce::String testSignalWord (int testSignal);
    // The worker load cap combo's item id as the cap column writes it.
    static juce::String loadCapWord (int comboId);
};
} // namespace zq
