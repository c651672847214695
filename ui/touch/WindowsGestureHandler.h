#pragma once

#include "platform/XInputTouchSource.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace zq
{
class TouchGestureRecogniser;

// Turns multi-finger gestures on the main window (pinch, pan, rotate,
// two-finger tap, press-and-tap) into listener calls with positions in the
// target component's coordinates, delivered asynchronously on the message
// thread.
//
// The decoding works on gesture records, whatever produced them. On X11
// they come from the touch screen's fingers, read by a touch source and
// turned into records by a recogniser on the source's thread; where the X
// server has no touch events or no touch screen, the handler is inert.
class WindowsGestureHandler : public platform::XInputTouchSource::Client
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void gesturePan (juce::Point<int> position, juce::Point<int> delta) = 0;
        virtual void gestureZoom (juce::Point<int> position, float scale) = 0;
        virtual void gestureRotate (juce::Point<int> position, float angleDelta) = 0; // radians
        virtual void gestureTwoFingerTap (juce::Point<int> position) = 0;
        virtual void gesturePressAndTap (juce::Point<int> position) = 0;
    };

    // One gesture message as the system reports it.
    struct GestureRecord
    {
        enum class Kind { begin, end, zoom, pan, rotate, twoFingerTap, pressAndTap, other };

        Kind kind = Kind::other;
        bool beginFlag = false;          // the first message of a gesture
        juce::Point<int> screenPoint;    // the gesture location, screen pixels
        juce::uint64 argument = 0;       // finger distance (zoom) or encoded angle (rotate)
    };

    explicit WindowsGestureHandler (juce::Component& target);
    ~WindowsGestureHandler() override;

    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    // Decodes one record; returns false for the kinds it leaves to the
    // window (begin, end and unknown ones).
    bool handleGesture (const GestureRecord& record);

    // Whether a gesture source feeds the handler on this system.
    bool isInert() const noexcept { return availability != platform::XInputTouchSource::Availability::available; }

    // What the start-up log says about the installation.
    juce::String describeInstallation() const;

    // The rotation angle an argument encodes, in radians.
    static double rotationAngleFromArgument (juce::uint64 argument);

    // The touch source's side, on its reader thread: fingers become gesture
    // records posted to the message thread, and verdicts on the fingers.
    std::vector<platform::TouchVerdict> touchArrived (const platform::TouchRecord& touch) override;
    std::vector<platform::TouchVerdict> timePassed (juce::uint32 serverTimeMs) override;

private:
    struct DecoderState
    {
        juce::Point<int> lastPan;
        juce::uint64 lastZoomArgument = 0;
        double lastRotationAngle = 0.0;
        bool panActive = false, zoomActive = false, rotateActive = false;
    };

    juce::Point<int> toTargetCoordinates (juce::Point<int> screenPoint) const;
    template <typename Call>
    void post (Call call);
    void postFromScreen (const std::vector<GestureRecord>& gestures);

    juce::Component::SafePointer<juce::Component> target;
    juce::ListenerList<Listener> listeners;
    DecoderState state;
    std::unique_ptr<TouchGestureRecogniser> recogniser;
    juce::WeakReference<WindowsGestureHandler> selfForTouchThread;
    platform::XInputTouchSource::Availability availability = platform::XInputTouchSource::Availability::noWindow;
    std::unique_ptr<platform::XInputTouchSource> touchSource; // last: its thread calls the members above

    JUCE_DECLARE_WEAK_REFERENCEABLE (WindowsGestureHandler)
    JUCE_DECLARE_NON_COPYABLE (WindowsGestureHandler)
};
} // namespace zq
