// Kept apart from the other window tests: Xlib's macros (KeyPress, None,
// Bool) clash with the framework's names.

#include "uiharness/UiTest.h"

#include <X11/Xlib.h>

namespace zq
{
namespace
{
class XErrors : public test::UiTest
{
};

TEST_F (XErrors, AnXErrorDoesNotEndTheProcess)
{
    juce::Component window;
    window.setSize (200, 100);
    ASSERT_TRUE (test::showAndFocus (window));

    // The error handler is process-wide: an error on a connection of our own
    // reaches the framework's handler, which carries on. Without it Xlib's
    // default handler would end this process.
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);
    char* name = XGetAtomName (display, (Atom) 0x7ffffff0); // BadAtom
    XSync (display, 0);
    if (name != nullptr)
        XFree (name);
    XCloseDisplay (display);

    test::pumpMessages (50);
    EXPECT_TRUE (window.isShowing());
}
} // namespace
} // namespace zq
