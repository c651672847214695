#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
class PerformanceMode;

// The "Performance" page of the settings window: shows whether the rack is
// in Config or Live Mode, switches between them (Live only after a
// question) and explains what each mode allows and locks. It follows every
// mode change, wherever it was made. Message thread only.
class PerformanceModePanel : public juce::Component,
                             public juce::ChangeListener
{
public:
    static constexpr juce::uint32 liveColour = 0xffff2a2a;
    static constexpr juce::uint32 configColour = 0xff90ee90;

    explicit PerformanceModePanel (PerformanceMode& mode);
    ~PerformanceModePanel() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    void refreshFromMode();
    void configModeButtonClicked();
    void liveModeButtonClicked();
    // The plug-in loads under way, which the question before Live Mode
    // names; none when unset.
    std::function<int()> loadsUnderWay;
    void liveModeConfirmFinished (int result);

    juce::Label titleLabel, modeLabel;
    juce::TextButton configButton, liveButton;
    juce::Label headingLabel, descriptionLabel;

private:
    static juce::String describe (bool live);

    PerformanceMode& performanceMode;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PerformanceModePanel)
};
} // namespace zq
