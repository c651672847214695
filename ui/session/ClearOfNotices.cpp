#include "ui/session/ClearOfNotices.h"

#include "services/WindowOwnership.h"

#include <limits>

namespace zq
{
void ClearOfNotices::tie (juce::Component& panel, int leastHeight)
{
    auto* keeper = new ClearOfNotices (panel, leastHeight);
    keeper->place();
}

int ClearOfNotices::noticesTop()
{
    auto* board = NoticeBoard::current();
    if (board == nullptr || ! board->isShowing() || board->getHeight() <= 0 || board->getNumNotices() == 0)
        return std::numeric_limits<int>::max();
    return board->getScreenY();
}

ClearOfNotices::ClearOfNotices (juce::Component& p, int least)
    : panel (p),
      board (NoticeBoard::current()),
      naturalHeight (p.getHeight()),
      leastHeight (juce::jmin (least, p.getHeight()))
{
    panel.addComponentListener (this);
    if (board != nullptr)
        board->addComponentListener (this);
}

ClearOfNotices::~ClearOfNotices()
{
    panel.removeComponentListener (this);
    if (board != nullptr)
        board->removeComponentListener (this);
}

void ClearOfNotices::place()
{
    placedClearOf = noticesTop();
    panel.setSize (panel.getWidth(), naturalHeight);
    auto* owner = board != nullptr && board->isShowing() ? board->getTopLevelComponent() : WindowOwnership::currentOwner();
    WindowOwnership::tieTo (panel, owner, { placedClearOf, leastHeight });
}

void ClearOfNotices::componentMovedOrResized (juce::Component& component, bool, bool)
{
    // Only the board's changes: the panel's own are the user's or the
    // window manager's. The panel moves only when the board grows up into
    // it; a notice that goes leaves it where it is, so that it never moves
    // away from under a pointer already on its way to one of its choices.
    if (board != nullptr && &component == board.getComponent() && noticesTop() < placedClearOf)
        place();
}

void ClearOfNotices::componentBeingDeleted (juce::Component& component)
{
    if (&component == &panel)
        delete this;
}
} // namespace zq
