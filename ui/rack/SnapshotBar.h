#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
class PerformanceMode;
class SnapshotManager;

// The strip along the bottom of the main window for the snapshots of a show:
// "+" captures the rack, one button per snapshot recalls it (the current one
// highlighted), "<" and ">" step with wrap-around, a right click opens the
// snapshot's menu (rename, update, move, remove) and a drag reorders.
//
// The bar keeps no snapshot data: it re-reads the manager's list after every
// change message, so it shows the list a moment after each change, never in
// the middle of one. Renaming, moving and removing through the menu are
// refused in Live Mode; a drag reorders in Live Mode too. Message thread only.
class SnapshotBar : public juce::Component,
                    public juce::DragAndDropTarget,
                    public juce::ChangeListener
{
public:
    static constexpr int defaultWidth = 1280;
    static constexpr int defaultHeight = 64;
    static constexpr int margin = 6;
    static constexpr int sideButtonWidth = 44;
    static constexpr int buttonWidth = 130;
    static constexpr int buttonHeight = 50;
    static constexpr int buttonPitch = 134;
    // A press must move further than this (squared pixels) to become a drag.
    static constexpr int dragThresholdSquared = 35;

    static constexpr juce::uint32 backgroundColour = 0xff181826;
    static constexpr juce::uint32 topLineColour = 0xff101018;
    static constexpr juce::uint32 currentButtonColour = 0xff3a8ca8;
    static constexpr juce::uint32 buttonColour = 0xff2a2a3a;
    static constexpr juce::uint32 dropMarkerColour = 0xffffe04a;

    // Drag descriptions of snapshot buttons: this prefix and the index.
    static constexpr const char* dragPrefix = "zq-snapshot:";

    // Context menu item ids.
    enum MenuItem
    {
        renameItem = 1,
        updateItem = 2,
        removeItem = 3,
        moveLeftItem = 4,
        moveRightItem = 5
    };

    // performanceMode may be null: then nothing is locked.
    SnapshotBar (SnapshotManager& snapshotManager, PerformanceMode* performanceMode);
    ~SnapshotBar() override;

    //==============================================================================
    void mouseDown (const juce::MouseEvent& event) override;
    void mouseDrag (const juce::MouseEvent& event) override;
    void mouseUp (const juce::MouseEvent& event) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    bool isInterestedInDragSource (const SourceDetails& details) override;
    void itemDragEnter (const SourceDetails& details) override;
    void itemDragMove (const SourceDetails& details) override;
    void itemDragExit (const SourceDetails& details) override;
    void itemDropped (const SourceDetails& details) override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    //==============================================================================
    // Makes the buttons match the manager's list: count, texts, highlight.
    void rebuildButtons();
    // The snapshot's context menu, shown modally at the mouse.
    void showSnapshotMenu (int index);

    // Read by tests.
    juce::TextButton& getCaptureButton() noexcept { return captureButton; }
    juce::TextButton& getPreviousButton() noexcept { return previousButton; }
    juce::TextButton& getNextButton() noexcept { return nextButton; }
    juce::Viewport& getViewport() noexcept { return viewport; }
    int getNumSnapshotButtons() const noexcept { return snapshotButtons.size(); }
    juce::TextButton* getSnapshotButton (int index) const noexcept { return snapshotButtons[index]; }
    int getDropIndex() const noexcept { return dropIndex; }
    // The x of the drop marker's centre in the bar, or -1 when none is drawn.
    int getDropMarkerX() const;

private:
    void layoutButtons();
    void addSnapshotButton();
    void recallPrevious();
    void recallNext();
    int dropIndexAt (int x) const;
    void setDropIndex (int newIndex);
    juce::Rectangle<int> buttonBoundsInBar (int index) const;
    bool isLive() const;
    void performMenuItem (int index, int itemId);
    void moveFromMenu (int index, int toIndex);
    void askForNewName (int index);

    SnapshotManager& snapshotManager;
    PerformanceMode* performanceMode;
    juce::TextButton captureButton { "+" }, previousButton { "<" }, nextButton { ">" };
    juce::Viewport viewport;
    juce::Component content;
    juce::OwnedArray<juce::TextButton> snapshotButtons;
    juce::Point<int> mouseDownPosition;
    int pressedIndex = -1;
    bool dragStarted = false;
    // In Live Mode a press that slid off its button was told that the order
    // is locked; it is told once per press.
    bool reorderRefused = false;
    int dropIndex = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SnapshotBar)
};
} // namespace zq
