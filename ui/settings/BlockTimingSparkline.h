#pragma once

#include "engine/RackEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace zq
{
// The diagnostics page's graph of recent block times: one point per audio
// block, oldest on the left, with the 80 % and 100 % lines of the block
// budget; the 100 % line sits at two thirds of the height. The owner writes
// the fields (or takes them from the engine's ring) and repaints.
class BlockTimingSparkline : public juce::Component,
                             public juce::SettableTooltipClient
{
public:
    static constexpr int windowSize = 256;
    static constexpr juce::uint32 backgroundColour = 0xff15151f;
    static constexpr juce::uint32 frameColour = 0xff303040;
    static constexpr juce::uint32 seriesColour = 0xff6bbeff;
    static constexpr juce::uint32 eightyPercentColour = 0x40ffff00;
    static constexpr juce::uint32 hundredPercentColour = 0x59ffa500;

    BlockTimingSparkline();
    ~BlockTimingSparkline() override;

    void paint (juce::Graphics& g) override;

    // Takes the 256 ring entries before the newest one (the audio thread
    // may still be writing that one) and keeps the times that exist, oldest
    // first, so that right after a device start the graph shows the blocks
    // played so far rather than the empty part of the window.
    void takeFromRing (const RackEngine& engine, double budgetMilliseconds);

    std::array<float, windowSize> blockMs {};
    int pointCount = 0;
    float budgetMs = 0.0f;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BlockTimingSparkline)
};
} // namespace zq
