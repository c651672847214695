/*
 * Builds each readout string of the diagnostics page from plain figures, and picks the warning
 * colour where a figure crosses its threshold. Local helpers format decimals, sample rates, padded
 * labels and the share-of-budget and share-of-block lines; the public static functions combine
 * them per readout and return either a String or a Readout of text plus colour. Percentages are
 * rounded by roundHalfAway, so 2.5 becomes 3 and -2.5 becomes -3. No state is kept: each result
 * depends only on the arguments and the current translation.
 */
#include "ui/settings/DiagnosticsReadoutText.h"

#include "ui/toolbar/CpuBar.h"

#include <algorithm>
#include <cmath>

namespace zq
{
namespace
{
juce::String twoDecimals (double value) { return juce::String (value, 2); }
juce::String threeDecimals (double value) { return juce::String (value, 3); }

// A whole number of hertz without decimals; anything else as the framework
// writes a double.
juce::String rateText (double rate)
{
    // 48000.0 is written "48000"; 44100.5, or a magnitude of 1e9 or more, falls to the framework's
    // double text.
    if (rate == std::floor (rate) && std::abs (rate) < 1.0e9)
        return juce::String ((juce::int64) rate);
    return juce::String (rate);
}

juce::String budgetLine (const juce::String& label, double valueMs, double budgetMs)
{
    // A 1.5 ms value against a 2.6667 ms budget is 56.25, shown "56"; a zero or negative budget
    // shows 0 instead of dividing.
    const int share = budgetMs > 0.0 ? DiagnosticsReadoutText::roundHalfAway (valueMs * 100.0 / budgetMs) : 0;
    return label + "  " + twoDecimals (valueMs) + " ms" + "  (" + juce::String (share) + TRANS ("% of") + " "
           + twoDecimals (budgetMs) + " " + TRANS ("ms budget") + ")";
}

juce::String phaseLine (const juce::String& label, double valueMs, double medianMs)
{
    // Phase times are measured against the median block, not the buffer: 0.4 ms of a 1.6 ms median
    // shows 25.
    const int share = medianMs > 0.0 ? DiagnosticsReadoutText::roundHalfAway (valueMs * 100.0 / medianMs) : 0;
    return label + "  " + threeDecimals (valueMs) + " ms" + "  (" + juce::String (share) + TRANS ("% of block") + ")";
}

// Labels in the user's language, padded to one width so the figures line up.
juce::StringArray paddedLabels (juce::StringArray labels)
{
    // The labels are taken by value, so the caller's array is left untouched; width is the longest
    // label's character count.
    int width = 0;
    for (const auto& label : labels)
        width = std::max (width, label.length());
    for (auto& label : labels)
        label = label.paddedRight (' ', width);
    return labels;
}
} // namespace

// lround rounds halves away from zero, so 0.5 gives 1 and -0.5 gives -1.
int DiagnosticsReadoutText::roundHalfAway (double value) { return (int) std::lround (value); }

int DiagnosticsReadoutText::countLines (const juce::String& text)
{
    // Starts at one, so an empty text counts one line, "a\nb" two, and a trailing newline adds a
    // line.
    int lines = 1;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p == '\n')
            ++lines;
    return lines;
}

juce::String DiagnosticsReadoutText::deviceLine (juce::AudioIODevice* device)
{
    if (device == nullptr)
        return TRANS ("No device.");

    const double rate = device->getCurrentSampleRate();
    const int buffer = device->getCurrentBufferSizeSamples();
    // The max guards a zero rate, which would otherwise divide by zero; then one sample counts as
    // 1000 ms.
    const double msPerSample = 1000.0 / std::max (rate, 1.0);
    // Round trip is the sum of output and input latency: 256 plus 256 samples at 48000 Hz shows
    // 10.67 ms.
    const int roundTrip = device->getOutputLatencyInSamples() + device->getInputLatencyInSamples();
    return rateText (rate) + " Hz   " + juce::String (buffer) + " smp (" + twoDecimals (msPerSample * buffer)
           + " ms)   " + TRANS ("RT") + " " + twoDecimals (msPerSample * roundTrip) + " ms";
}

DiagnosticsReadoutText::Readout DiagnosticsReadoutText::audioThreadLine (float averagePercent, float peakPercent)
{
    // Rounding comes before the check below, so a peak of 100.4 shows 100 with no warning and
    // 100.5 shows 101 with one.
    const int average = roundHalfAway (averagePercent);
    const int peak = roundHalfAway (peakPercent);
    Readout line { TRANS ("Audio thread:") + " " + juce::String (average) + "% " + TRANS ("avg") + ", "
                   + juce::String (peak) + "% " + TRANS ("pk") };
    if (peak > 100)
    {
        line.text << "   " << TRANS ("over deadline");
        // The same colour the toolbar's CPU bar uses at 100 %.
        line.colour = CpuBar::barColourFor (100.0f);
    }
    return line;
}

DiagnosticsReadoutText::Readout DiagnosticsReadoutText::xrunLine (bool reported, int count, bool sinceReset)
{
    if (! reported)
        return { TRANS ("xruns: (driver does not report)") };
    // Any non-zero count turns the line to the warning colour.
    return { (sinceReset ? TRANS ("xruns since the reset:") : TRANS ("xruns since this window opened:")) + " "
                 + juce::String (count),
             juce::Colour (count > 0 ? warningColour : normalColour) };
}

DiagnosticsReadoutText::Readout DiagnosticsReadoutText::overDeadlineLine (juce::uint64 overDeadline,
                                                                          juce::uint64 total, juce::uint64 over80,
                                                                          bool clickDetection, int clicks)
{
    Readout line { TRANS ("Over deadline: ") + juce::String (overDeadline) + " / " + juce::String (total)
                       + " " + TRANS ("blk") + "   (>80%: " + juce::String (over80) + ")",
                   juce::Colour (overDeadline > 0 ? warningColour : normalColour) };
    // Clicks are shown only while detection is on, because otherwise the engine does not count
    // them.
    if (clickDetection)
        line.text << "   " << TRANS ("clicks:") << " " << clicks;
    return line;
}

juce::String DiagnosticsReadoutText::benchmarkStatus (juce::uint32 remainingMs)
{
    // Integer division floors, so 59 999 ms shows 59 s and anything under 1000 ms shows 0.
    const int seconds = (int) (remainingMs / 1000);
    return TRANS ("Benchmark running...") + "  " + juce::String (seconds < 1 ? 0 : seconds) + " " + TRANS ("s left");
}

DiagnosticsReadoutText::Readout DiagnosticsReadoutText::timingText (const RackEngine::TimingStats& stats)
{
    // Without samples the line keeps the normal colour and the page shows a hint instead of zeros.
    if (stats.sampleCount == 0)
        return { TRANS ("(no samples yet - start audio)") };

    // Each group is padded on its own, so the budget rows and the phase rows line up within their
    // group.
    const auto budget = paddedLabels ({ TRANS ("median"), "p95", "p99", TRANS ("max") });
    const auto phase = paddedLabels ({ "prep 3a", TRANS ("parallel"), "mix 3c" });
    const juce::StringArray lines {
        budgetLine (budget[0], stats.p50Ms, stats.budgetMs),
        budgetLine (budget[1], stats.p95Ms, stats.budgetMs),
        budgetLine (budget[2], stats.p99Ms, stats.budgetMs),
        budgetLine (budget[3], stats.maxMs, stats.budgetMs),
        "  -- " + TRANS ("makespan (median block)") + " --",
        phaseLine (phase[0], stats.preDispatchMedianMs, stats.p50Ms),
        phaseLine (phase[1], stats.dispatchMedianMs, stats.p50Ms),
        phaseLine (phase[2], stats.restMs, stats.p50Ms),
    };
    // Warns when the worst block used more than 85 % of the budget: 2.3 ms of 2.6667 ms is 86.25 %
    // and warns.
    const bool nearTheLimit = stats.budgetMs > 0.0 && (float) (100.0 * stats.maxMs / stats.budgetMs) > 85.0f;
    return { lines.joinIntoString ("\n"), juce::Colour (nearTheLimit ? warningColour : normalColour) };
}

DiagnosticsReadoutText::Readout DiagnosticsReadoutText::topPluginsText (std::vector<TopPluginEntry>& entries,
                                                                         int loadedCount)
{
    // loadedCount tells the two empty cases apart: plug-ins loaded but none above the threshold,
    // or none loaded.
    if (entries.empty())
        return { loadedCount > 0 ? TRANS ("(no plugin above 0.1 %)") : TRANS ("(no plugins loaded)") };

    // Sorts the caller's vector in place, heaviest first; std::sort is not stable, so equal loads
    // may come in any order.
    std::sort (entries.begin(), entries.end(),
               [] (const TopPluginEntry& a, const TopPluginEntry& b) { return a.cpu > b.cpu; });

    juce::StringArray lines;
    // At most five lines, even when more entries passed the threshold.
    for (size_t i = 0; i < std::min<size_t> (5, entries.size()); ++i)
    {
        const auto& entry = entries[i];
        // Channel and slot are shown from 1: channel 0, slot 2 reads "ch1.s3".
        lines.add (juce::String (roundHalfAway (entry.cpu)) + "%  " + entry.name + "  (ch"
                   + juce::String (entry.channel + 1) + ".s" + juce::String (entry.slot + 1) + ")");
    }
    // After sorting, the front entry is the heaviest; above 50 % it colours the whole list as a
    // warning.
    return { lines.joinIntoString ("\n"), juce::Colour (entries.front().cpu > 50.0f ? warningColour : normalColour) };
}

juce::String DiagnosticsReadoutText::channelLine (int index, const ChannelFigures& figures, double budgetMs)
{
    // The channel's measured cost as a share of the block budget; 0 when the budget is not
    // positive.
    const double costShare = budgetMs > 0.0 ? figures.costMs * 100.0 / budgetMs : 0.0;

    juce::String line = "Ch" + juce::String (index + 1) + "  " + figures.displayName + "  "
                        + juce::String (roundHalfAway (figures.sumAveragePercent)) + "% " + TRANS ("avg") + "  "
                        + juce::String (roundHalfAway (figures.sumPeakPercent)) + "% " + TRANS ("pk");
    // The active-slot note is left out for a channel with no loaded slot.
    if (figures.activeSlots > 0)
        line << "  (" << figures.activeSlots << " " << TRANS ("active") << ")";
    line << "   CG " << twoDecimals (figures.costMs) << " ms" << " (" << roundHalfAway (costShare) << "%)";
    // The worst slot is named only when one exists and its peak is above 50 %.
    if (figures.worstSlot >= 0 && figures.worstPeakPercent > 50.0f)
        line << "   " << TRANS ("worst:") << " S" << (figures.worstSlot + 1) << " " << figures.worstName << " "
             << roundHalfAway (figures.worstPeakPercent) << "%";
    return line;
}

juce::String DiagnosticsReadoutText::workerLine (int index, int core, bool hybrid, bool performanceCore,
                                                 double busyPercent)
{
    juce::String line = "W" + juce::String (index) + " " + TRANS ("core") + " " + juce::String (core);
    if (hybrid)
        line << (performanceCore ? "(P)" : "(E)");
    // The busy share is clamped to 0..100 before rounding, so a measured 103.2 shows 100.
    line << "  " << roundHalfAway (juce::jlimit (0.0, 100.0, busyPercent)) << "%";
    return line;
}

juce::String DiagnosticsReadoutText::barrierStallsLine (juce::uint64 stalls)
{
    // Any stall at all adds the "(!)" mark.
    return TRANS ("Barrier stalls:") + " " + juce::String (stalls) + (stalls != 0 ? " (!)" : "");
}
} // namespace zq
