#include "platform/JackPortOrder.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace zq::platform
{
namespace
{
// PipeWire's speaker positions, in the order of its channel positions.
constexpr const char* speakerPositions[] = {
    "MONO", "FL",  "FR",  "FC",  "LFE", "SL",  "SR",  "FLC", "FRC",  "RC",   "RL",  "RR",
    "TC",   "TFL", "TFC", "TFR", "TRL", "TRC", "TRR", "RLC", "RRC",  "FLW",  "FRW", "LFE2",
    "FLH",  "FCH", "FRH", "TFLC", "TFRC", "TSL", "TSR", "LLFE", "RLFE", "BC", "BLC", "BRC",
};

int speakerPositionOf (const juce::String& label)
{
    for (int i = 0; i < (int) std::size (speakerPositions); ++i)
        if (label == speakerPositions[i])
            return i;
    return -1;
}

// Where a port falls among its interface's ports: its group of ports named
// alike, and its place in that group (positions before numbers; a name
// that says neither keeps the server's place).
struct ChannelKey
{
    enum Kind
    {
        speaker,
        numbered,
        unnamed
    };

    juce::String group;
    Kind kind = unnamed;
    long long place = 0;
};

ChannelKey channelKeyOf (const juce::String& port, int serverIndex)
{
    const auto name = port.fromFirstOccurrenceOf (":", false, false);
    const auto label = name.fromLastOccurrenceOf ("_", false, false);
    const auto stem = name.dropLastCharacters (label.length());

    if (const int speaker = speakerPositionOf (label); speaker >= 0)
        return { stem, ChannelKey::speaker, speaker };

    // A channel's number, not some long serial that would not fit.
    const auto digits = name.substring (name.trimCharactersAtEnd ("0123456789").length());
    if (digits.isNotEmpty() && digits.length() <= 9)
    {
        // capture_AUX3 belongs with capture_FL: a node's positions end in AUX<n>.
        auto numberStem = name.dropLastCharacters (digits.length());
        if (numberStem.endsWith ("_AUX"))
            numberStem = numberStem.dropLastCharacters (3);
        return { numberStem, ChannelKey::numbered, digits.getLargeIntValue() };
    }

    return { name, ChannelKey::unnamed, serverIndex };
}
} // namespace

juce::StringArray JackPortOrder::inChannelOrder (const juce::StringArray& ports)
{
    struct Entry
    {
        juce::String port;
        ChannelKey key;
        int groupRank = 0;
    };

    std::vector<Entry> entries;
    juce::StringArray groups;
    for (int i = 0; i < ports.size(); ++i)
    {
        auto key = channelKeyOf (ports[i], i);
        groups.addIfNotAlreadyThere (key.group);
        entries.push_back ({ ports[i], key, groups.indexOf (key.group) });
    }

    std::stable_sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) {
        if (a.groupRank != b.groupRank)
            return a.groupRank < b.groupRank;
        if (a.key.kind != b.key.kind)
            return a.key.kind < b.key.kind;
        return a.key.place < b.key.place;
    });

    juce::StringArray ordered;
    for (const auto& entry : entries)
        ordered.add (entry.port);
    return ordered;
}
} // namespace zq::platform
