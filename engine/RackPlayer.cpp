/*
 * Plays one juce::AudioProcessor on an audio device. The device callbacks prepare and release the
 * processor, and each device block is copied into blockBuffer, processed there and copied out. One
 * lock covers the processor pointer, the sizes and the buffer, so setProcessor and device start
 * and stop cannot overlap a block being processed. A device block longer than the prepared
 * blockSize is cut into slices of at most blockSize samples, and its MIDI is shifted to each
 * slice's start. Incoming MIDI is queued in messageCollector and drained once per device block.
 */
#include "engine/RackPlayer.h"

namespace zq
{
RackPlayer::RackPlayer()
{
    // MIDI can arrive before the first device start.
    messageCollector.reset (48000.0);
    // Reserving space up front lets the callback fill these buffers without growing them in the
    // usual case.
    incomingMidi.ensureSize ((size_t) midiBytesReserved);
    sliceMidi.ensureSize ((size_t) midiBytesReserved);
}

RackPlayer::~RackPlayer()
{
    // If the current processor is prepared, it is released here before the player goes away.
    setProcessor (nullptr);
}

void RackPlayer::setProcessor (juce::AudioProcessor* processorToPlay)
{
    const juce::ScopedLock sl (lock);
    if (processor == processorToPlay)
        return;

    // The incoming processor is prepared while the old one is still set, and it is only prepared
    // when a device is running.
    if (processorToPlay != nullptr && isDeviceRunning())
        prepareProcessor (*processorToPlay);

    auto* released = isPrepared() ? processor : nullptr;
    processor = processorToPlay;
    // With no processor, only the device's channel counts size the buffer.
    if (processor == nullptr)
        processorInputs = processorOutputs = 0;
    sizeBuffers();

    if (released != nullptr)
        released->releaseResources();
}

void RackPlayer::prepareForDevice (double newSampleRate, int newBlockSize, int newDeviceInputs, int newDeviceOutputs)
{
    const juce::ScopedLock sl (lock);
    // The processor is released under the old settings and prepared again under the new ones. A
    // non-positive rate leaves the collector at its previous rate.
    if (isPrepared())
        processor->releaseResources();

    sampleRate = newSampleRate;
    blockSize = newBlockSize;
    deviceInputs = newDeviceInputs;
    deviceOutputs = newDeviceOutputs;
    if (sampleRate > 0.0)
        messageCollector.reset (sampleRate);

    if (isPrepared())
        prepareProcessor (*processor);
    sizeBuffers();
}

void RackPlayer::prepareProcessor (juce::AudioProcessor& processorToPrepare)
{
    processorToPrepare.setPlayConfigDetails (deviceInputs, deviceOutputs, sampleRate, blockSize);
    processorToPrepare.setProcessingPrecision (juce::AudioProcessor::singlePrecision);
    processorToPrepare.prepareToPlay (sampleRate, blockSize);

    // A processor that refused the device's layout keeps its own.
    processorInputs = processorToPrepare.getTotalNumInputChannels();
    processorOutputs = processorToPrepare.getTotalNumOutputChannels();
}

void RackPlayer::sizeBuffers()
{
    // For example, a device with 2 inputs and 8 outputs and a processor with 4 inputs and 6
    // outputs give 8 channels. The buffer is always at least 1 by 1.
    const int channels = juce::jmax (1, juce::jmax (deviceInputs, deviceOutputs), juce::jmax (processorInputs, processorOutputs));
    blockBuffer.setSize (channels, juce::jmax (1, blockSize));
    blockBuffer.clear();
}

void RackPlayer::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    prepareForDevice (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples(),
                      device->getActiveInputChannels().countNumberOfSetBits(),
                      device->getActiveOutputChannels().countNumberOfSetBits());
}

void RackPlayer::audioDeviceStopped()
{
    const juce::ScopedLock sl (lock);
    if (isPrepared())
        processor->releaseResources();

    sampleRate = 0.0;
    blockSize = 0;
    // The processor stays set, but with a zero rate and block size it has nothing to be prepared
    // for until the next start.
    blockBuffer.setSize (1, 1);
}

void RackPlayer::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    messageCollector.addMessageToQueue (message);
}

//==============================================================================
// The device's thread.

void RackPlayer::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                                   int numOutputs, int numSamples,
                                                   const juce::AudioIODeviceCallbackContext&)
{
    const InsideBlock inside (insideBlock);
    const juce::ScopedLock sl (lock);

    // MIDI is drained even for blocks that are only cleared, so queued messages do not spill into
    // a later block.
    incomingMidi.clear();
    messageCollector.removeNextBlockOfMessages (incomingMidi, numSamples);

    if (! isPrepared())
    {
        clearOutputs (outputs, numOutputs, numSamples);
        return;
    }

    // Holding the processor's own callback lock keeps its suspend state and processing from
    // changing during the block.
    const juce::ScopedLock processorLock (processor->getCallbackLock());
    if (processor->isSuspended())
    {
        clearOutputs (outputs, numOutputs, numSamples);
        return;
    }

    if (numSamples <= blockSize)
    {
        playSlice (inputs, numInputs, outputs, numOutputs, 0, numSamples, incomingMidi);
        return;
    }

    // For example, 600 samples with a blockSize of 256 play slices of 256, 256 and 88 samples,
    // starting at offsets 0, 256 and 512.
    for (int offset = 0; offset < numSamples; offset += blockSize)
    {
        const int length = juce::jmin (blockSize, numSamples - offset);
        sliceMidi.clear();
        // Events in the slice's range are moved back by the offset, so each slice's MIDI starts at
        // sample 0.
        sliceMidi.addEvents (incomingMidi, offset, length, -offset);
        playSlice (inputs, numInputs, outputs, numOutputs, offset, length, sliceMidi);
    }
}

// The buffer was made for the device's block when the device started; a
// shorter slice reuses its memory.
void RackPlayer::playSlice (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                            int offset, int numSamples, juce::MidiBuffer& midi)
{
    blockBuffer.setSize (blockBuffer.getNumChannels(), numSamples, false, false, true);

    for (int ch = 0; ch < blockBuffer.getNumChannels(); ++ch)
    {
        auto* destination = blockBuffer.getWritePointer (ch);
        // Channels the processor does not take, or that the device does not supply, are cleared so
        // the buffer holds no data from a previous block.
        if (ch < processorInputs && ch < numInputs && inputs[ch] != nullptr)
            juce::FloatVectorOperations::copy (destination, inputs[ch] + offset, numSamples);
        else
            juce::FloatVectorOperations::clear (destination, numSamples);
    }

    processor->processBlock (blockBuffer, midi);

    for (int ch = 0; ch < numOutputs; ++ch)
    {
        if (outputs[ch] == nullptr)
            continue;
        // Device outputs beyond the processor's output count are silenced. Each slice writes at
        // its own offset in the device buffers.
        if (ch < processorOutputs)
            juce::FloatVectorOperations::copy (outputs[ch] + offset, blockBuffer.getReadPointer (ch), numSamples);
        else
            juce::FloatVectorOperations::clear (outputs[ch] + offset, numSamples);
    }
}

void RackPlayer::clearOutputs (float* const* outputs, int numOutputs, int numSamples)
{
    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear (outputs[ch], numSamples);
}
} // namespace zq
