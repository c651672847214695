#include "platform/JackPortOrder.h"

#include <gtest/gtest.h>

namespace zq::platform
{
namespace
{
juce::StringArray ofCard (std::initializer_list<const char*> names)
{
    juce::StringArray ports;
    for (const auto* name : names)
        ports.add (juce::String ("card:") + name);
    return ports;
}

struct PortOrderCase
{
    const char* what;
    juce::StringArray listed, ordered;
};
} // namespace

// The server lists an interface's ports by the slots they took in its port
// table, which a port registered after another client closed takes below
// the others: the channel order is read from the names, and where the names
// say none the server's order stands.
TEST (JackPortOrder, IsReadFromThePortNamesWhateverOrderTheServerListsThemIn)
{
    const PortOrderCase cases[] = {
        { "numbered, listed in order", ofCard ({ "capture_1", "capture_2", "capture_3" }),
          ofCard ({ "capture_1", "capture_2", "capture_3" }) },
        { "numbered, later ones in freed slots", ofCard ({ "capture_3", "capture_4", "capture_1", "capture_2" }),
          ofCard ({ "capture_1", "capture_2", "capture_3", "capture_4" }) },
        { "numbered past nine, as numbers", ofCard ({ "capture_10", "capture_2", "capture_1", "capture_9" }),
          ofCard ({ "capture_1", "capture_2", "capture_9", "capture_10" }) },
        { "a stereo source, right first", ofCard ({ "capture_FR", "capture_FL" }),
          ofCard ({ "capture_FL", "capture_FR" }) },
        { "surround, by position not by letter", ofCard ({ "playback_RR", "playback_FC", "playback_LFE", "playback_FR",
                                                           "playback_RL", "playback_FL" }),
          ofCard ({ "playback_FL", "playback_FR", "playback_FC", "playback_LFE", "playback_RL", "playback_RR" }) },
        { "positions, then auxiliary channels by number",
          ofCard ({ "capture_AUX10", "capture_AUX1", "capture_FR", "capture_AUX0", "capture_FL" }),
          ofCard ({ "capture_FL", "capture_FR", "capture_AUX0", "capture_AUX1", "capture_AUX10" }) },
        { "groups of their own stay where their first port was",
          ofCard ({ "spdif_2", "capture_2", "spdif_1", "capture_1" }),
          ofCard ({ "spdif_1", "spdif_2", "capture_1", "capture_2" }) },
        { "names that say no channel keep the server's order", ofCard ({ "left in", "main", "right in" }),
          ofCard ({ "left in", "main", "right in" }) },
        { "no ports", {}, {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (JackPortOrder::inChannelOrder (c.listed), c.ordered)
            << c.what << ": " << JackPortOrder::inChannelOrder (c.listed).joinIntoString (", ");
}
} // namespace zq::platform
