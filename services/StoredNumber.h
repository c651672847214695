#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace zq
{
// A number as the program writes it into a stored file or as a user types
// it: an optional sign, digits with at most one decimal point, and an
// exponent of at most four digits. The framework's own reading of a number
// counts a longer exponent in an int that overflows (undefined behaviour), so
// text that may be anything is checked here before it is read as a number.
class StoredNumber
{
public:
    // The value when the text (leading and trailing blanks aside) is such a
    // number and it is finite; nothing otherwise.
    static std::optional<double> read (const juce::String& text);
};
} // namespace zq
