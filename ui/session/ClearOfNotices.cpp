#include "ui/session/ClearOfNotices.h"

#include "services/WindowOwnership.h"

#include <limits>

namespace zq
{
void ClearOfNotices::tie (juce::Component& panel, int leastHeight, int wantedHeight)
{
    auto* keeper = new ClearOfNotices (panel, leastHeight, wantedHeight);
    keeper->place();
}

juce::Array<ClearOfNotices*>& ClearOfNotices::keepers()
{
    static juce::Array<ClearOfNotices*> all;
    return all;
}

ClearOfNotices::ClearOfNotices (juce::Component& p, int least, int wanted)
    : panel (p),
      board (NoticeBoard::current()),
      naturalHeight (p.getHeight()),
      leastHeight (juce::jmin (least, p.getHeight())),
      wantedHeight (juce::jlimit (leastHeight, p.getHeight(), wanted))
{
    keepers().add (this);
    panel.addComponentListener (this);
    if (board != nullptr)
        board->addComponentListener (this);
}

ClearOfNotices::~ClearOfNotices()
{
    keepers().removeFirstMatchingValue (this);
    panel.removeComponentListener (this);
    if (board != nullptr)
    {
        board->removeComponentListener (this);
        leaveRoomForPanels();
    }
}

int ClearOfNotices::roomNeeded() const
{
    const auto frame = WindowOwnership::frameOf (panel);
    const auto edges = frame.isEmpty() ? WindowOwnership::knownFrame() : frame;
    return edges.getTop() + wantedHeight + edges.getBottom() + WindowOwnership::keptClearGap;
}

void ClearOfNotices::leaveRoomForPanels()
{
    int room = 0;
    for (auto* keeper : keepers())
        if (keeper->board == board)
            room = juce::jmax (room, keeper->roomNeeded());
    board->leaveRoomAbove (room);
}

int ClearOfNotices::boardTop() const
{
    if (board == nullptr || ! board->isShowing())
        return std::numeric_limits<int>::max();
    return board->getScreenY();
}

void ClearOfNotices::place()
{
    const juce::ScopedValueSetter<bool> guard (placing, true);
    panel.setSize (panel.getWidth(), naturalHeight);

    WindowOwnership::KeptClear kept;
    kept.leastHeight = leastHeight;
    juce::Component* owner = WindowOwnership::currentOwner();
    if (board != nullptr && board->isShowing())
    {
        // The board makes room first: the window is laid out again at once.
        leaveRoomForPanels();
        owner = board->getTopLevelComponent();
        if (auto* rack = board->getAreaAbove(); rack != nullptr && rack->isShowing())
            kept.aboveScreenY = rack->getScreenY();
    }
    placedClearOf = boardTop();
    kept.fromScreenY = placedClearOf;
    WindowOwnership::tieTo (panel, owner, kept);
}

void ClearOfNotices::componentMovedOrResized (juce::Component& component, bool, bool)
{
    // Only the board's changes: the panel's own are the user's or the
    // window manager's. The panel moves only when the board grows up into
    // it; a notice that goes leaves it where it is, so that it never moves
    // away from under a pointer already on its way to one of its choices.
    if (! placing && board != nullptr && &component == board.getComponent() && boardTop() < placedClearOf)
        place();
}

void ClearOfNotices::componentBeingDeleted (juce::Component& component)
{
    if (&component == &panel)
    {
        delete this;
        return;
    }
    // The window it stands over goes (the program shuts down): the panel
    // goes with it, before the engine its device chooser listens to. The
    // board is half gone (no longer a board to its pointer) and is asked for
    // nothing more.
    component.removeComponentListener (this);
    board = nullptr;
    delete &panel;
}
} // namespace zq
