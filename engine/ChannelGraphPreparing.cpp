#include "engine/ChannelGraph.h"

namespace zq
{
// Preparing. The graph prepares its node processors itself, on the calling
// thread, while the caller holds the rack engine's lock. The framework's own
// graph would do it from a later message-thread callback when prepared from
// another thread (the device start or the dummy driver), and this graph's
// processBlock, which calls the processors directly, could then meet a
// plug-in in the middle of its prepareToPlay.

int ChannelGraph::getPaddingCapacity() const
{
    return juce::jmax (0, paddingRing.getNumSamples() - juce::jmax (256, preparedBlockSize));
}

int ChannelGraph::scratchChannelsNeeded() const
{
    int needed = numChannels + sidechainChannels;
    for (int s = 0; s < numSlots; ++s)
        if (slotNodes[(size_t) s] != nullptr)
            needed = juce::jmax (needed, slotBusInfo[(size_t) s].totalInputs, slotBusInfo[(size_t) s].totalOutputs);
    return needed;
}

void ChannelGraph::sizeScratchBuffers (int blockSize)
{
    const int capacity = 2 * juce::jmax (256, blockSize);
    const int channels = scratchChannelsNeeded();

    if (channels != scratchCapacityChannels || capacity != scratchCapacitySamples)
    {
        slotScratch.setSize (channels, capacity, false, true, false);
        dryCopy.setSize (numChannels, capacity, false, true, false);
        scratchCapacityChannels = channels;
        scratchCapacitySamples = capacity;
    }
}

void ChannelGraph::prepareNodeProcessor (juce::AudioProcessor& processor)
{
    // A hosted plug-in that is active ignores a prepareToPlay with the rate
    // and block size it already has, and the details set below would make
    // the new ones look old: released first, it really hears of a larger
    // block instead of overrunning its buffers on the first one.
    if (processor.getSampleRate() != getSampleRate() || processor.getBlockSize() != getBlockSize())
        processor.releaseResources();

    processor.setProcessingPrecision (juce::AudioProcessor::singlePrecision);
    processor.setRateAndBufferSizeDetails (getSampleRate(), getBlockSize());
    processor.prepareToPlay (getSampleRate(), getBlockSize());
}

void ChannelGraph::setPlayHead (juce::AudioPlayHead* newPlayHead)
{
    juce::AudioProcessorGraph::setPlayHead (newPlayHead);
    blockPlayHead = newPlayHead;
}

void ChannelGraph::prepareToPlay (double sampleRate, int blockSize)
{
    const juce::ScopedLock sl (getCallbackLock());
    setRateAndBufferSizeDetails (sampleRate, blockSize);
    blockRate = sampleRate;
    preparedBlockSize = blockSize;

    const int ringLength = juce::jmax (256, blockSize) + 8 + (sampleRate > 0.0 ? (int) sampleRate : 48000);
    if (paddingRing.getNumSamples() != ringLength || paddingRing.getNumChannels() != numChannels)
        paddingRing.setSize (numChannels, ringLength, false, true, false);
    paddingRing.clear();
    paddingWritePos = 0;

    sizeScratchBuffers (blockSize);
    crossfadeLength = juce::jmax (1, (int) (sampleRate * 0.01));

    for (auto* node : getNodes())
        if (auto* processor = node->getProcessor())
            prepareNodeProcessor (*processor);
    prepared = true;

    // The ring may have shrunk with the sample rate: the padding must fit the
    // new one, or the block road would skip it without a word.
    updateLatencyPadding();
}

void ChannelGraph::releaseResources()
{
    const juce::ScopedLock sl (getCallbackLock());
    for (auto* node : getNodes())
        if (auto* processor = node->getProcessor())
            processor->releaseResources();
    prepared = false;
}

void ChannelGraph::updateLatencyPadding()
{
    int slotLatency = 0;
    for (const auto& node : slotNodes)
        if (node != nullptr && node->getProcessor() != nullptr)
            slotLatency += juce::jmax (0, node->getProcessor()->getLatencySamples());

    int wanted = juce::jmax (0, latencyReserve - slotLatency);
    const int capacity = getPaddingCapacity();

    if (wanted > capacity)
    {
        const auto line = "[Latency] reserve " + juce::String (wanted)
                          + " samples exceeds the padding buffer; clamping to " + juce::String (capacity);
        juce::MessageManager::callAsync ([line] { juce::Logger::writeToLog (line); });
        wanted = capacity;
    }

    if (wanted > 0 && paddingDelay == 0)
    {
        paddingRing.clear();
        paddingWritePos = 0;
    }
    paddingDelay = wanted;
}
} // namespace zq
