/*
 * Each block writes silence to every non-null output channel, then bumps the shared block counter
 * and lets the priority watch act; each device start bumps a separate start counter.
 */
#include "engine/HeartbeatCallback.h"

namespace zq
{
void HeartbeatCallback::audioDeviceIOCallbackWithContext (const float* const*, int,
                                                          float* const* outputChannelData,
                                                          int numOutputChannels, int numSamples,
                                                          const juce::AudioIODeviceCallbackContext&)
{
    for (int ch = 0; ch < numOutputChannels; ++ch)
        if (outputChannelData[ch] != nullptr)
            juce::FloatVectorOperations::clear (outputChannelData[ch], numSamples);

    // Relaxed order is enough here, because only the count itself is read, to see whether it
    // moves.
    blocks->fetch_add (1, std::memory_order_relaxed);
    priorityWatch->regainIfAsked();
}

void HeartbeatCallback::audioDeviceAboutToStart (juce::AudioIODevice*)
{
    starts->fetch_add (1, std::memory_order_relaxed);
}
} // namespace zq
