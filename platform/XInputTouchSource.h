#pragma once

#include "platform/TouchRecord.h"

#include <memory>
#include <vector>

namespace zq::platform
{
// The touches that begin on one window, read from the X server's touch
// events (XInput 2.2) on a connection and a thread of its own.
//
// Selecting touch events on the framework's own window would end the
// server's pointer emulation that every tap on a button relies on. Instead
// the source holds a passive touch grab on the window: the server offers
// each new touch to it first and waits for a verdict. A touch it gives back
// is replayed to the window as ordinary pointer events; a touch it keeps is
// its own. The client decides.
class XInputTouchSource
{
public:
    enum class Availability
    {
        available,
        noWindow,       // no native window to grab on
        noDisplay,      // the X display cannot be opened
        noTouchEvents,  // the server lacks XInput 2.2
        noTouchDevice,  // no touch screen is attached
        grabRefused     // another client holds the touch grab on the window
    };

    // What the server offers, as far as touch goes.
    struct ServerFacts
    {
        bool hasXInput = false;
        int majorVersion = 0;
        int minorVersion = 0;
        int touchScreens = 0;   // slave devices with direct touch
    };

    static Availability judge (const ServerFacts& facts) noexcept;

    // Receives the touches on the source's reader thread. Every touch it is
    // given needs exactly one verdict, at the latest after its end.
    class Client
    {
    public:
        virtual ~Client() = default;
        virtual std::vector<TouchVerdict> touchArrived (const TouchRecord& touch) = 0;
        // Called now and then while no event arrives, with the server's
        // time as well as it can be told, for verdicts that wait on time.
        virtual std::vector<TouchVerdict> timePassed (juce::uint32 serverTimeMs) = 0;
    };

    // Grabs the touches that begin in window (an X window id, 0 for none)
    // when the server offers touch events and a touch screen is attached;
    // otherwise holds nothing and says why. Message thread. Tests on a
    // server without a touch screen can ask for the grab anyway.
    enum class Need { touchScreen, touchEventsOnly };
    XInputTouchSource (unsigned long window, Client& client, Need need = Need::touchScreen);
    ~XInputTouchSource();

    Availability getAvailability() const noexcept { return availability; }

    XInputTouchSource (const XInputTouchSource&) = delete;
    XInputTouchSource& operator= (const XInputTouchSource&) = delete;

private:
    struct Connection;

    std::unique_ptr<Connection> connection;
    Availability availability = Availability::noWindow;
};
} // namespace zq::platform
