#pragma once

#include "services/FramedPlacement.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// A notice the program puts up by itself (audio dropouts, a block size out
// of range, a set-up held back in Live Mode) while there is no main window
// to hold it on its NoticeBoard: an alert's icon, title and words with one
// "OK", in a window of its own. It is not modal, it never takes the keyboard
// from the window the user works in, and OK or a close request only closes
// it. It opens at the top right of the screen (of a main window, should one
// show meanwhile), under the notices already open; it can be dragged aside.
// It stays above the program's other windows: it is always on top, and it
// rises again, without the focus, whenever another of them takes the focus
// or a click. Message thread only.
class NoticeWindow final : public juce::TopLevelWindow,
                           private juce::FocusChangeListener
{
public:
    // Narrow enough to stand beside the welcome panel, which opens in the
    // middle of the main window, at the main window's least width.
    static constexpr int width = 360;
    static constexpr int margin = 8;
    // Below the main window's toolbar, so that its switches stay in view.
    static constexpr int topOffset = 56;
    static constexpr int gap = 8;

    // Opens a notice; it deletes itself when closed. The texts arrive
    // translated. Returned for the caller's non-owning use.
    static NoticeWindow* open (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message);

    // The notices on screen, oldest first.
    static juce::Array<NoticeWindow*> getOpenNotices();

    // Whether component lies inside a notice, in a window of its own or on
    // the main window's board: a modal panel lets clicks reach notices
    // rather than take them for a click elsewhere.
    static bool isInsideNotice (const juce::Component* component);

    // Closes every notice (the program quits; a test ends).
    static void closeAll();

    ~NoticeWindow() override;

    // What OK and a close request do: the notice goes.
    void close();

    // While the window manager may still move it to where it opens.
    bool isBeingPlaced() const { return placement.isPlacing(); }

    const juce::MessageBoxIconType icon;
    const juce::String message;
    juce::TextButton okButton;

    // The words as the notice lays them out on lines textWidth wide; a word
    // too wide for a line (a file's path) is broken, never cut off.
    juce::TextLayout layoutMessage (float textWidth) const;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent& event) override;
    void mouseDrag (const juce::MouseEvent& event) override;
    void moved() override;
    void userTriedToCloseWindow() override;
    int getDesktopWindowStyleFlags() const override;

private:
    NoticeWindow (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message);

    // Not on the keyboard's way: the framework would bring a shown window
    // to the front with the focus.
    void visibilityChanged() override {}
    void globalFocusChanged (juce::Component* focused) override;
    void riseAboveOthers();

    int heightForWidth (int windowWidth) const;
    juce::Rectangle<int> placeUnderOthers() const;

    // Clicks anywhere in the program, seen through the desktop: a click may
    // have raised the window it landed in.
    void mouseDownAnywhere (const juce::MouseEvent& event);
    struct ClickWatch final : juce::MouseListener
    {
        explicit ClickWatch (NoticeWindow& n) : notice (n) {}
        void mouseDown (const juce::MouseEvent& event) override { notice.mouseDownAnywhere (event); }
        NoticeWindow& notice;
    };
    ClickWatch clickWatch { *this };

    juce::ComponentDragger dragger;
    FramedPlacement placement;
    bool settling = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NoticeWindow)
};
} // namespace zq
