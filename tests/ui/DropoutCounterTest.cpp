#include "ui/toolbar/DropoutCounter.h"

#include <gtest/gtest.h>

namespace zq
{
namespace
{
const juce::Colour red (0xffff0000), darkRed (0xff5a1010), idleBackground (0xff20202c), grey (0xff808080);

// The driver's counter scripted poll by poll, 250 ms apart: the text, the
// colours (red for 2.5 s after the last dropout) and the one warning.
TEST (DropoutCounter, FollowsAScriptedXrunCount)
{
    const struct
    {
        int xruns;
        juce::uint32 atMs;
        const char* text;
        juce::Colour background;
        bool warns;
    } polls[] = {
        { 0, 1000, "DROPS 0", idleBackground, false },
        { 2, 1250, "DROPS 2", red, false },
        { 2, 3500, "DROPS 2", red, false },      // 2250 ms after the drop
        { 2, 3750, "DROPS 2", darkRed, false },  // 2500 ms after it
        { -1, 4000, "DROPS 2", darkRed, false }, // a driver without a counter changes nothing
        { 4, 4250, "DROPS 4", red, false },      // four in the window: no warning yet
        { 5, 4500, "DROPS 5", red, true },       // the fifth warns, once
        { 9, 4750, "DROPS 9", red, false },
        { 2, 5000, "DROPS 9", red, false },      // a restarted device: new base, nothing counted
        { 3, 5250, "DROPS 10", red, false },     // and a rise from it counts
        { 3, 8000, "DROPS 10", darkRed, false },
    };

    DropoutCounter counter;
    int poll = 0;
    for (const auto& p : polls)
    {
        const auto result = counter.poll (true, p.xruns, p.atMs);
        const auto look = counter.getLook (p.atMs);
        EXPECT_EQ (look.text, p.text) << "poll " << poll;
        EXPECT_EQ (look.background, p.background) << "poll " << poll;
        EXPECT_EQ (look.textColour, counter.getDropCount() > 0 ? juce::Colours::white : grey) << "poll " << poll;
        EXPECT_EQ (result.showWarning, p.warns) << "poll " << poll;
        ++poll;
    }
}

TEST (DropoutCounter, BurstWindowIsTenSeconds)
{
    DropoutCounter counter;
    counter.poll (true, 0, 1000);
    counter.poll (true, 4, 2000);                          // window opens at 2000 with 4
    EXPECT_FALSE (counter.poll (true, 5, 12001).showWarning); // 10001 ms later: a new window
    EXPECT_TRUE (counter.poll (true, 9, 13000).showWarning);  // 1 + 4 in the new window
}

// What the rack's load was while the dropouts came decides whom the warning
// blames: the highest load seen from the first dropout of the burst on.
TEST (DropoutCounter, TheWarningCarriesTheRacksHighestLoadInItsBurst)
{
    DropoutCounter counter;
    counter.poll (true, 0, 1000, true, 95.0f); // before the burst: not its load
    counter.poll (true, 1, 2000, true, 10.0f); // the burst opens
    counter.poll (true, 1, 2250, true, 35.0f);
    counter.poll (true, 3, 2500, true, 20.0f);
    const auto result = counter.poll (true, 5, 2750, true, 5.0f);
    ASSERT_TRUE (result.showWarning);
    EXPECT_EQ (result.burstRackLoadPercent, 35.0f);
    EXPECT_FALSE (result.rackLoadBlamed());

    // A burst after a quiet spell starts from its own first load.
    counter.reset (true, 5);
    counter.poll (true, 6, 20000, true, 2.0f);
    EXPECT_EQ (counter.poll (true, 11, 20250, true, 1.0f).burstRackLoadPercent, 2.0f);

    // One block past its deadline blames the rack at a low average.
    counter.reset (true, 11);
    counter.poll (true, 12, 30000, true, 4.0f, 20.0f);
    counter.poll (true, 13, 30250, true, 4.0f, 156.0f);
    const auto peaked = counter.poll (true, 17, 30500, true, 4.0f, 30.0f);
    ASSERT_TRUE (peaked.showWarning);
    EXPECT_EQ (peaked.burstRackPeakLoadPercent, 156.0f);
    EXPECT_TRUE (peaked.rackLoadBlamed());
}

TEST (DropoutCounter, SixInOnePollWarnAtOnceAndResetReArms)
{
    DropoutCounter counter;
    EXPECT_TRUE (counter.poll (true, 6, 1000).showWarning);
    EXPECT_FALSE (counter.poll (true, 12, 1250).showWarning);

    counter.reset (true, 12);
    EXPECT_EQ (counter.getLook (1300).text, "DROPS 0");
    EXPECT_EQ (counter.poll (true, 12, 1500).newDrops, 0) << "the driver's count at the reset is the base";
    EXPECT_TRUE (counter.poll (true, 17, 1750).showWarning) << "the reset re-arms the warning";
}

TEST (DropoutCounter, WithoutADeviceTheBaseIsZeroAndTheCountStays)
{
    DropoutCounter counter;
    counter.poll (true, 3, 1000);
    counter.poll (false, 0, 1250);
    EXPECT_EQ (counter.getLook (1250).text, "DROPS 3");
    EXPECT_EQ (counter.poll (true, 1, 1500).newDrops, 1) << "a new device counts from 0";
}

// What the counter's place says, by the audio's state: a lost device first,
// then an audio thread without real-time priority, then a device just back,
// then the count; the count goes on underneath and shows again after.
TEST (DropoutCounter, TheAudioStateTakesTheCountersPlaceWhileItLasts)
{
    const struct
    {
        const char* name;
        bool deviceLost;
        bool withoutRealtime;
        juce::uint32 atMs;
        const char* text;
        juce::Colour background;
    } states[] = {
        { "counting", false, false, 1000, "DROPS 3", red },
        { "audio thread dropped", false, true, 4000, "NO RT\npriority", juce::Colour (0xffc05800) },
        { "device lost as well", true, true, 5000, "NO AUDIO\nretrying", red },
        { "device back, priority still missing", false, true, 6000, "NO RT\npriority", juce::Colour (0xffc05800) },
        { "priority back, device back shown", false, false, 7000, "AUDIO BACK", juce::Colour (0xff1e7a32) },
        { "counting again", false, false, 12000, "DROPS 3", darkRed },
    };

    DropoutCounter counter;
    counter.poll (true, 0, 500);
    counter.poll (true, 3, 750);
    for (const auto& state : states)
    {
        SCOPED_TRACE (state.name);
        counter.setDeviceLost (state.deviceLost, state.atMs);
        counter.setAudioThreadWithoutRealtime (state.withoutRealtime);
        const auto look = counter.getLook (state.atMs);
        EXPECT_EQ (look.text, state.text);
        EXPECT_EQ (look.background, state.background);
        EXPECT_EQ (look.tooltip.isEmpty(), juce::String (state.text).startsWith ("DROPS"));
    }
}
} // namespace
} // namespace zq
