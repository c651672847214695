/*
 * Splits a learned action text into its id and the index after its first colon, and reads that
 * index by C-like rules but bounded to the range of int.
 */
#include "services/MidiActionText.h"

#include <limits>

namespace zq
{
MidiActionText MidiActionText::parse (const juce::String& action)
{
    MidiActionText result;
    const int colon = action.indexOfChar (':');
    if (colon < 0)
    {
        result.id = action;
        return result;
    }

    // Only the first colon splits the text: "a:b:2" gives id "a" and the index read from "b:2",
    // which has no leading digits and so reads as 0.
    result.id = action.substring (0, colon);
    result.index = parseIndex (action.substring (colon + 1));
    return result;
}

int MidiActionText::parseIndex (const juce::String& text)
{
    auto p = text.getCharPointer();
    while (! p.isEmpty() && juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = (p.getAndAdvance() == '-');

    // The limit is one past int's maximum, so the magnitude of int's minimum can still be read
    // before the sign is applied. A larger magnitude stops the loop at once, so value never
    // overflows int64.
    constexpr juce::int64 limit = (juce::int64) std::numeric_limits<int>::max() + 1;
    juce::int64 value = 0;
    while (juce::CharacterFunctions::isDigit (*p))
    {
        value = value * 10 + (juce::int64) (p.getAndAdvance() - '0');
        if (value > limit)
            return noIndex;
    }

    if (negative)
        value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return noIndex;
    return (int) value;
}
} // namespace zq
