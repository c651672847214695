#pragma once

#include "services/LogText.h"
#include "engine/RackChannel.h"

#include <juce_core/juce_core.h>

// Small helpers the source files of RackChannel share.
namespace zq::RackChannelShared
{
inline bool isSlotIndex (int slot)
{
    return slot >= 0 && slot < RackChannel::numSlots;
}

inline void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

// A name or message from a plug-in or a file, made safe for one log line.
inline juce::String safe (const juce::String& text)
{
    return LogText::oneLine (text);
}
} // namespace zq::RackChannelShared
