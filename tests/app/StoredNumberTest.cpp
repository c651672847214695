// Numbers read from stored or typed text: only what the program writes (and
// a user types) is read, never text whose exponent the framework's own
// reading would overflow on.

#include "services/StoredNumber.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zq::test
{
namespace
{
TEST (StoredNumber, ReadsPlainNumbersOnly)
{
    const struct
    {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        { "48000", 48000.0 },        { "48000.0", 48000.0 },  { " 0.25 ", 0.25 },  { "-1.5", -1.5 },
        { "+2", 2.0 },               { ".5", 0.5 },           { "5.", 5.0 },       { "1e3", 1000.0 },
        { "2.5E-3", 0.0025 },        { "1e+0300", 1e300 },
        // What the framework's reading overflows on, and what is no number.
        { "9E200000222222222222220", std::nullopt },          { "1e99999", std::nullopt },
        { "1e400", std::nullopt },   { "1e", std::nullopt },  { "", std::nullopt },  { "-", std::nullopt },
        { ".", std::nullopt },       { "1.2.3", std::nullopt }, { "12 kHz", std::nullopt }, { "0x10", std::nullopt },
        { "nan", std::nullopt },     { "inf", std::nullopt },
    };
    for (const auto& c : cases)
    {
        const auto value = StoredNumber::read (c.text);
        ASSERT_EQ (value.has_value(), c.value.has_value()) << c.text;
        if (value.has_value())
        {
            EXPECT_DOUBLE_EQ (*value, *c.value) << c.text;
        }
    }
}
} // namespace
} // namespace zq::test
