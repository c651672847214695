#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// A learned action as the settings file stores it: an id, optionally
// followed by ":" and a channel index ("bypassAll", "channelMute:3").
//
// The text comes from a file the user can edit, so the index is read with a
// bound: a number that does not fit an int gives noIndex rather than
// wrapping round onto some channel. Like the C library's reading, leading
// blanks and a sign are allowed, the digits end at the first other
// character, and a text without digits reads as 0.
struct MidiActionText
{
    static constexpr int noIndex = -1;

    juce::String id;
    int index = noIndex; // noIndex without ":" or when the number is out of range

    static MidiActionText parse (const juce::String& action);

    // The index read from text, or noIndex when it does not fit an int.
    static int parseIndex (const juce::String& text);
};
} // namespace zq
