// The touch gesture decoder on injected gesture records: the five kinds of
// gesture reach the listeners as the logger's five lines, positions relative
// to the target, references reset by the first message of each gesture, and
// nothing arrives once the handler is gone. Fingers on the screen reach the
// same lines; where the screen cannot feed it, the handler is inert.

#include "ui/touch/WindowsGestureHandler.h"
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

TEST_F (GestureHandlerTest, FingersOnTheScreenReachTheLogAsGestures)
{
    using platform::TouchRecord;
    using Phase = TouchRecord::Phase;
    juce::uint32 clock = 0;
    const auto finger = [&] (juce::uint32 id, Phase phase, float x, float y) {
        clock += 20;
        return handler->touchArrived ({ id, phase, { x, y }, clock });
    };

    // A pinch from 100 to 150 pixels apart; both fingers are kept.
    finger (1, Phase::begin, 200, 150);
    EXPECT_EQ (finger (2, Phase::begin, 300, 150),
               (std::vector<platform::TouchVerdict> { { 1, true }, { 2, true } }));
    finger (2, Phase::update, 350, 150);
    finger (2, Phase::end, 350, 150);
    finger (1, Phase::end, 200, 150);

    // Both fingers turn a quarter round (300, 250), counter-clockwise.
    const auto around = [] (double degrees) {
        const double radians = degrees * 3.14159265 / 180.0;
        return juce::Point<float> ((float) (300.0 + 40.0 * std::cos (radians)), (float) (250.0 - 40.0 * std::sin (radians)));
    };
    finger (3, Phase::begin, around (180).x, around (180).y);
    finger (4, Phase::begin, around (0).x, around (0).y);
    for (int degrees = 10; degrees <= 90; degrees += 10)
    {
        finger (4, Phase::update, around (degrees).x, around (degrees).y);
        finger (3, Phase::update, around (180 + degrees).x, around (180 + degrees).y);
    }
    finger (3, Phase::end, around (270).x, around (270).y);
    finger (4, Phase::end, around (90).x, around (90).y);

    // Two fingers tapping at once.
    finger (5, Phase::begin, 110, 70);
    finger (6, Phase::begin, 130, 70);
    finger (5, Phase::end, 110, 70);
    finger (6, Phase::end, 130, 70);

    const auto lines = touchLines();
    ASSERT_GE (lines.size(), 3u) << log.text();
    EXPECT_EQ (lines.front(), "[touch] ZOOM at 175, 100  x1.500") << log.text();
    EXPECT_EQ (lines.back(), "[touch] TWO-FINGER TAP at 20, 20") << log.text();

    float turned = 0.0f;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    {
        ASSERT_TRUE (lines[i].startsWith ("[touch] ROT  at ")) << log.text();
        turned += lines[i].fromLastOccurrenceOf ("rad ", false, false).getFloatValue();
    }
    EXPECT_NEAR (turned, 1.571f, 0.005f) << log.text();
}

TEST_F (GestureHandlerTest, InertWhereTheScreenCannotFeedIt)
{
    // No native window to grab touches on.
    EXPECT_TRUE (handler->isInert());
    EXPECT_EQ (handler->describeInstallation(),
               "WindowsGestureHandler installed inert: the main window has no native window");

    // This X server has touch events but no touch screen.
    juce::Component window;
    window.setBounds (0, 0, 300, 200);
    ASSERT_TRUE (showAndFocus (window));
    WindowsGestureHandler onWindow (window);
    EXPECT_TRUE (onWindow.isInert());
    EXPECT_EQ (onWindow.describeInstallation(), "WindowsGestureHandler installed inert: no touch device is attached");
}
} // namespace
} // namespace zq::test
