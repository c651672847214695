#pragma once

#include "services/NoticeBoard.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// Keeps a start-up panel over the rack of the main window the user works in,
// between the toolbar and the notice board, covering neither: the toolbar's
// controls (Bypass All, Mute All) stay in view and the notices put up at
// start (the memory notice, the session that lost its unsaved changes) stay
// readable. The panel is centred over that part of the window and shortened
// to fit there, never below its least height; while it is up the board
// leaves the rack room for its wanted height (the least it shows all its
// main choices at) where it can, down to one row that scrolls, the newest
// notice shown from its title down. It is placed again when the board grows
// into it while it is up, and the board gets its room back when the panel
// goes. The panel goes with the window (it watches the audio device, which
// the program takes down after the window). Message thread only.
class ClearOfNotices final : private juce::ComponentListener
{
public:
    static void tie (juce::Component& panel, int leastHeight, int wantedHeight);

private:
    ClearOfNotices (juce::Component& panel, int leastHeight, int wantedHeight);
    ~ClearOfNotices() override;

    void place();
    // The height the panel wants above the board: its wanted height in its
    // frame, and the gap above the notices.
    int roomNeeded() const;
    // Asks the board for the room the panels up now need (none once the last
    // has gone).
    void leaveRoomForPanels();
    // Where the board begins on the screen, notices or not (the snapshot bar
    // lies below it); none while it is not showing.
    int boardTop() const;
    void componentMovedOrResized (juce::Component& component, bool moved, bool resized) override;
    void componentBeingDeleted (juce::Component& component) override;

    static juce::Array<ClearOfNotices*>& keepers();

    juce::Component& panel;
    juce::Component::SafePointer<NoticeBoard> board;
    const int naturalHeight;
    const int leastHeight;
    const int wantedHeight;
    int placedClearOf = 0;
    bool placing = false;

    JUCE_DECLARE_NON_COPYABLE (ClearOfNotices)
};
} // namespace zq
