#pragma once

#include "services/FramedPlacement.h"
#include "ui/settings/StabilityTab.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
class AudioEngine;
class MainComponent;

// The one top-level window. It owns the main component, keeps its own
// placement in the user settings, switches to full screen and back (F11,
// Escape, the toolbar's "Full"), and keeps the interface quiet while the
// user drags or resizes it: the message thread steps back for the drag and
// the window is repainted as a whole when it ends.
class MainWindow : public juce::DocumentWindow,
                   private juce::Timer
{
public:
    static constexpr const char* boundsKey = "mainWindowBounds";
    static constexpr const char* direct2DKey = AudioSettingsComponent::StabilityTab::direct2DKey;
    static constexpr int dragQuietTimerMs = 60;

    // title: the application's name. settings may be null (nothing is read
    // or written then).
    MainWindow (const juce::String& title, juce::ApplicationProperties* settings, AudioEngine& engine);
    ~MainWindow() override;

    void applyRenderingEnginePreference();
    void toggleFullScreen();
    bool isFullScreen() const;
    void beginDragQuiet();
    // Whether the window is still being put where it was stored (a move
    // now is taken as the window manager's and undone).
    bool isBeingPlaced() const { return placement.isPlacing(); }

    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;
    void moved() override;
    void closeButtonPressed() override;
    void focusGained (FocusChangeType cause) override;

    MainComponent& getMainComponent() const;
    bool isDragQuietActive() const noexcept { return dragQuietActive; }
    // Whether the drag lowered the message thread (only when it may be
    // raised back afterwards).
    bool isMessageThreadLowered() const noexcept { return messageThreadLowered; }
    // The window's drawing was asked to pause for the drag. X11 has no such
    // switch, so the request is only recorded; the end of the drag repaints
    // the whole window.
    bool isRedrawSuspended() const noexcept { return redrawSuspended; }

private:
    void timerCallback() override;
    void giveFocusToContent();
    void endDragQuiet();
    void restorePlacement();
    static juce::Rectangle<int> parseBounds (const juce::String& text);
    void saveBounds();
    juce::PropertiesFile* userSettings() const;

    juce::ApplicationProperties* const settingsStore;
    FramedPlacement placement;
    bool dragQuietActive = false;
    bool redrawSuspended = false;
    bool messageThreadLowered = false;
    int messageThreadNiceToRestore = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
} // namespace zq
