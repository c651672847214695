// Fingers on a touch screen becoming gesture records and verdicts: which
// sequences make a zoom, a pan, a rotation, a two-finger tap or a
// press-and-tap, and which fingers the program keeps or gives back to the
// window. Every finger gets exactly one verdict, at the latest when it lifts.

#include "ui/touch/TouchGestureRecogniser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace zq
{
namespace
{
using Phase = platform::TouchRecord::Phase;
using Kind = WindowsGestureHandler::GestureRecord::Kind;

// One step of a sequence: a finger's event, or time passing with no event.
struct Step
{
    // When true, the step stands for time passing: run calls timePassed with touch.timeMs and
    // reads no other field of the record.
    bool quiet = false;
    platform::TouchRecord touch;
};

// Aggregate initialisation fills the record in field order: touch id, phase, position, time in
// milliseconds.
Step down (juce::uint32 id, float x, float y, juce::uint32 t) { return { false, { id, Phase::begin, { x, y }, t } }; }
Step move (juce::uint32 id, float x, float y, juce::uint32 t) { return { false, { id, Phase::update, { x, y }, t } }; }
Step up (juce::uint32 id, float x, float y, juce::uint32 t) { return { false, { id, Phase::end, { x, y }, t } }; }
// Only t reaches the recogniser, because run tests quiet before it reads the phase or id of a
// step.
Step quiet (juce::uint32 t) { return { true, { 0, Phase::update, {}, t } }; }

// Turns a gesture record into the text the cases compare against, so a failing case prints
// readable gestures.
std::string describe (const WindowsGestureHandler::GestureRecord& g)
{
    const auto at = " at " + std::to_string (g.screenPoint.x) + "," + std::to_string (g.screenPoint.y);
    const std::string begin = g.beginFlag ? " begin" : "";
    switch (g.kind)
    {
        // The zoom argument is printed as it comes. In the pinch case the first span is 100
        // because the fingers start at x 100 and x 200.
        case Kind::zoom: return "zoom" + begin + at + " span " + std::to_string (g.argument);
        case Kind::pan: return "pan" + begin + at;
        // The argument is turned into an angle and printed with two decimals, so a quarter turn in
        // radians reads 1.57.
        case Kind::rotate:
            return "rotate" + begin + at + " turn "
                   + juce::String (WindowsGestureHandler::rotationAngleFromArgument (g.argument), 2).toStdString();
        case Kind::twoFingerTap: return "two-finger tap" + at;
        case Kind::pressAndTap: return "press-and-tap" + at;
        // Any other kind yields text that no case expects, so the comparison fails.
        default: return "unexpected record";
    }
}

struct Run
{
    std::vector<std::string> gestures;
    std::vector<std::string> verdicts;   // "<touch> kept|back at <step, from 1>"
    // Stays empty while every finger's verdict count keeps the rule in the file's opening comment.
    std::string faults;                  // broken promises about verdicts
};

// Feeds the steps in order to one fresh recogniser, records every gesture and verdict as text, and
// checks the verdict counts after each step.
Run run (const std::vector<Step>& steps)
{
    TouchGestureRecogniser recogniser;
    Run result;
    // Keyed by touch id and reset to zero at each begin, so a reused id starts counting again.
    std::map<juce::uint32, int> verdictCount;
    std::map<juce::uint32, bool> lifted;

    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        const auto& step = steps[i];
        // The reset comes before the event is delivered, so a verdict given in the down step's own
        // output is counted.
        if (! step.quiet && step.touch.phase == Phase::begin)
            verdictCount[step.touch.touchId] = 0;

        const auto out = step.quiet ? recogniser.timePassed (step.touch.timeMs)
                                    : recogniser.touchArrived (step.touch);
        for (const auto& g : out.gestures)
            result.gestures.push_back (describe (g));
        for (const auto& v : out.verdicts)
        {
            // Steps are numbered from 1, so "1 back at 2" means the verdict came out of the second
            // step.
            result.verdicts.push_back (std::to_string (v.touchId) + (v.keep ? " kept" : " back") + " at " + std::to_string (i + 1));
            ++verdictCount[v.touchId];
        }

        // A finger is marked lifted only after its end is delivered, so a verdict given in that
        // same output still counts before the check.
        if (! step.quiet && step.touch.phase == Phase::end)
            lifted[step.touch.touchId] = true;
        // Runs after every step over every finger seen so far. A lifted finger must hold exactly
        // one verdict, so a verdict that comes after the lift is caught too. The fault is added
        // again at each later step.
        for (const auto& [id, count] : verdictCount)
            if (lifted[id] && count != 1)
                result.faults += "touch " + std::to_string (id) + " lifted with " + std::to_string (count) + " verdicts at step "
                                 + std::to_string (i + 1) + "; ";
    }
    // Fingers still down at the end may have no verdict, but never more than one.
    for (const auto& [id, count] : verdictCount)
        if (count > 1)
            result.faults += "touch " + std::to_string (id) + " has " + std::to_string (count) + " verdicts; ";
    return result;
}

using Strings = std::vector<std::string>;

TEST (TouchGestureRecogniser, FingerSequencesMakeTheirGestures)
{
    // Arithmetic on juce::uint32 wraps, so late + 48 is 32. The two downs must still count as 48
    // ms apart.
    const juce::uint32 late = 0xfffffff0u; // just before the server's clock wraps

    const struct
    {
        const char* what;
        std::vector<Step> steps;
        Strings gestures;
    } cases[] = {
        { "pinch apart: a zoom from where the pair started",
          { down (1, 100, 100, 0), down (2, 200, 100, 20), move (2, 230, 100, 40), move (1, 70, 100, 60),
            up (2, 230, 100, 80), up (1, 70, 100, 90) },
          { "zoom begin at 150,100 span 100", "zoom at 165,100 span 130", "zoom at 150,100 span 160" } },
        { "two fingers sliding down together: a pan once past the slop",
          { down (1, 100, 100, 0), down (2, 200, 100, 30), move (1, 100, 110, 40), move (2, 200, 110, 50),
            move (1, 100, 120, 60), move (2, 200, 120, 70), up (1, 100, 120, 80), up (2, 200, 120, 90) },
          { "pan begin at 150,100", "pan at 150,115", "pan at 150,120" } },
        { "two fingers put down together, wobbling within the slop: a two-finger tap between them",
          { down (1, 100, 100, 0), down (2, 160, 100, 60), move (1, 104, 102, 100), up (1, 104, 102, 200),
            up (2, 160, 100, 210) },
          { "two-finger tap at 132,101" } },
        { "a two-finger tap across the clock's wrap",
          { down (1, 100, 100, late), down (2, 160, 100, late + 48), up (1, 100, 100, late + 150),
            up (2, 160, 100, late + 160) },
          { "two-finger tap at 130,100" } },
        { "a second finger that comes later and taps: press-and-tap at the first",
          { down (1, 100, 100, 0), down (2, 180, 120, 400), up (2, 180, 120, 550), up (1, 100, 100, 900) },
          { "press-and-tap at 100,100" } },
        { "the pressing finger lifting first makes nothing",
          { down (1, 100, 100, 0), down (2, 180, 120, 400), up (1, 100, 100, 500), up (2, 180, 120, 600) },
          {} },
        { "two fingers held too long make no tap",
          { down (1, 100, 100, 0), down (2, 160, 100, 50), up (1, 100, 100, 600), up (2, 160, 100, 610) },
          {} },
        { "a third finger is ignored and the pinch goes on",
          { down (1, 100, 100, 0), down (2, 200, 100, 20), down (3, 150, 300, 30), move (3, 150, 350, 35),
            move (2, 230, 100, 40), up (3, 150, 350, 50), up (2, 230, 100, 60), up (1, 100, 100, 70) },
          { "zoom begin at 150,100 span 100", "zoom at 165,100 span 130" } },
        { "the finger left after a pinch moves nothing",
          { down (1, 100, 100, 0), down (2, 200, 100, 20), move (2, 230, 100, 40), up (2, 230, 100, 60),
            move (1, 300, 300, 70), up (1, 300, 300, 80) },
          { "zoom begin at 150,100 span 100", "zoom at 165,100 span 130" } },
        { "a lone tap and a lone drag are the window's",
          { down (1, 100, 100, 0), up (1, 100, 100, 80), down (2, 100, 100, 200), move (2, 160, 100, 220),
            up (2, 160, 100, 240) },
          {} },
    };

    // Each case must produce exactly the listed gestures in order. For example, the pinch gives
    // midpoint 150 and span 100, then 165 and 130 after finger 2 reaches 230, then 150 and 160
    // after finger 1 reaches 70.
    for (const auto& c : cases)
    {
        const auto result = run (c.steps);
        EXPECT_EQ (result.gestures, c.gestures) << c.what;
        EXPECT_EQ (result.faults, "") << c.what;
    }
}

TEST (TouchGestureRecogniser, AQuarterTurnIsOneRotationAddingUpToAQuarter)
{
    // Both fingers circle the point (200, 200) at 50 pixels, one after the
    // other in steps of 9 degrees, counter-clockwise as the user sees it.
    // The line from the first finger to the second starts just short of
    // pointing left, so its angle passes the half turn on the way.
    const auto at = [] (double degrees) {
        // y is subtracted because screen y grows downward, so rising degrees turn
        // counter-clockwise on screen.
        const double radians = degrees * 3.14159265 / 180.0;
        return juce::Point<float> ((float) (200.0 + 50.0 * std::cos (radians)), (float) (200.0 - 50.0 * std::sin (radians)));
    };
    // The fingers start at 350 and 170 degrees, opposite each other, so their midpoint stays at
    // (200, 200).
    std::vector<Step> steps { down (1, at (350).x, at (350).y, 0), down (2, at (170).x, at (170).y, 10) };
    // Ten rounds of 9 degrees carry each finger 90 degrees. In each round finger 2 moves first and
    // finger 1 follows 10 ms later.
    for (int k = 1; k <= 10; ++k)
    {
        steps.push_back (move (2, at (170 + 9 * k).x, at (170 + 9 * k).y, (juce::uint32) (10 + 20 * k)));
        steps.push_back (move (1, at (350 + 9 * k).x, at (350 + 9 * k).y, (juce::uint32) (20 + 20 * k)));
    }
    // 350 + 90 wraps to 80 and 170 + 90 is 260, so the lifts happen where the last moves ended.
    steps.push_back (up (1, at (80).x, at (80).y, 300));
    steps.push_back (up (2, at (260).x, at (260).y, 310));

    const auto result = run (steps);
    // Requires at least the begin record and one update before the texts are compared.
    ASSERT_GE (result.gestures.size(), 2u);
    EXPECT_EQ (result.gestures.front(), "rotate begin at 200,200 turn 0.00");
    for (std::size_t i = 1; i < result.gestures.size(); ++i)
        EXPECT_EQ (result.gestures[i].rfind ("rotate at ", 0), 0u) << result.gestures[i];
    // The final record reports the whole 90 degrees the fingers travelled, even though the angle
    // of the line between them passed the half turn on the way.
    EXPECT_EQ (result.gestures.back(), "rotate at 200,200 turn 1.57");
    EXPECT_EQ (result.faults, "");
}

// Checks which step produced each verdict. Examples: a drag gives nothing at 8 px but goes back at
// 20 px, and a still finger is still waiting at 500 ms but goes back at 801 ms.
TEST (TouchGestureRecogniser, LoneFingersGoBackToTheWindowAndPairsAreKept)
{
    const struct
    {
        const char* what;
        std::vector<Step> steps;
        Strings verdicts;
    } cases[] = {
        { "a tap goes back when it lifts, to be replayed as a click",
          { down (1, 100, 100, 0), up (1, 100, 100, 90) },
          { "1 back at 2" } },
        { "a drag goes back once it leaves the slop",
          { down (1, 100, 100, 0), move (1, 108, 100, 20), move (1, 120, 100, 40), up (1, 140, 100, 60) },
          { "1 back at 3" } },
        { "a finger held still goes back when the wait for a second one ends",
          { down (1, 100, 100, 0), quiet (500), quiet (801), up (1, 100, 100, 2000) },
          { "1 back at 3" } },
        { "a hold noticed at the finger's own next event",
          { down (1, 100, 100, 0), move (1, 101, 100, 900), up (1, 101, 100, 950) },
          { "1 back at 2" } },
        { "a second finger keeps both, and later ones join",
          { down (1, 100, 100, 0), down (2, 200, 100, 100), down (3, 150, 200, 150), up (1, 100, 100, 200),
            down (4, 300, 300, 250), up (2, 200, 100, 300), up (3, 150, 200, 310), up (4, 300, 300, 320) },
          { "1 kept at 2", "2 kept at 2", "3 kept at 3", "4 kept at 5" } },
        { "a second finger after the first went back starts afresh",
          { down (1, 100, 100, 0), move (1, 150, 100, 20), down (2, 300, 300, 40), up (2, 300, 300, 60),
            up (1, 150, 100, 80) },
          { "1 back at 2", "2 back at 4" } },
        { "after all fingers lifted a new finger is alone again",
          { down (1, 100, 100, 0), down (2, 200, 100, 50), up (1, 100, 100, 90), up (2, 200, 100, 95),
            down (3, 100, 100, 300), up (3, 100, 100, 350) },
          { "1 kept at 2", "2 kept at 2", "3 back at 6" } },
    };

    // Verdicts are compared in the order they came out, and every case must also leave no faults.
    for (const auto& c : cases)
    {
        const auto result = run (c.steps);
        EXPECT_EQ (result.verdicts, c.verdicts) << c.what;
        EXPECT_EQ (result.faults, "") << c.what;
    }
}
} // namespace
} // namespace zq
