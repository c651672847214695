/*
 * Opens a second X connection for one window, checks that the server offers XInput 2.2 touch
 * events and has direct-touch devices, and puts a passive touch-begin grab on the window. The
 * constructor builds a Connection, judges its ServerFacts and grabs; it keeps the connection and
 * starts its reader thread only if the grab succeeds. The reader drains the connection, passes
 * touch-screen touches to the Client and sends each verdict back with XIAllowTouchEvents. Touches
 * from other devices are rejected at their begin, so they replay as pointer events. On destruction
 * the reader is joined before the ungrab and the close.
 */
#include "platform/XInputTouchSource.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <poll.h>

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace zq::platform
{
namespace
{
// This is the longest the reader sleeps in poll, so it sees stopping and calls timePassed about
// this often even with no X traffic.
constexpr int pollIntervalMs = 50;

// If the query fails, count stays 0 and devices is null, so the loop and the free are both skipped
// and the set is empty. A device with several direct-touch classes is added only once.
std::set<int> touchScreensOf (Display* display)
{
    std::set<int> screens;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice (display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
    {
        // Master devices copy the classes of the slave used last: count the
        // physical devices only.
        const auto& device = devices[i];
        if (device.use == XIMasterPointer || device.use == XIMasterKeyboard)
            continue;
        for (int c = 0; c < device.num_classes; ++c)
        {
            const auto* touch = reinterpret_cast<const XITouchClassInfo*> (device.classes[c]);
            // The type is tested first, and mode is read only when the record really is a touch
            // class.
            if (touch->type == XITouchClass && touch->mode == XIDirectTouch)
                screens.insert (device.deviceid);
        }
    }
    if (devices != nullptr)
        XIFreeDeviceInfo (devices);
    return screens;
}

bool offersTouchEvents (const XInputTouchSource::ServerFacts& facts) noexcept
{
    // For example, 2.1 fails, while 2.2 and 3.0 pass. Without the extension, the version numbers
    // are never looked at.
    return facts.hasXInput && (facts.majorVersion > 2 || (facts.majorVersion == 2 && facts.minorVersion >= 2));
}

TouchRecord::Phase phaseOf (int eventType)
{
    if (eventType == XI_TouchBegin)
        return TouchRecord::Phase::begin;
    if (eventType == XI_TouchEnd)
        return TouchRecord::Phase::end;
    return TouchRecord::Phase::update;
}
} // namespace

// The order matters: readFacts leaves touchScreens at 0 when it skips the device scan, so a
// missing 2.2 must be reported before a missing device.
XInputTouchSource::Availability XInputTouchSource::judge (const ServerFacts& facts) noexcept
{
    if (! offersTouchEvents (facts))
        return Availability::noTouchEvents;
    if (facts.touchScreens == 0)
        return Availability::noTouchDevice;
    return Availability::available;
}

struct XInputTouchSource::Connection
{
    Connection (Display* d, ::Window w, Client& c) : display (d), window (w), client (c) {}

    // The reader uses display, so it is joined before the ungrab and the close. The ungrab repeats
    // the modifiers used by grab.
    ~Connection()
    {
        stopping = true;
        if (reader.joinable())
            reader.join();
        if (grabbed)
        {
            XIGrabModifiers modifiers { (int) XIAnyModifier, 0 };
            XIUngrabTouchBegin (display, XIAllMasterDevices, window, 1, &modifiers);
        }
        XCloseDisplay (display);
    }

    ServerFacts readFacts()
    {
        ServerFacts facts;
        int firstEvent = 0, firstError = 0;
        facts.hasXInput = XQueryExtension (display, "XInputExtension", &xinputOpcode, &firstEvent, &firstError);
        if (! facts.hasXInput)
            return facts;

        // Announcing 2.2 on this connection only: the framework's own
        // connection keeps the event types it knows.
        int major = 2, minor = 2;
        // If the query fails, the versions stay 0 and judge returns noTouchEvents.
        if (XIQueryVersion (display, &major, &minor) == Success)
        {
            facts.majorVersion = major;
            facts.minorVersion = minor;
        }
        if (offersTouchEvents (facts))
        {
            touchScreens = touchScreensOf (display);
            facts.touchScreens = (int) touchScreens.size();
        }
        return facts;
    }

    bool grab()
    {
        unsigned char bits[XIMaskLen (XI_LASTEVENT)] = {};
        XISetMask (bits, XI_TouchBegin);
        XISetMask (bits, XI_TouchUpdate);
        XISetMask (bits, XI_TouchEnd);
        XIEventMask mask { XIAllMasterDevices, (int) sizeof (bits), bits };
        XIGrabModifiers modifiers { (int) XIAnyModifier, 0 };

        // A conflicting grab comes back as a failed modifier, a refused
        // request as -1.
        const int failed = XIGrabTouchBegin (display, XIAllMasterDevices, window, False, &mask, 1, &modifiers);
        XSync (display, False);
        // Only zero failed modifiers counts as a grab. Both -1 and any positive count fail. The
        // destructor reads grabbed to decide whether to ungrab.
        grabbed = failed == 0;
        return grabbed;
    }

    void start()
    {
        reader = std::thread ([this] { run(); });
    }

    void run()
    {
        pollfd connectionReady { ConnectionNumber (display), POLLIN, 0 };
        while (! stopping)
        {
            // The round trip in readFacts and grab, and any reply read by calls in apply, can
            // leave events in Xlib's queue where poll cannot see them. XPending drains them before
            // each sleep.
            while (XPending (display) > 0)
            {
                XEvent event;
                XNextEvent (display, &event);
                handle (event.xcookie);
            }
            apply (client.timePassed (estimatedServerTime()));
            poll (&connectionReady, 1, pollIntervalMs);
        }
    }

    void handle (XGenericEventCookie& cookie)
    {
        // XFreeEventData is reached only when XGetEventData succeeded.
        if (cookie.type != GenericEvent || cookie.extension != xinputOpcode || ! XGetEventData (display, &cookie))
            return;

        const auto* event = static_cast<const XIDeviceEvent*> (cookie.data);
        if (cookie.evtype == XI_TouchBegin || cookie.evtype == XI_TouchUpdate || cookie.evtype == XI_TouchEnd)
            handleTouch (*event);
        XFreeEventData (display, &cookie);
    }

    void handleTouch (const XIDeviceEvent& event)
    {
        lastServerTime = (juce::uint32) event.time;
        lastEventAt = std::chrono::steady_clock::now();

        const auto touchId = (juce::uint32) event.detail;
        const auto phase = phaseOf (event.evtype);
        // The master device is recorded for every touch, including touch-pad touches, because a
        // verdict needs the device the touch came through.
        if (phase == TouchRecord::Phase::begin)
            deviceOfTouch[touchId] = event.deviceid;

        // A touch pad's touches move the pointer: give them back untouched.
        if (touchScreens.count (event.sourceid) == 0)
        {
            // Only the begin gets a reject verdict. Apply then erases the touch's entry, so later
            // events for that touch change nothing.
            if (phase == TouchRecord::Phase::begin)
                apply ({ TouchVerdict { touchId, false } });
            return;
        }

        const TouchRecord touch { touchId, phase, { (float) event.root_x, (float) event.root_y }, lastServerTime };
        apply (client.touchArrived (touch));
    }

    void apply (const std::vector<TouchVerdict>& verdicts)
    {
        for (const auto& verdict : verdicts)
        {
            // A verdict for an unknown or already-judged touch id is skipped, so a duplicate
            // verdict has no effect.
            const auto device = deviceOfTouch.find (verdict.touchId);
            if (device == deviceOfTouch.end())
                continue;
            XIAllowTouchEvents (display, device->second, verdict.touchId, window,
                                verdict.keep ? XIAcceptTouch : XIRejectTouch);
            deviceOfTouch.erase (device);
        }
        if (! verdicts.empty())
            XFlush (display);
    }

    juce::uint32 estimatedServerTime() const
    {
        // Example: the last touch carried server time 1000 and came 250 ms ago, so the estimate is
        // 1250. The sum wraps like the server's 32-bit milliseconds. Before any touch, it counts
        // from when the Connection was built.
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - lastEventAt);
        return lastServerTime + (juce::uint32) since.count();
    }

    Display* const display;
    const ::Window window;
    Client& client;
    int xinputOpcode = 0;
    bool grabbed = false;
    std::set<int> touchScreens;

    // Reader thread only, once started.
    std::map<juce::uint32, int> deviceOfTouch;   // touch id -> master device it came through
    juce::uint32 lastServerTime = 0;
    std::chrono::steady_clock::time_point lastEventAt = std::chrono::steady_clock::now();

    std::atomic<bool> stopping { false };
    std::thread reader;
};

XInputTouchSource::XInputTouchSource (unsigned long window, Client& client, Need need)
{
    if (window == 0)
    {
        availability = Availability::noWindow;
        return;
    }

    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        availability = Availability::noDisplay;
        return;
    }

    auto opened = std::make_unique<Connection> (display, (::Window) window, client);
    availability = judge (opened->readFacts());
    // touchEventsOnly lifts only noTouchDevice; a server without 2.2 still refuses.
    if (availability == Availability::noTouchDevice && need == Need::touchEventsOnly)
        availability = Availability::available;
    if (availability != Availability::available)
        return;

    // On failure, opened is destroyed at the return. No reader was started and grabbed is false,
    // so its destructor only closes the display.
    if (! opened->grab())
    {
        availability = Availability::grabRefused;
        return;
    }
    connection = std::move (opened);
    connection->start();
}

XInputTouchSource::~XInputTouchSource() = default;
} // namespace zq::platform
