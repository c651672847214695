#include "platform/DisplayLoss.h"

// The framework's X declarations (its window system and the X library it
// loads at run time) are only visible with this switch.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace zq::platform
{
namespace
{
std::function<void()> lossHandler;
std::atomic<bool> lost { false };
std::atomic<bool> handlerInstalled { false };

void tellOfLoss()
{
    if (lost.exchange (true))
        return;
    if (lossHandler)
        lossHandler();
}

// Called by the X library for a broken connection, any connection of the
// process. Its return value is ignored.
int onConnectionBroken (::Display*)
{
    tellOfLoss();
    return 0;
}

// What the X library calls after the handler above, instead of exit(1): the
// call that found the break returns, and requests on that connection do
// nothing from now on.
void stayAlive (::Display*, void*)
{
    tellOfLoss();
}
} // namespace

void DisplayLoss::watch (std::function<void()> onLoss, _XDisplay* connection)
{
    if (connection == nullptr)
        if (auto* windowSystem = juce::XWindowSystem::getInstance())
            connection = windowSystem->getDisplay();

    lossHandler = std::move (onLoss);
    // The framework sets its own handler when its window system starts:
    // this one goes after it.
    XSetIOErrorHandler (onConnectionBroken);
    handlerInstalled = true;
    keepProcessOnLoss (connection);
}

void DisplayLoss::keepProcessOnLoss (_XDisplay* connection)
{
    if (connection != nullptr && handlerInstalled.load())
        XSetIOErrorExitHandler (connection, stayAlive, nullptr);
}
} // namespace zq::platform
