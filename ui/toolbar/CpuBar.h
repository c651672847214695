#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// A small horizontal load indicator: a bar as long as the average load and a
// thin tick at the peak, both in percent. It only draws what it is given.
class CpuBar : public juce::Component,
               public juce::SettableTooltipClient
{
public:
    CpuBar();
    ~CpuBar() override;

    // Clamps both values to 0..100 (NaN counts as 0) and repaints when they
    // changed.
    void setValues (float average, float peak);

    float getAveragePercent() const noexcept { return averagePercent; }
    float getPeakPercent() const noexcept { return peakPercent; }

    void paint (juce::Graphics& g) override;

    static juce::Colour barColourFor (float averagePercent);

private:
    float averagePercent = 0.0f;
    float peakPercent = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CpuBar)
};
} // namespace zq
