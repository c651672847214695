#pragma once

#include "engine/RackChannel.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zq
{
// A Slot element of the rack state as the readers take it: its index, bypass,
// sidechain route, plug-in description, state and editor window geometry,
// each read by the shared rules, with a log line for what is damaged. It only
// reads; what becomes of the slot is the channel's business. Restoring a
// channel, restoring one slot and recalling a snapshot all read Slot elements
// this one way, and keeping the reading apart leaves the channel with only
// the changes it makes under its locks.
struct StoredSlot
{
    int index = -1; // -1: the element names no slot 0..4
    bool bypassed = false;
    bool hasRoute = false; // the element carries scSource
    RackChannel::SidechainRoute route;
    bool hasPlugin = false;      // there is a PLUGIN child
    bool pluginReadable = false; // ... and it names a plug-in and a file
    juce::PluginDescription description;
    juce::String pluginName; // as the PLUGIN element names it, readable or not
    juce::String problem;    // why the PLUGIN element could not be read
    juce::MemoryBlock state;
    juce::NamedValueSet windowGeometry; // the editor window's saved place and size
    std::shared_ptr<const juce::XmlElement> source; // the element as stored, kept for a plug-in that stays missing

    RackChannel::SlotOutcome failure (const juce::String& reason) const;

    // targetSlot 0..4 reads the element for that slot; -1 takes the slot
    // from its index attribute.
    static StoredSlot read (const juce::XmlElement& element, int targetSlot);
};
} // namespace zq
