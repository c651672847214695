#pragma once

#include <string>

namespace zq::test
{
// Asks a top-level window on the given X display to close, the way a window
// manager's close button does (a WM_DELETE_WINDOW message). False when the
// display could not be opened or the message not sent.
bool requestWindowClose (const std::string& display, unsigned long windowId);
} // namespace zq::test
