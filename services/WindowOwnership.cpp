/*
 * Picks the window a new dialog belongs to, places the dialog centred over it inside a display's
 * user area, and sets the transient-for hint so the window manager keeps it above that owner.
 * tieTo works out the target bounds from the owner's screen bounds, the window's frame (or one
 * seen on another window) and an optional band to keep clear. It hands them to a PlacementWatch, a
 * component listener kept in a static list with at most one per window. The watch lets a
 * FramedPlacement place the window and settle it on each later move, until the placement ends or
 * the window is deleted.
 */
#include "services/WindowOwnership.h"

#include "services/DisplayList.h"
#include "services/FramedPlacement.h"
#include "services/NoticeWindow.h"
#include "platform/TransientWindowHint.h"

namespace zq
{
namespace
{
// Alerts and notices pass: a dialog belongs to a window the user works in.
bool isOwnerCandidate (juce::Component* window)
{
    return window != nullptr && window->isShowing() && dynamic_cast<juce::AlertWindow*> (window) == nullptr
           && ! NoticeWindow::isInsideNotice (window);
}

// Watches a placed window until the window manager has framed it and it
// stands where it was placed, then goes; it goes with the window too.
class PlacementWatch final : private juce::ComponentListener
{
public:
    // Deleting an earlier watch removes it from the list in its destructor, so the loop breaks at
    // once rather than go on over the changed array.
    static void start (juce::Component& window, juce::Rectangle<int> bounds)
    {
        // A window placed anew is held at its new place only.
        for (auto* earlier : watches())
            if (&earlier->window == &window)
            {
                delete earlier;
                break;
            }
        auto* watch = new PlacementWatch (window);
        watch->placement.place (window, bounds);
        // When FramedPlacement reports no placement in progress right after place, there is
        // nothing to wait for, and the watch deletes itself, which also detaches its listener.
        if (! watch->placement.isPlacing())
            delete watch;
    }

private:
    explicit PlacementWatch (juce::Component& w) : window (w)
    {
        // A watch joins the list and listens from construction until its destructor, so each entry
        // in the list is a live listener.
        window.addComponentListener (this);
        watches().add (this);
    }
    ~PlacementWatch() override
    {
        watches().removeFirstMatchingValue (this);
        window.removeComponentListener (this);
    }

    static juce::Array<PlacementWatch*>& watches()
    {
        static juce::Array<PlacementWatch*> all;
        return all;
    }

    void componentMovedOrResized (juce::Component&, bool, bool) override
    {
        // Settling moves the window, which comes back here at once.
        if (settling)
            return;
        settling = true;
        placement.settle (window);
        settling = false;
        // Once settling ends the placement the watch deletes itself inside the listener callback;
        // nothing of it is used after delete this.
        if (! placement.isPlacing())
            delete this;
    }

    // The window's deletion takes its watch with it, so the reference to the window is not used
    // after the window is gone.
    void componentBeingDeleted (juce::Component&) override { delete this; }

    juce::Component& window;
    FramedPlacement placement;
    bool settling = false;
};
} // namespace

juce::Component* WindowOwnership::currentOwner()
{
    // The active window wins; otherwise the first candidate in the framework's list of top-level
    // windows, so an active alert falls through to that list.
    if (auto* active = juce::TopLevelWindow::getActiveTopLevelWindow(); isOwnerCandidate (active))
        return active;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* window = juce::TopLevelWindow::getTopLevelWindow (i); isOwnerCandidate (window))
            return window;
    return nullptr;
}

juce::Component* WindowOwnership::mainWindow()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* window = juce::TopLevelWindow::getTopLevelWindow (i); window != nullptr && window->getComponentID() == mainWindowId)
            return window;
    return nullptr;
}

bool WindowOwnership::tieTo (juce::Component& window, juce::Component* owner)
{
    return tieTo (window, owner, {});
}

bool WindowOwnership::tieTo (juce::Component& window, juce::Component* owner, KeptClear kept)
{
    // Any component of the owner will do: its top-level window is used. A window never owns
    // itself, which would centre it on itself and make it transient for itself.
    auto* ownerWindow = owner != nullptr ? owner->getTopLevelComponent() : nullptr;
    if (ownerWindow == &window)
        ownerWindow = nullptr;

    // An owner that is not showing gives nothing to centre over, so the primary display's user
    // area is used.
    auto ownerBounds = ownerWindow != nullptr && ownerWindow->isShowing()
                           ? ownerWindow->getScreenBounds()
                           : DisplayList::primary().userArea;
    const auto frame = frameOf (window);
    // The window's own frame is taken off the user area so the framed window fits; before framing
    // that frame is empty and area is the whole user area.
    auto area = frame.subtractedFrom (userAreaFor (ownerBounds));
    // The frame around the window too, once the manager has put one around
    // it (or around the program's other windows).
    const auto edges = frame.isEmpty() ? knownFrame() : frame;
    // Example: owner from y 100 to 900, aboveScreenY 160, top edge 30: the owner span starts at
    // 160, and the window's top may go no higher than 190.
    if (kept.aboveScreenY > ownerBounds.getY())
    {
        ownerBounds.setTop (std::min (kept.aboveScreenY, ownerBounds.getBottom()));
        area.setTop (std::max (area.getY(), std::min (kept.aboveScreenY + edges.getTop(), area.getBottom())));
    }
    if (kept.fromScreenY < area.getBottom())
    {
        // Example: fromScreenY 800, bottom edge 8, gap 4 give clearBottom 788; the owner span and
        // area end there, though area keeps at least leastHeight.
        const int clearBottom = kept.fromScreenY - edges.getBottom() - keptClearGap;
        if (clearBottom > ownerBounds.getY())
            ownerBounds.setBottom (std::min (ownerBounds.getBottom(), clearBottom));
        // The shortened owner span may centre on another display, so area's top follows that
        // display's user area plus the top edge.
        area.setTop (std::max (area.getY(), userAreaFor (ownerBounds).getY() + edges.getTop()));
        area.setBottom (std::max (area.getY() + kept.leastHeight, std::min (area.getBottom(), clearBottom)));
    }
    // The target keeps the window's current size; the watch places it now and again once the
    // manager has framed it.
    PlacementWatch::start (window, centredOver (window.getBounds(), ownerBounds, area));

    // Placed but with no owner, the window gets no transient hint.
    if (ownerWindow == nullptr)
        return false;
    return platform::TransientWindowHint::set (nativeWindowOf (window), nativeWindowOf (*ownerWindow));
}

juce::Rectangle<int> WindowOwnership::centredOver (juce::Rectangle<int> bounds, juce::Rectangle<int> ownerBounds,
                                               juce::Rectangle<int> area)
{
    // Centring comes first; constrainedWithin then shrinks a rectangle larger than area and moves
    // it inside, so an owner near a display edge pulls the window inward.
    return bounds.withCentre (ownerBounds.getCentre()).constrainedWithin (area);
}

juce::Rectangle<int> WindowOwnership::userAreaFor (juce::Rectangle<int> bounds)
{
    const auto displays = DisplayList::all();
    // With no displays known, the bounds themselves stand in for a user area.
    if (displays.isEmpty())
        return bounds;

    const auto centre = bounds.getCentre();
    auto best = displays.getReference (0);
    int bestDistance = std::numeric_limits<int>::max();
    for (const auto& display : displays)
    {
        if (display.totalArea.contains (centre))
            return display.userArea;
        const int distance = (int) display.totalArea.getCentre().getDistanceFrom (centre);
        // Strictly smaller distances only, so on a tie the earlier display is kept; the first
        // display seeds best.
        if (distance < bestDistance)
        {
            bestDistance = distance;
            best = display;
        }
    }
    return best.userArea;
}

juce::Rectangle<int> WindowOwnership::keptOnScreen (juce::Rectangle<int> bounds, juce::BorderSize<int> frame)
{
    return bounds.constrainedWithin (frame.subtractedFrom (userAreaFor (bounds)));
}

unsigned long WindowOwnership::nativeWindowOf (const juce::Component& window)
{
    if (auto* peer = window.getPeer())
        return (unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle();
    return 0;
}

juce::BorderSize<int> WindowOwnership::frameOf (const juce::Component& window)
{
    if (auto* peer = window.getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent())
            return *frame;
    return {};
}

juce::BorderSize<int> WindowOwnership::knownFrame()
{
    // The first showing top-level window with a non-empty frame gives the frame; windows not yet
    // framed are passed over.
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* window = juce::TopLevelWindow::getTopLevelWindow (i); window != nullptr && window->isShowing())
            if (const auto frame = frameOf (*window); ! frame.isEmpty())
                return frame;
    return {};
}
} // namespace zq
