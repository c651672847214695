#include "services/MidiActionText.h"

#include <gtest/gtest.h>

namespace zq
{
namespace
{
TEST (MidiActionText, SplitsAtTheFirstColonAndReadsTheIndex)
{
    const struct
    {
        const char* text;
        const char* id;
        int index;
    } cases[] = {
        { "bypassAll", "bypassAll", -1 },
        { "bypassAll:5", "bypassAll", 5 },
        { "channelMute:2", "channelMute", 2 },
        { "channelMute: 7", "channelMute", 7 },
        { "channelMute:+3", "channelMute", 3 },
        { "channelMute:-1", "channelMute", -1 },
        { "channelMute:12abc", "channelMute", 12 },
        { "channelMute:x", "channelMute", 0 },
        { "channelMute:", "channelMute", 0 },
        { "channelBypass:1:2", "channelBypass", 1 },
        { "", "", -1 },
        { "channelMute:2147483647", "channelMute", 2147483647 },
        { "channelMute:-2147483648", "channelMute", -2147483648 },
    };
    for (const auto& c : cases)
    {
        const auto parsed = MidiActionText::parse (c.text);
        EXPECT_EQ (parsed.id, c.id) << c.text;
        EXPECT_EQ (parsed.index, c.index) << c.text;
    }
}

// The index comes from a file the user may edit: a number too large for an
// int must not wrap round onto some channel (2^32 would read as 0, 2^32 + 1
// as 1 with the C library's reading).
TEST (MidiActionText, NumbersBeyondAnIntGiveNoIndex)
{
    for (const char* text : { "channelMute:4294967296", "channelMute:4294967297", "channelMute:2147483648",
                              "channelMute:-4294967295", "channelMute:99999999999999999999999" })
        EXPECT_EQ (MidiActionText::parse (text).index, MidiActionText::noIndex) << text;
}
} // namespace
} // namespace zq
