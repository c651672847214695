/*
 * Keeps owned top-level windows in a vector of unique pointers that adopt appends to and that
 * close, the modal callback and closeAll empty. Each removal first moves the pointer out of the
 * vector and erases its slot, and only then deletes the window, so a destructor that calls
 * contains or close sees a list without it. enterModal ties the window to the current owner before
 * it goes modal.
 */
#include "services/TopLevelWindowRegistry.h"

#include "services/WindowOwnership.h"

#include <algorithm>

namespace zq
{
TopLevelWindowRegistry::~TopLevelWindowRegistry()
{
    // closeAll, rather than the vector's own destruction, gives the newest-first order and the
    // take-out-then-delete step.
    closeAll();
}

bool TopLevelWindowRegistry::close (juce::Component* window)
{
    const auto found = std::find_if (windows.begin(), windows.end(),
                                     [window] (const auto& owned) { return owned.get() == window; });
    if (window == nullptr || found == windows.end())
        return false;

    // Out of the list before it is deleted: its destructor may ask the
    // registry about other windows.
    auto owned = std::move (*found);
    windows.erase (found);
    owned.reset();
    return true;
}

void TopLevelWindowRegistry::enterModal (juce::Component& window)
{
    // Tied before it shows, to the window it was opened from.
    WindowOwnership::tieTo (window, WindowOwnership::currentOwner());
    juce::Component::SafePointer<juce::Component> safeWindow (&window);
    // The SafePointer turns null if the window was deleted before its modal state ended, for
    // instance by closeAll, so the callback then closes nothing.
    window.enterModalState (true, juce::ModalCallbackFunction::create ([this, safeWindow] (int) {
                                if (safeWindow != nullptr)
                                    close (safeWindow.getComponent());
                            }),
                            false);
}

bool TopLevelWindowRegistry::contains (const juce::Component* window) const
{
    return window != nullptr
           && std::any_of (windows.begin(), windows.end(), [window] (const auto& owned) { return owned.get() == window; });
}

void TopLevelWindowRegistry::closeAll()
{
    while (! windows.empty())
    {
        auto newest = std::move (windows.back());
        windows.pop_back();
        newest.reset();
    }
}
} // namespace zq
