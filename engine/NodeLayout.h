#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace zq
{
// The one bus rule of the channel graph's own small processors (the mute and
// the meters): they sit in a mono or stereo chain and change nothing about its
// width, so input and output must be the same mono or stereo set.
inline bool isPassThroughLayout (const juce::AudioProcessor::BusesLayout& layout)
{
    const auto in = layout.getMainInputChannelSet();
    const auto out = layout.getMainOutputChannelSet();

    if (in.size() == 0 || out.size() == 0)
        return false;

    if (in != juce::AudioChannelSet::mono() && in != juce::AudioChannelSet::stereo())
        return false;

    return in == out;
}
} // namespace zq
