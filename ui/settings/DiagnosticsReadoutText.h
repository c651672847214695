#pragma once

#include "engine/RackEngine.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace zq
{
// The texts of the diagnostics page's readouts, each built from the figures
// it shows, so the exact strings can be checked without a running rack.
// Numbers are rounded halves away from zero; "2 decimals" is a fixed number
// of places. Message thread only (translation).
class DiagnosticsReadoutText
{
public:
    static constexpr juce::uint32 normalColour = 0xffd3d3d3;
    static constexpr juce::uint32 warningColour = 0xffffa500;

    struct Readout
    {
        juce::String text;
        juce::Colour colour { normalColour };
    };

    // One candidate of the heaviest-plug-ins list.
    struct TopPluginEntry
    {
        juce::String name;
        int channel = 0; // position in the rack, from 0
        int slot = 0;    // 0 to 4
        float cpu = 0.0f;
    };

    // What one channel line needs of its channel.
    struct ChannelFigures
    {
        juce::String displayName;
        int activeSlots = 0;
        float sumAveragePercent = 0.0f;
        float sumPeakPercent = 0.0f;
        int worstSlot = -1; // -1: no loaded slot peaked above 0
        juce::String worstName;
        float worstPeakPercent = 0.0f;
        double costMs = 0.0;
    };

    // Rate, block size and round trip, or "No device." for null.
    static juce::String deviceLine (juce::AudioIODevice* device);
    static Readout audioThreadLine (float averagePercent, float peakPercent);
    // The xruns counted since the page opened, or since the user reset the
    // count; reported false: the driver reports none (or there is no device).
    static Readout xrunLine (bool reported, int count, bool sinceReset);
    static Readout overDeadlineLine (juce::uint64 overDeadline, juce::uint64 total, juce::uint64 over80,
                                     bool clickDetection, int clicks);
    static juce::String benchmarkStatus (juce::uint32 remainingMs);
    static Readout timingText (const RackEngine::TimingStats& stats);
    // Sorts entries (heaviest first) and lists up to five. loadedCount: how
    // many plug-ins are loaded at all, so that an empty list says whether
    // none is loaded or none is above the threshold.
    static Readout topPluginsText (std::vector<TopPluginEntry>& entries, int loadedCount);
    // index: the channel's place in the rack, from 0.
    static juce::String channelLine (int index, const ChannelFigures& figures, double budgetMs);
    // One worker's line; hybrid adds "(P)" or "(E)" by performance.
    static juce::String workerLine (int index, int core, bool hybrid, bool performanceCore, double busyPercent);
    static juce::String barrierStallsLine (juce::uint64 stalls);

    static int roundHalfAway (double value);
    static int countLines (const juce::String& text);
};
} // namespace zq
