/*
 * These tests check that LogText::oneLine turns control characters into visible backslash
 * sequences, so an inserted text cannot start a new log line. Printable text, the empty string and
 * accented letters pass through unchanged.
 */
#include "services/LogText.h"

#include <gtest/gtest.h>

namespace zq
{
TEST (LogText, InsertedTextsCannotForgeLogLines)
{
    const struct { const char* in; const char* out; } cases[] = {
        { "Plain Name 2", "Plain Name 2" },
        { "evil\n[AUDIO] forged", "evil\\n[AUDIO] forged" },
        { "a\r\nb\tc", "a\\r\\nb\\tc" },
        { "bell\x07", "bell\\x07" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (LogText::oneLine (c.in), juce::String (c.out)) << c.in;

    const auto unicode = juce::String::fromUTF8 ("Ganancia \xc3\xa9" "\xe2\x80\xa8" "x");
    EXPECT_EQ (LogText::oneLine (unicode), juce::String::fromUTF8 ("Ganancia \xc3\xa9\\u2028x"));
}
} // namespace zq
