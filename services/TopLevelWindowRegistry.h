#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace zq
{
// Owns the program's top-level windows other than the main window that hold
// references into the engine: the settings window, dialogs, panels, plug-in
// editor windows, help. Every such window must be gone before the engine is
// deleted, so their owners hand them over here and the application deletes
// whatever is still open, once each, before it deletes the engine. Message
// thread only.
class TopLevelWindowRegistry
{
public:
    TopLevelWindowRegistry() = default;
    ~TopLevelWindowRegistry();

    // Takes a window over and returns it for the caller's non-owning use.
    template <typename WindowType>
    WindowType* adopt (std::unique_ptr<WindowType> window)
    {
        auto* raw = window.get();
        if (raw != nullptr)
            windows.push_back (std::unique_ptr<juce::Component> (window.release()));
        return raw;
    }

    // Takes a window over and makes it modal (it must be a top-level
    // window); when its modal state ends it is deleted here, and a quit
    // while it is open deletes it with the others.
    template <typename WindowType>
    WindowType* adoptModal (std::unique_ptr<WindowType> window)
    {
        auto* raw = adopt (std::move (window));
        if (raw != nullptr)
            enterModal (*raw);
        return raw;
    }

    // Deletes one window now (its user closed it). False when it is not
    // registered, so nothing is deleted twice.
    bool close (juce::Component* window);

    bool contains (const juce::Component* window) const;
    int size() const noexcept { return (int) windows.size(); }

    // Deletes every registered window, the newest first (a dialog may point
    // at the window that opened it).
    void closeAll();

private:
    void enterModal (juce::Component& window);

    std::vector<std::unique_ptr<juce::Component>> windows;

    JUCE_DECLARE_NON_COPYABLE (TopLevelWindowRegistry)
};
} // namespace zq
