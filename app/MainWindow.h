#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
class AudioEngine;

// The program's one top-level desktop window. It keeps its placement in the
// user settings under "mainWindowBounds" and hands its close button to the
// application's quit handling.
class MainWindow : public juce::DocumentWindow
{
public:
    static constexpr const char* boundsKey = "mainWindowBounds";
    static constexpr juce::uint32 backgroundColour = 0xff1e1e2e;
    static constexpr int contentWidth = 1400;
    static constexpr int contentHeight = 760;

    // Builds the window, restores its placement and shows it.
    MainWindow (const juce::String& title, juce::ApplicationProperties& settings, AudioEngine& engine);
    // Saves the placement.
    ~MainWindow() override;

    void closeButtonPressed() override;

    AudioEngine& getEngine() const noexcept { return engine; }

private:
    void restorePlacement();

    juce::ApplicationProperties& settings;
    AudioEngine& engine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
} // namespace zq
