/*
 * Turns gesture records into listener calls. Zoom, pan and rotate keep state in `state` between
 * records, so each call carries the change since the previous record; the first record of a
 * gesture only sets that baseline. Two-finger tap and press-and-tap pass straight through. Every
 * call is posted to the message thread rather than made at once, and a handler destroyed meanwhile
 * drops it.
 */
#include "app/WindowsGestureHandler.h"

namespace zq
{
WindowsGestureHandler::WindowsGestureHandler (juce::Component& targetComponent)
    : target (&targetComponent)
{
    // The framework delivers no multi-finger gestures on X11, so nothing
    // feeds the decoder here: the handler stays inert.
    inert = true;
}

WindowsGestureHandler::~WindowsGestureHandler()
{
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
    if (inert)
        return "WindowsGestureHandler installed inert: this display reports no touch gestures";
    return "WindowsGestureHandler installed on main window";
}

// Maps the argument range 0 to 65535 linearly onto -2π to 2π; for example, 16384 gives about π -
// 2π, which is -π.
double WindowsGestureHandler::rotationAngleFromArgument (juce::uint64 argument)
{
    constexpr double pi = 3.14159265;
    return (double) argument * (4.0 * pi / 65535.0) - 2.0 * pi;
}

// With no target, the screen point is passed on unchanged.
juce::Point<int> WindowsGestureHandler::toTargetCoordinates (juce::Point<int> screenPoint) const
{
    if (target == nullptr)
        return screenPoint;
    return target->getLocalPoint (nullptr, screenPoint);
}

template <typename Call>
void WindowsGestureHandler::post (Call call)
{
    // The weak reference is checked when the message runs, not when it is posted; the destructor
    // clears it, so late calls find null.
    juce::WeakReference<WindowsGestureHandler> weakThis (this);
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
            // The scale is the ratio to the previous argument, so 200 after 100 gives 2.0. A zero
            // on either side never divides: it becomes the new baseline instead.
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
            // The delta is in screen coordinates, while the position is in the target's: (110,50)
            // after (100,40) gives delta (10,10).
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
                // The delta in radians is not wrapped, so a jump across ±2π shows as a large step.
                const float delta = (float) (angle - state.lastRotationAngle);
                state.lastRotationAngle = angle;
                post ([position, delta] (Listener& l) { l.gestureRotate (position, delta); });
            }
            return true;
        }

        case Kind::twoFingerTap:
            post ([position] (Listener& l) { l.gestureTwoFingerTap (position); });
            return true;

        case Kind::pressAndTap:
            post ([position] (Listener& l) { l.gesturePressAndTap (position); });
            return true;

        // These kinds are not consumed: the method answers false for them.
        case Kind::begin:
        case Kind::end:
        case Kind::other:
            break;
    }
    return false;
}
} // namespace zq
