#pragma once

#include <juce_core/juce_core.h>

#include <array>

namespace zq
{
// The host actions a MIDI control can be taught, in the order the learn
// dialog offers them; an action's combo item id is its position from 1.
// The main component's action handler accepts exactly these ids.
struct MidiLearnActions
{
    struct Row
    {
        const char* id;
        const char* label; // English; shown translated in the dialog, as is in the table
        bool needsChannel; // stored as id + ":" + the channel's engine index
    };

    static constexpr int count = 8;
    static const std::array<Row, count>& rows();

    // The row of an id, or null.
    static const Row* find (const juce::String& id);

    // The row of a combo item id (1 to count), or null.
    static const Row* forComboId (int comboId);
};
} // namespace zq
