/*
 * Checks the trimmed text's shape by hand with a pointer walk (sign, digits and one point, then an
 * optional exponent) and hands it to the framework's getDoubleValue only after the whole text
 * matched, returning nothing for an infinite or NaN result.
 */
#include "services/StoredNumber.h"

#include <cmath>

namespace zq
{
namespace
{
constexpr int maxExponentDigits = 4;

bool isDigit (juce::juce_wchar c)
{
    return c >= '0' && c <= '9';
}
} // namespace

std::optional<double> StoredNumber::read (const juce::String& text)
{
    const auto trimmed = text.trim();
    auto p = trimmed.getCharPointer();
    if (*p == '+' || *p == '-')
        ++p;

    int digits = 0;
    bool point = false;
    // Digits and one point may come in any order: ".5", "5." and "1.25" pass, "." fails on zero
    // digits, and a second point ends the loop and is refused as trailing text.
    for (; isDigit (*p) || (*p == '.' && ! point); ++p)
    {
        if (*p == '.')
            point = true;
        else
            ++digits;
    }
    if (digits == 0)
        return std::nullopt;

    if (*p == 'e' || *p == 'E')
    {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        int exponentDigits = 0;
        for (; isDigit (*p); ++p)
            ++exponentDigits;
        // "1e12345" has five exponent digits and is refused before getDoubleValue can overflow on
        // it.
        if (exponentDigits == 0 || exponentDigits > maxExponentDigits)
            return std::nullopt;
    }
    if (! p.isEmpty())
        return std::nullopt;

    const auto value = trimmed.getDoubleValue();
    if (! std::isfinite (value))
        return std::nullopt;
    return value;
}
} // namespace zq
