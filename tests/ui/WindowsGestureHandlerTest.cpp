// The touch gesture decoder on injected gesture records: the five kinds of
// gesture reach the listeners as the logger's five lines, positions relative
// to the target, references reset by the first message of each gesture, and
// nothing arrives once the handler is gone. On X11 the handler is inert.

#include "app/WindowsGestureHandler.h"
#include "app/ZQCorvaneApplication.h"
#include "harness/CapturedLog.h"
#include "uiharness/UiTest.h"

#include <cmath>

namespace zq::test
{
namespace
{
using Record = WindowsGestureHandler::GestureRecord;
using Kind = Record::Kind;

// The encoded argument of a rotation angle in radians.
juce::uint64 rotationArgument (double angle)
{
    constexpr double pi = 3.14159265;
    return (juce::uint64) std::llround ((angle + 2.0 * pi) * 65535.0 / (4.0 * pi));
}

class GestureHandlerTest : public UiTest
{
protected:
    void SetUp() override
    {
        target.setBounds (100, 50, 400, 300);
        handler = std::make_unique<WindowsGestureHandler> (target);
        handler->addListener (&logger);
    }

    void TearDown() override
    {
        if (handler != nullptr)
            handler->removeListener (&logger);
    }

    void send (Kind kind, juce::Point<int> screen, juce::uint64 argument = 0, bool begin = false)
    {
        EXPECT_TRUE (handler->handleGesture ({ kind, begin, screen, argument }));
    }

    std::vector<juce::String> touchLines()
    {
        pumpMessages (50);
        return log.linesStartingWith ("[touch]");
    }

    CapturedLog log;
    juce::Component target;
    ZQCorvaneApplication::GestureLogger logger;
    std::unique_ptr<WindowsGestureHandler> handler;
};

TEST_F (GestureHandlerTest, InjectedGesturesGiveTheFiveLogLines)
{
    // Pinch: no line for the begin message, then the ratio to the previous.
    send (Kind::zoom, { 300, 200 }, 100, true);
    send (Kind::zoom, { 300, 200 }, 150);
    send (Kind::zoom, { 300, 200 }, 120);
    // Pan.
    send (Kind::pan, { 110, 60 }, 0, true);
    send (Kind::pan, { 125, 52 });
    // Rotate by a quarter turn in two steps.
    send (Kind::rotate, { 200, 100 }, rotationArgument (0.0), true);
    send (Kind::rotate, { 200, 100 }, rotationArgument (0.8));
    send (Kind::rotate, { 200, 100 }, rotationArgument (1.5707963));
    send (Kind::twoFingerTap, { 110, 70 });
    send (Kind::pressAndTap, { 499, 349 });

    const std::vector<juce::String> expected {
        "[touch] ZOOM at 200, 150  x1.500",
        "[touch] ZOOM at 200, 150  x0.800",
        "[touch] PAN  at 25, 2  delta 15, -8",
        "[touch] ROT  at 100, 50  rad 0.800",
        "[touch] ROT  at 100, 50  rad 0.771",
        "[touch] TWO-FINGER TAP at 10, 20",
        "[touch] PRESS-AND-TAP at 399, 299",
    };
    EXPECT_EQ (touchLines(), expected) << log.text();
}

TEST_F (GestureHandlerTest, BeginAndEndAndUnknownKindsAreLeftToTheWindow)
{
    EXPECT_FALSE (handler->handleGesture ({ Kind::begin, true, { 1, 1 }, 0 }));
    EXPECT_FALSE (handler->handleGesture ({ Kind::end, false, { 1, 1 }, 0 }));
    EXPECT_FALSE (handler->handleGesture ({ Kind::other, false, { 1, 1 }, 0 }));
    // A zoom to zero distance only becomes the new reference.
    send (Kind::zoom, { 0, 0 }, 100, true);
    send (Kind::zoom, { 0, 0 }, 0);
    send (Kind::zoom, { 0, 0 }, 50);
    EXPECT_TRUE (touchLines().empty()) << log.text();
}

TEST_F (GestureHandlerTest, GesturesPostedBeforeTheHandlerWentAwayAreDropped)
{
    send (Kind::twoFingerTap, { 110, 70 });
    handler->removeListener (&logger);
    handler.reset();
    EXPECT_TRUE (touchLines().empty()) << log.text();
}

TEST_F (GestureHandlerTest, InstalledInertOnThisDisplay)
{
    EXPECT_TRUE (handler->isInert());
    EXPECT_EQ (handler->describeInstallation(),
               "WindowsGestureHandler installed inert: this display reports no touch gestures");
}
} // namespace
} // namespace zq::test
