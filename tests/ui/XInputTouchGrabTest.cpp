// The touch grab on a real X server. This one has touch events but no touch
// screen, so the grab is asked for regardless: the server takes it, a second
// client is refused while it holds, and letting go frees the window.

#include "platform/XInputTouchSource.h"
#include "uiharness/UiTest.h"

namespace zq::test
{
namespace
{
using platform::XInputTouchSource;
using Availability = XInputTouchSource::Availability;

struct NoVerdicts : XInputTouchSource::Client
{
    std::vector<platform::TouchVerdict> touchArrived (const platform::TouchRecord&) override { return {}; }
    std::vector<platform::TouchVerdict> timePassed (juce::uint32) override { return {}; }
};

class XInputTouchGrab : public UiTest
{
};

TEST_F (XInputTouchGrab, OneClientHoldsTheGrabOnAWindowAtATime)
{
    juce::Component window;
    window.setBounds (0, 0, 300, 200);
    ASSERT_TRUE (showAndFocus (window));
    const auto id = xWindowId (window);
    NoVerdicts client;
    constexpr auto anyway = XInputTouchSource::Need::touchEventsOnly;

    auto first = std::make_unique<XInputTouchSource> (id, client, anyway);
    EXPECT_EQ (first->getAvailability(), Availability::available);
    EXPECT_EQ (XInputTouchSource (id, client, anyway).getAvailability(), Availability::grabRefused);

    first.reset();
    EXPECT_EQ (XInputTouchSource (id, client, anyway).getAvailability(), Availability::available);

    // The program's own road asks for a touch screen, which this server lacks.
    EXPECT_EQ (XInputTouchSource (id, client).getAvailability(), Availability::noTouchDevice);
}
} // namespace
} // namespace zq::test
