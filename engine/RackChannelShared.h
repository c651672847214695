#pragma once

#include <juce_core/juce_core.h>

// What several of the channel's rooms (loading, saving, restoring) write
// into their log lines and ask of a stored plug-in's file.
namespace zq::rackChannelShared
{
// A name or message from a plug-in or a file, made safe for one log line.
juce::String safe (const juce::String& text);

void logLiveRefusal (const juce::String& pluginName, int slot, const juce::String& channelName,
                     const juce::String& refusal);

bool isMissing (const juce::String& pluginFile);
} // namespace zq::rackChannelShared
