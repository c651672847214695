#pragma once

#include <juce_graphics/juce_graphics.h>

namespace zq::platform
{
// One event of one finger on a touch screen, as the display server reports
// it: the finger's id (unique while it touches), what happened, where on the
// screen (physical pixels) and when (the server's milliseconds, which wrap).
struct TouchRecord
{
    enum class Phase { begin, update, end };

    juce::uint32 touchId = 0;
    Phase phase = Phase::begin;
    juce::Point<float> screenPosition;
    juce::uint32 timeMs = 0;
};

// What becomes of a touch the program holds: kept for a gesture, or given
// back so that the window under it sees it as an ordinary pointer.
struct TouchVerdict
{
    juce::uint32 touchId = 0;
    bool keep = false;

    bool operator== (const TouchVerdict& other) const noexcept
    {
        return touchId == other.touchId && keep == other.keep;
    }
};
} // namespace zq::platform
