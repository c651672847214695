/*
 * Connects the touch source's reader thread to listeners on the message thread. On the reader
 * thread, fingers go through the recogniser and the resulting records are posted to the message
 * thread. There they are converted from physical to logical pixels and decoded by handleGesture,
 * which keeps state per kind to turn absolute spans, points and encoded angles into relative
 * changes. Each change is posted once more to reach the listeners. Both hops hold only a weak
 * reference, so messages still queued after the handler is destroyed do nothing.
 */
#include "ui/touch/WindowsGestureHandler.h"

#include "ui/touch/TouchGestureRecogniser.h"

namespace zq
{
namespace
{
// Gives the native handle as an integer, or 0 while the component is not on the desktop and so has
// no peer.
unsigned long nativeWindowOf (juce::Component& component)
{
    auto* peer = component.getPeer();
    return peer != nullptr ? (unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle() : 0;
}
} // namespace

WindowsGestureHandler::WindowsGestureHandler (juce::Component& targetComponent)
    : target (&targetComponent),
      recogniser (std::make_unique<TouchGestureRecogniser>())
{
    // Made here, on the message thread: the touch thread only copies it.
    selfForTouchThread = this;
    // selfForTouchThread is assigned before the touch source exists, so the source's thread never
    // sees it unset.
    touchSource = std::make_unique<platform::XInputTouchSource> (nativeWindowOf (targetComponent), *this);
    // Read once; isInert and describeInstallation report this stored value.
    availability = touchSource->getAvailability();
}

WindowsGestureHandler::~WindowsGestureHandler()
{
    // The touch source's thread ends before anything it reaches goes.
    touchSource.reset();
    // Gestures already posted find the handler gone and do nothing.
    masterReference.clear();
}

void WindowsGestureHandler::addListener (Listener* listener)
{
    listeners.add (listener);
}

void WindowsGestureHandler::removeListener (Listener* listener)
{
    listeners.remove (listener);
}

juce::String WindowsGestureHandler::describeInstallation() const
{
    using Availability = platform::XInputTouchSource::Availability;
    const juce::String inert ("WindowsGestureHandler installed inert: ");
    switch (availability)
    {
        case Availability::available:     return "WindowsGestureHandler installed on main window";
        case Availability::noWindow:      return inert + "the main window has no native window";
        case Availability::noDisplay:     return inert + "the X display cannot be opened";
        case Availability::noTouchEvents: return inert + "the X server offers no XInput 2.2 touch events";
        case Availability::noTouchDevice: return inert + "no touch device is attached";
        case Availability::grabRefused:   return inert + "another program holds the touch grab on the main window";
    }
    // Only a value outside the listed cases reaches this bare prefix.
    return inert;
}

std::vector<platform::TouchVerdict> WindowsGestureHandler::touchArrived (const platform::TouchRecord& touch)
{
    // The recogniser is used only from these two overrides, on the reader thread. Verdicts go
    // straight back to the source, while gestures are posted.
    auto out = recogniser->touchArrived (touch);
    postFromScreen (out.gestures);
    return out.verdicts;
}

std::vector<platform::TouchVerdict> WindowsGestureHandler::timePassed (juce::uint32 serverTimeMs)
{
    auto out = recogniser->timePassed (serverTimeMs);
    postFromScreen (out.gestures);
    return out.verdicts;
}

void WindowsGestureHandler::postFromScreen (const std::vector<GestureRecord>& gestures)
{
    // Most touches yield only verdicts, and those post no message.
    if (gestures.empty())
        return;

    // The records are copied into the lambda because it runs later, after this call has returned.
    juce::MessageManager::callAsync ([weakThis = selfForTouchThread, gestures]
    {
        auto* handler = weakThis.get();
        if (handler == nullptr)
            return;
        const auto& displays = juce::Desktop::getInstance().getDisplays();
        for (auto gesture : gestures)
        {
            // The server counts physical pixels; components count logical ones.
            gesture.screenPoint = displays.physicalToLogical (gesture.screenPoint);
            // Decoding runs on the message thread, so DecoderState is touched only there.
            handler->handleGesture (gesture);
        }
    });
}

double WindowsGestureHandler::rotationAngleFromArgument (juce::uint64 argument)
{
    constexpr double pi = 3.14159265;
    // Inverse of rotationArgument: 0 gives -2π, 65535 gives 2π, and 32768 gives about 0.0001 rad.
    // That small offset cancels because only differences between angles reach the listeners.
    return (double) argument * (4.0 * pi / 65535.0) - 2.0 * pi;
}

juce::Point<int> WindowsGestureHandler::toTargetCoordinates (juce::Point<int> screenPoint) const
{
    // target is a SafePointer: once the component is deleted, positions pass through in screen
    // coordinates.
    if (target == nullptr)
        return screenPoint;
    return target->getLocalPoint (nullptr, screenPoint);
}

template <typename Call>
void WindowsGestureHandler::post (Call call)
{
    juce::WeakReference<WindowsGestureHandler> weakThis (this);
    // If the handler is gone when the message runs, nothing happens; otherwise every listener gets
    // the call on the message thread.
    juce::MessageManager::callAsync ([weakThis, call]
    {
        if (auto* handler = weakThis.get())
            handler->listeners.call (call);
    });
}

bool WindowsGestureHandler::handleGesture (const GestureRecord& record)
{
    using Kind = GestureRecord::Kind;
    const auto position = toTargetCoordinates (record.screenPoint);

    switch (record.kind)
    {
        case Kind::zoom:
        {
            const auto argument = record.argument;
            // The first record of a zoom, or any zero span, only sets the base, so a scale needs
            // two nonzero spans. Example: spans 100 then 150 give a scale of 1.5, and 150 becomes
            // the new base.
            if (! record.beginFlag && state.zoomActive && argument != 0 && state.lastZoomArgument != 0)
            {
                const float scale = (float) argument / (float) state.lastZoomArgument;
                state.lastZoomArgument = argument;
                post ([position, scale] (Listener& l) { l.gestureZoom (position, scale); });
            }
            else
            {
                state.lastZoomArgument = argument;
                state.zoomActive = true;
            }
            return true;
        }

        case Kind::pan:
        {
            // A begin record resets the base, so a new gesture's first point never makes a jump.
            // Example: a base of (200, 100) and a new point of (210, 95) give a delta of (10, -5).
            if (record.beginFlag || ! state.panActive)
            {
                state.lastPan = record.screenPoint;
                state.panActive = true;
            }
            else
            {
                const auto delta = record.screenPoint - state.lastPan;
                state.lastPan = record.screenPoint;
                post ([position, delta] (Listener& l) { l.gesturePan (position, delta); });
            }
            return true;
        }

        case Kind::rotate:
        {
            const double angle = rotationAngleFromArgument (record.argument);
            if (record.beginFlag || ! state.rotateActive)
            {
                state.lastRotationAngle = angle;
                state.rotateActive = true;
            }
            else
            {
                // Rotation arguments carry the total turn, so the difference is this step's turn.
                // Example: totals of 0.1 then 0.3 rad give 0.2.
                const float delta = (float) (angle - state.lastRotationAngle);
                state.lastRotationAngle = angle;
                post ([position, delta] (Listener& l) { l.gestureRotate (position, delta); });
            }
            return true;
        }

        case Kind::twoFingerTap:
            // Taps keep no state and are posted at once.
            post ([position] (Listener& l) { l.gestureTwoFingerTap (position); });
            return true;

        case Kind::pressAndTap:
            post ([position] (Listener& l) { l.gesturePressAndTap (position); });
            return true;

        case Kind::begin:
        case Kind::end:
        case Kind::other:
            break;
    }
    return false;
}
} // namespace zq
