#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace zq
{
// A level meter of one or two rows: a bar for the level, coloured by how
// close it is to full scale, and a white tick at the held peak. The scale
// runs from -60 to 0 dBFS, linear in decibels. It draws only what it is
// given; the owner feeds it from the channel's meter processors and keeps
// the holds (nextHold).
class PeakMeter : public juce::Component,
                  public juce::SettableTooltipClient
{
public:
    // The held peak falls by this factor on every 41 ms tick of the owner,
    // about 8 dB a second.
    static constexpr float holdDecayPerTick = 0.963f;

    static constexpr juce::uint32 backgroundColour = 0xff15151c;
    static constexpr juce::uint32 outlineColour = 0xff080810;
    static constexpr juce::uint32 greenColour = 0xff90ee90;
    static constexpr juce::uint32 amberColour = 0xffffb000;
    static constexpr juce::uint32 redColour = 0xffff0000;
    static constexpr juce::uint32 peakTickColour = 0xd9ffffff;

    PeakMeter();
    ~PeakMeter() override;

    // One row (mono). Values are linear amplitudes, clamped to 0..4
    // (negative or NaN gives 0); repaints only when they changed.
    void setLevels (float level, float peak);
    // Two rows; repaints when any of the four changed.
    void setStereoLevels (float levelL, float peakL, float levelR, float peakR);

    // 2 draws two rows, anything else one. The owner repaints after a change.
    int numberOfChannels = 1;

    struct Row
    {
        float level = 0.0f;
        float peak = 0.0f;
    };
    Row getRow (int index) const { return rows[(size_t) juce::jlimit (0, 1, index)]; }

    // The hold after one more tick: the old hold decayed, or the new level
    // when that is louder.
    static float nextHold (float hold, float level) noexcept;
    // Where a linear amplitude sits on the meter's scale, 0..1.
    static float scaleFraction (float amplitude) noexcept;
    // The bar colour of a level: red from -1 dBFS, amber from -3 dBFS, else
    // green.
    static juce::Colour barColourFor (float level) noexcept;

    void paint (juce::Graphics& g) override;

private:
    void paintRow (juce::Graphics& g, const Row& row, float y, float rowHeight, float innerWidth, float corner) const;

    std::array<Row, 2> rows {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PeakMeter)
};
} // namespace zq
