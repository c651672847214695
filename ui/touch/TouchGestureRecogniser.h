#pragma once

#include "ui/touch/WindowsGestureHandler.h"
#include "platform/TouchRecord.h"

#include <vector>

namespace zq
{
// Turns the fingers on a touch screen into the gesture records the gesture
// handler decodes, and decides for each finger whether the program keeps it.
//
// A finger alone is given back to the window as an ordinary pointer once it
// lifts, moves or is held too long, so taps and drags work as before. A
// second finger arriving while the first still rests makes a two-finger
// gesture: both are kept, and so is every finger that joins until all have
// lifted. Of the two first fingers:
// - moving them apart or together, moving them together in one direction or
//   turning them makes a zoom, a pan or a rotation, whichever moved furthest
//   first, until one of them lifts;
// - two fingers put down together and lifted soon without moving make a
//   two-finger tap, at the point between them;
// - a second finger that comes later and lifts soon while the first rests
//   makes a press-and-tap, at the first finger.
// Used from one thread at a time.
class TouchGestureRecogniser
{
public:
    using GestureRecord = WindowsGestureHandler::GestureRecord;

    struct Output
    {
        std::vector<GestureRecord> gestures;
        std::vector<platform::TouchVerdict> verdicts;
    };

    Output touchArrived (const platform::TouchRecord& touch);

    // Gives back a lone finger held longer than a press may wait for a tap.
    Output timePassed (juce::uint32 nowMs);

    static constexpr float slopPixels = 12.0f;           // movement that is not a tap
    static constexpr juce::uint32 pairWindowMs = 250;    // second finger counts as put down together
    static constexpr juce::uint32 tapLimitMs = 400;      // a tap lifts within this
    static constexpr juce::uint32 loneHoldLimitMs = 800; // a lone finger waits this long for a second

    // The argument of a rotation record for an angle in radians.
    static juce::uint64 rotationArgument (double angle);

private:
    enum class Stage { idle, lone, paired, finished };
    enum class Motion { none, zoom, pan, rotate };

    struct Finger
    {
        juce::uint32 id = 0;
        juce::Point<float> position;
        juce::uint32 beganMs = 0;
    };

    struct Pair
    {
        bool pressThenTap = false;   // the second finger came after the pair window
        Motion motion = Motion::none;
        juce::Point<float> startCentre;
        float startDistance = 0.0f;
        float lastAngle = 0.0f;
        double turned = 0.0;         // radians since the pair formed, counter-clockwise positive
    };

    void begin (const platform::TouchRecord& touch, Output& out);
    void move (const platform::TouchRecord& touch, Output& out);
    void end (const platform::TouchRecord& touch, Output& out);
    void giveBackLoneFinger (Output& out);
    void formPair (const platform::TouchRecord& touch, Output& out);
    void followPair (Output& out);
    void endPairFinger (std::size_t index, juce::uint32 nowMs, Output& out);

    Finger* find (juce::uint32 touchId);
    juce::Point<float> centre() const;
    float distance() const;
    float angle() const;
    GestureRecord record (Motion motion, bool beginFlag) const;

    Stage stage = Stage::idle;
    std::vector<Finger> fingers;   // the first two make the pair
    Pair pair;
};
} // namespace zq
