#pragma once

#include "services/NoticeBoard.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// Keeps a start-up panel off the notices on the main window's board: the
// notices put up at start (the memory notice, the session that lost its
// unsaved changes) stand at the foot of the main window, and a panel
// centred over it would hide what they say. The panel is tied to the window
// the user works in, centred over the part of it above the notices and
// shortened to fit there (never below its least height), and placed again
// when the board grows or shrinks while it is up. It goes with the panel.
// Message thread only.
class ClearOfNotices final : private juce::ComponentListener
{
public:
    static void tie (juce::Component& panel, int leastHeight);

    // Where the notices begin on the screen; none (the largest int) while
    // the board shows none.
    static int noticesTop();

private:
    ClearOfNotices (juce::Component& panel, int leastHeight);
    ~ClearOfNotices() override;

    void place();
    void componentMovedOrResized (juce::Component& component, bool moved, bool resized) override;
    void componentBeingDeleted (juce::Component& component) override;

    juce::Component& panel;
    juce::Component::SafePointer<NoticeBoard> board;
    const int naturalHeight;
    const int leastHeight;
    int placedClearOf = 0;

    JUCE_DECLARE_NON_COPYABLE (ClearOfNotices)
};
} // namespace zq
