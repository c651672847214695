// Whether the X server can feed touches: XInput 2.2 or later and a touch
// screen, judged from what the server reports.

#include "platform/XInputTouchSource.h"

#include <gtest/gtest.h>

namespace zq::platform
{
namespace
{
using Availability = XInputTouchSource::Availability;

TEST (XInputTouchSource, TouchNeedsXInputTwoPointTwoAndATouchScreen)
{
    const struct
    {
        const char* what;
        XInputTouchSource::ServerFacts facts;
        Availability expected;
    } cases[] = {
        { "no XInput at all", { false, 0, 0, 1 }, Availability::noTouchEvents },
        { "XInput 1 only", { true, 0, 0, 1 }, Availability::noTouchEvents },
        { "XInput 2.1 has no touch events", { true, 2, 1, 1 }, Availability::noTouchEvents },
        { "XInput 2.2 without a touch screen", { true, 2, 2, 0 }, Availability::noTouchDevice },
        { "XInput 2.2 with a touch screen", { true, 2, 2, 1 }, Availability::available },
        { "a later version with two touch screens", { true, 2, 4, 2 }, Availability::available },
        { "a later major version", { true, 3, 0, 1 }, Availability::available },
    };
    for (const auto& c : cases)
        EXPECT_EQ (XInputTouchSource::judge (c.facts), c.expected) << c.what;
}
} // namespace
} // namespace zq::platform
