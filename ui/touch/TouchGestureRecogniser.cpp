/*
 * Runs a state machine over touch records: idle, one lone finger, a pair, then finished until
 * every finger lifts. touchArrived first applies the hold timeout, then dispatches by phase, and
 * each step appends finger verdicts and gesture records to one Output. The first two entries of
 * fingers form the pair, and centre, distance and angle are measured from them. followPair picks
 * the motion once and then emits a record on each move, and record packs zoom spans and rotation
 * angles into the argument that WindowsGestureHandler decodes.
 */
#include "ui/touch/TouchGestureRecogniser.h"

#include <algorithm>
#include <cmath>

namespace zq
{
namespace
{
using Phase = platform::TouchRecord::Phase;
using Kind = WindowsGestureHandler::GestureRecord::Kind;

// The handler decodes rotation arguments with the same value, so encoding and decoding match.
constexpr double pi = 3.14159265;

// The shortest turn from one angle to another, so that crossing the
// half-turn line does not read as a full turn back.
double shortestTurn (double from, double to)
{
    double turn = to - from;
    // Example: from 3.0 to -3.0 is -6.0, wrapped to about 0.28, a small counter-clockwise turn
    // rather than nearly a full turn back.
    while (turn > pi)
        turn -= 2.0 * pi;
    while (turn < -pi)
        turn += 2.0 * pi;
    return turn;
}

juce::uint32 elapsed (juce::uint32 since, juce::uint32 now)
{
    return now - since; // server time wraps; unsigned subtraction does not care
}
} // namespace

juce::uint64 TouchGestureRecogniser::rotationArgument (double angle)
{
    // Maps -2π..2π linearly onto 0..65535: -2π gives 0, 0 gives llround(32767.5) = 32768, and 2π
    // gives 65535. Turns beyond two full turns either way are clamped.
    const double clamped = std::clamp (angle, -2.0 * pi, 2.0 * pi);
    return (juce::uint64) std::llround ((clamped + 2.0 * pi) * 65535.0 / (4.0 * pi));
}

TouchGestureRecogniser::Output TouchGestureRecogniser::touchArrived (const platform::TouchRecord& touch)
{
    // The timeout runs first. If a lone finger has been held too long, it is given back before
    // this touch is handled, so a second finger arriving now starts a new lone finger instead of a
    // pair.
    Output out = timePassed (touch.timeMs);
    switch (touch.phase)
    {
        case Phase::begin:  begin (touch, out); break;
        case Phase::update: move (touch, out); break;
        case Phase::end:    end (touch, out); break;
    }
    return out;
}

TouchGestureRecogniser::Output TouchGestureRecogniser::timePassed (juce::uint32 nowMs)
{
    Output out;
    // Only the lone stage has a deadline. fingers.front() is valid here because that stage always
    // holds exactly one finger.
    if (stage == Stage::lone && elapsed (fingers.front().beganMs, nowMs) > loneHoldLimitMs)
        giveBackLoneFinger (out);
    return out;
}

void TouchGestureRecogniser::begin (const platform::TouchRecord& touch, Output& out)
{
    // A repeated begin for a finger that is already tracked is ignored, so no finger is stored
    // twice.
    if (find (touch.touchId) != nullptr)
        return;

    switch (stage)
    {
        case Stage::idle:
            fingers.push_back ({ touch.touchId, touch.screenPosition, touch.timeMs });
            stage = Stage::lone;
            break;
        case Stage::lone:
            formPair (touch, out);
            break;
        case Stage::paired:
        case Stage::finished:
            // A finger joining a gesture belongs to it.
            fingers.push_back ({ touch.touchId, touch.screenPosition, touch.timeMs });
            // A true verdict keeps the finger for the program; false, as in giveBackLoneFinger,
            // hands it back to the window.
            out.verdicts.push_back ({ touch.touchId, true });
            break;
    }
}

void TouchGestureRecogniser::move (const platform::TouchRecord& touch, Output& out)
{
    auto* finger = find (touch.touchId);
    if (finger == nullptr)
        return;

    if (stage == Stage::lone)
    {
        // A finger that slides is a drag for the window.
        if (touch.screenPosition.getDistanceFrom (finger->position) > slopPixels)
            giveBackLoneFinger (out);
        return;
    }

    finger->position = touch.screenPosition;
    // The pointer difference gives the finger's index. Extra fingers still have their positions
    // updated, but they never drive the pair.
    const bool ofThePair = finger - fingers.data() < 2;
    if (stage == Stage::paired && ofThePair)
        followPair (out);
}

void TouchGestureRecogniser::end (const platform::TouchRecord& touch, Output& out)
{
    auto* finger = find (touch.touchId);
    if (finger == nullptr)
        return;

    if (stage == Stage::lone)
    {
        // A tap or a short press: the window gets it, replayed.
        giveBackLoneFinger (out);
        return;
    }

    // The index is taken before the erase because endPairFinger still reads fingers[0] and
    // fingers[1].
    const auto index = (std::size_t) (finger - fingers.data());
    if (stage == Stage::paired && index < 2)
        endPairFinger (index, touch.timeMs, out);

    fingers.erase (fingers.begin() + (std::ptrdiff_t) index);
    // The stage returns to idle only when the last kept finger lifts.
    if (fingers.empty())
        stage = Stage::idle;
}

void TouchGestureRecogniser::giveBackLoneFinger (Output& out)
{
    out.verdicts.push_back ({ fingers.front().id, false });
    fingers.clear();
    stage = Stage::idle;
}

void TouchGestureRecogniser::formPair (const platform::TouchRecord& touch, Output& out)
{
    // The first finger is copied because the push_back below may reallocate and invalidate a
    // reference.
    const auto first = fingers.front();
    fingers.push_back ({ touch.touchId, touch.screenPosition, touch.timeMs });
    out.verdicts.push_back ({ first.id, true });
    out.verdicts.push_back ({ touch.touchId, true });

    pair = {};
    // Example: a second finger 300 ms after the first exceeds pairWindowMs (250), so it is a
    // press-then-tap. At 200 ms the two fingers count as put down together.
    pair.pressThenTap = elapsed (first.beganMs, touch.timeMs) > pairWindowMs;
    pair.startCentre = centre();
    pair.startDistance = distance();
    pair.lastAngle = angle();
    stage = Stage::paired;
}

void TouchGestureRecogniser::followPair (Output& out)
{
    const float nowAngle = angle();
    // Summing small steps lets turned grow past π, which a single difference of two angles could
    // not show.
    pair.turned += shortestTurn (pair.lastAngle, nowAngle);
    pair.lastAngle = nowAngle;

    if (pair.motion == Motion::none)
    {
        // Compare the three motions as distances a finger travelled.
        const float zoomPixels = std::abs (distance() - pair.startDistance);
        const float panPixels = centre().getDistanceFrom (pair.startCentre);
        // Arc length: turning by θ around the centre moves each finger θ times half the distance.
        // Example: 0.2 rad with fingers 100 px apart is 10 px, still within the 12 px slop.
        const float turnPixels = (float) std::abs (pair.turned) * distance() * 0.5f;
        const float furthest = std::max ({ zoomPixels, panPixels, turnPixels });
        if (furthest <= slopPixels)
            return;

        // On a tie, zoom wins, then pan.
        pair.motion = furthest == zoomPixels ? Motion::zoom : furthest == panPixels ? Motion::pan : Motion::rotate;
        // The motion is chosen once per pair, so the begin record and the first update come from
        // the same move. Other motions are not reported until the pair ends.
        out.gestures.push_back (record (pair.motion, true));
    }
    out.gestures.push_back (record (pair.motion, false));
}

void TouchGestureRecogniser::endPairFinger (std::size_t index, juce::uint32 nowMs, Output& out)
{
    const bool stayedStill = pair.motion == Motion::none;
    // Timing starts when the second finger went down, so a long-resting first finger does not
    // spoil a press-and-tap. Example: first finger at 0, second at 500, lift at 800: 300 ≤ 400
    // counts as quick.
    const bool quick = elapsed (fingers[1].beganMs, nowMs) <= tapLimitMs;
    if (stayedStill && quick)
    {
        // A two-finger tap fires on whichever pair finger lifts first. A press-and-tap fires only
        // when the second finger (index 1) lifts first; if the resting finger lifts first, nothing
        // is reported.
        if (! pair.pressThenTap)
            out.gestures.push_back ({ Kind::twoFingerTap, false, centre().roundToInt(), 0 });
        else if (index == 1)
            out.gestures.push_back ({ Kind::pressAndTap, false, fingers[0].position.roundToInt(), 0 });
    }
    // One finger of the pair gone ends the gesture; the others stay kept
    // until they lift.
    stage = Stage::finished;
}

TouchGestureRecogniser::Finger* TouchGestureRecogniser::find (juce::uint32 touchId)
{
    for (auto& finger : fingers)
        if (finger.id == touchId)
            return &finger;
    return nullptr;
}

juce::Point<float> TouchGestureRecogniser::centre() const
{
    // Needs two fingers; it is only reached in the paired stage, where the pair exists.
    return (fingers[0].position + fingers[1].position) * 0.5f;
}

float TouchGestureRecogniser::distance() const
{
    return fingers[0].position.getDistanceFrom (fingers[1].position);
}

float TouchGestureRecogniser::angle() const
{
    // Screen y grows downwards: flip it so that counter-clockwise is positive.
    const auto span = fingers[1].position - fingers[0].position;
    return std::atan2 (-span.y, span.x);
}

TouchGestureRecogniser::GestureRecord TouchGestureRecogniser::record (Motion motion, bool beginFlag) const
{
    // The first record of a gesture carries where it started, so the first
    // movement is reported as well.
    const auto where = (beginFlag ? pair.startCentre : centre()).roundToInt();
    switch (motion)
    {
        case Motion::zoom:
        {
            const float span = beginFlag ? pair.startDistance : distance();
            // The zoom argument is the finger distance in whole pixels. The handler divides
            // successive arguments to get a scale.
            return { Kind::zoom, beginFlag, where, (juce::uint64) std::lround (span) };
        }
        case Motion::pan:
            return { Kind::pan, beginFlag, where, 0 };
        case Motion::rotate:
            // The begin record encodes 0, that is 32768. Later records carry the total turn since
            // the pair formed, and the handler takes the differences.
            return { Kind::rotate, beginFlag, where, rotationArgument (beginFlag ? 0.0 : pair.turned) };
        case Motion::none:
            break;
    }
    // followPair never asks for Motion::none. The default record has kind other, which
    // handleGesture declines.
    return {};
}
} // namespace zq
