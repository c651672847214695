/*
 * Keeps the fixed table of learnable actions in one function-local static array, and looks a row
 * up either by its stored id or by its position as a combo item id.
 */
#include "ui/settings/MidiLearnActions.h"

namespace zq
{
const std::array<MidiLearnActions::Row, MidiLearnActions::count>& MidiLearnActions::rows()
{
    static const std::array<Row, count> table { {
        { "bypassAll", "Bypass All toggle", false },
        { "muteAll", "Mute All toggle", false },
        { "muteEnable", "Mute Enable toggle", false },
        { "tapTempo", "Tap Tempo", false },
        { "snapshotNext", "Snapshot next", false },
        { "snapshotPrev", "Snapshot previous", false },
        { "channelMute", "Channel mute", true },
        { "channelBypass", "Channel bypass", true },
    } };
    return table;
}

const MidiLearnActions::Row* MidiLearnActions::find (const juce::String& id)
{
    for (auto& row : rows())
        if (id == row.id)
            return &row;
    return nullptr;
}

const MidiLearnActions::Row* MidiLearnActions::forComboId (int comboId)
{
    // Combo id 1 gives row 0 (bypassAll) and 8 gives row 7 (channelBypass); 0, 9 or a negative id
    // gives null rather than an index outside the array.
    return comboId >= 1 && comboId <= count ? &rows()[(size_t) (comboId - 1)] : nullptr;
}
} // namespace zq
