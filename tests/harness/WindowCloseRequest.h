#pragma once

#include <memory>
#include <string>

namespace zq::test
{
// Stands in for a window manager's presence on a bare X display: it names the
// window-manager protocol atoms and holds its connection open, so they stay
// (a display resets its atoms when its last client leaves). JUCE offers the
// close protocol on a window only when those atoms exist as it starts, so
// the program must start after this exists.
class WindowManagerAtoms
{
public:
    explicit WindowManagerAtoms (const std::string& display);
    ~WindowManagerAtoms();

    bool isHeld() const { return connection != nullptr; }

private:
    void* connection = nullptr;
};

// Asks a top-level window on the given X display to close, the way a window
// manager's close button does (a WM_DELETE_WINDOW message). A bare Xvfb has
// no window manager, so nothing else can send it. False when the display
// could not be opened or the message not sent.
bool requestWindowClose (const std::string& display, unsigned long windowId);
} // namespace zq::test
