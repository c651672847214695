#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace zq
{
// What a plug-in delays its audio by, as the plug-in says it right now. The
// framework's VST3 host learns of a change only when the plug-in's restart
// request reaches the message loop, and a plug-in may post that request
// rather than send it: right after it was given a state, its host-side
// figure may still be the old one. Message thread only.
class PluginLatency
{
public:
    // The plug-in's own answer (a VST3 plug-in's audio processor is asked
    // directly); the framework's figure for anything else. Never below 0.
    static int ask (juce::AudioProcessor& processor);
    // ask(), with the framework's figure, which the channel's padding
    // reads, brought up to date with it.
    static int refresh (juce::AudioProcessor& processor);
};
} // namespace zq
