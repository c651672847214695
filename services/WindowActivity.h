#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// The millisecond-counter reading of the last move or resize of the main
// window or of a plug-in editor window; 0 while no window has moved yet.
// Message thread only, plain loads and stores.
inline juce::uint32 lastWindowActivityMs = 0;

// Periodic user-interface work pauses this long after a window moved or
// resized, so that live drags stay smooth.
constexpr juce::uint32 windowActivityQuietMs = 250;

// True while periodic work should pause: a window moved less than 250 ms
// before nowMs (unsigned difference, safe across the counter's wrap).
inline bool isWindowActivityQuiet (juce::uint32 nowMs) noexcept
{
    return lastWindowActivityMs != 0 && nowMs - lastWindowActivityMs < windowActivityQuietMs;
}
} // namespace zq
