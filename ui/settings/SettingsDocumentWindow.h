#pragma once

#include "services/FramedPlacement.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace zq
{
// The settings window: a resizable desktop window that keeps its bounds in
// the user setting "settingsWindowBounds" once a move or resize has come to
// rest, and when it is closed. A drag moves the window many times a second;
// storing each step would rewrite the whole settings file as often.
class SettingsDocumentWindow : public juce::DocumentWindow,
                               private juce::Timer
{
public:
    static constexpr const char* boundsKey = "settingsWindowBounds";
    static constexpr int minimumWidth = 900;
    static constexpr int minimumHeight = 640;
    static constexpr int maximumSize = 4096;
    static constexpr int defaultWidth = 1020;
    static constexpr int defaultHeight = 880;
    // Bounds are stored this long after the last move or resize.
    static constexpr int restingDelayMs = 500;

    // settings may be null: the window then neither reads nor writes bounds.
    SettingsDocumentWindow (const juce::String& title, juce::Colour background,
                            juce::ApplicationProperties* settings);
    ~SettingsDocumentWindow() override;

    // The stored bounds when they are large enough and lie on a display's
    // work area, else the default size centred on the primary display.
    // Bounds are stored only from here on, so the set-up before cannot
    // overwrite what this reads.
    void restorePlacement();
    // Stores the bounds; while the window is still being placed, those it
    // is being put at, not where the window manager has it meanwhile.
    void saveBounds();
    // Whether the window is still being put where it was stored (a move
    // now is taken as the window manager's and undone).
    bool isBeingPlaced() const { return placement.isPlacing(); }

    void resized() override;
    void moved() override;
    void closeButtonPressed() override;

    // Deletes the window when its close button is pressed (after the bounds
    // are stored); without it the window deletes itself.
    std::function<void (SettingsDocumentWindow&)> onCloseRequested;

    // Whether a rectangle overlaps the work area of any display.
    static bool liesOnADisplay (juce::Rectangle<int> bounds);

private:
    juce::PropertiesFile* userSettings() const;
    void boundsChanged();
    void timerCallback() override;

    juce::ApplicationProperties* const settingsStore;
    bool placementRestored = false;
    FramedPlacement placement;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsDocumentWindow)
};
} // namespace zq
