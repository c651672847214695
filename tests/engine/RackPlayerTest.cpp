// The rack player between the device and its processor: the device's
// channels in and out, blocks longer than the device announced, MIDI from
// the inputs, silence whenever nothing may play, and the processor prepared
// and released with the device.

#include "engine/InternalProcessor.h"
#include "engine/RackPlayer.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq::test
{
namespace
{
// Doubles every channel it is handed and writes down what it was given.
class DoublingProcessor : public InternalProcessor
{
public:
    // Both buses are stereo, but isBusesLayoutSupported accepts any layout. The shape test expects
    // the player to resize them to the device's channel counts before it prepares.
    DoublingProcessor()
        : InternalProcessor (BusesProperties()
                                 .withInput ("In", juce::AudioChannelSet::stereo(), true)
                                 .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "Doubling"; }
    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

    // Counts the calls and keeps the last rate and block size, so the tests can check what the
    // player passed in and how often.
    void prepareToPlay (double sampleRate, int blockSize) override
    {
        ++prepares;
        preparedRate = sampleRate;
        preparedBlock = blockSize;
    }

    void releaseResources() override { ++releases; }

    // Each call records its length, so a callback split into slices shows up as a list such as
    // {64, 64, 64, 32}. It counts MIDI events whose position falls outside that slice. The gain of
    // 2 separates processed output from pass-through: an input of 0.01 comes out as 0.02.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        sliceLengths.push_back (buffer.getNumSamples());
        for (const auto event : midi)
        {
            ++midiEvents;
            eventsOutsideTheSlice += (event.samplePosition < 0 || event.samplePosition >= buffer.getNumSamples()) ? 1 : 0;
        }
        buffer.applyGain (2.0f);
    }

    int prepares = 0, releases = 0;
    double preparedRate = 0.0;
    int preparedBlock = 0;
    std::vector<int> sliceLengths;
    int midiEvents = 0, eventsOutsideTheSlice = 0;
};

// Device buffers: input channel i carries (i + 1) / 100, the outputs start
// out holding rubbish the player must overwrite.
struct DeviceBlock
{
    // Each buffer keeps at least one channel, so a shape with zero inputs such as {0, 2, 32} still
    // has a pointer array. play still reports the requested count of 0.
    DeviceBlock (int inputs, int outputs, int numSamples)
        : in (juce::jmax (1, inputs), numSamples), out (juce::jmax (1, outputs), numSamples), numInputs (inputs),
          numOutputs (outputs), numSamples (numSamples)
    {
        for (int ch = 0; ch < in.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (in.getWritePointer (ch), inputLevel (ch), numSamples);
        // Outputs start at 9.0, so any output channel the player leaves alone shows up in
        // outputRange instead of passing as silence.
        for (int ch = 0; ch < out.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (out.getWritePointer (ch), 9.0f, numSamples);
    }

    // Channel 0 carries 0.01 and channel 63 carries 0.64, so every channel has its own level.
    static float inputLevel (int channel) { return (float) (channel + 1) / 100.0f; }

    // Passes the requested channel counts rather than the buffers' counts, and an empty callback
    // context.
    void play (RackPlayer& player)
    {
        player.audioDeviceIOCallbackWithContext (in.getArrayOfReadPointers(), numInputs, out.getArrayOfWritePointers(),
                                                 numOutputs, numSamples, {});
    }

    // The lowest and highest sample of an output channel.
    juce::Range<float> outputRange (int channel) const { return out.findMinMax (channel, 0, numSamples); }

    juce::AudioBuffer<float> in, out;
    int numInputs, numOutputs, numSamples;
};

struct DeviceShape
{
    int inputs, outputs, blockSize;
};

class RackPlayerShapes : public ::testing::TestWithParam<DeviceShape> {};

// Output channel ch must equal twice input channel ch where that input exists, and zero otherwise.
// With {8, 2, 64}, outputs 0 and 1 hold 0.02 and 0.04. With {2, 8, 64}, outputs 2 to 7 must hold 0
// instead of the 9.0 they started with.
TEST_P (RackPlayerShapes, TheProcessorTakesTheDevicesChannelsAndEveryOutputIsWritten)
{
    const auto shape = GetParam();
    DoublingProcessor processor;
    RackPlayer player;
    player.setProcessor (&processor);
    player.prepareForDevice (44100.0, shape.blockSize, shape.inputs, shape.outputs);

    EXPECT_EQ (processor.getTotalNumInputChannels(), shape.inputs);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), shape.outputs);
    EXPECT_EQ (processor.preparedRate, 44100.0);
    EXPECT_EQ (processor.preparedBlock, shape.blockSize);

    DeviceBlock block (shape.inputs, shape.outputs, shape.blockSize);
    block.play (player);
    for (int ch = 0; ch < shape.outputs; ++ch)
    {
        // An output without an input of the same number carries what the
        // processor made of silence.
        const float expected = ch < shape.inputs ? 2.0f * DeviceBlock::inputLevel (ch) : 0.0f;
        // A range whose minimum and maximum are both the expected value means every sample of the
        // block has that value.
        EXPECT_EQ (block.outputRange (ch), juce::Range<float> (expected, expected)) << "output " << ch;
    }
    player.setProcessor (nullptr);
}

// The shapes are matched stereo, a wide 64-by-64 device, no inputs at all, more inputs than
// outputs, and more outputs than inputs.
INSTANTIATE_TEST_SUITE_P (Devices, RackPlayerShapes,
                          ::testing::Values (DeviceShape { 2, 2, 64 }, DeviceShape { 64, 64, 128 },
                                             DeviceShape { 0, 2, 32 }, DeviceShape { 8, 2, 64 },
                                             DeviceShape { 2, 8, 64 }));

TEST (RackPlayer, ALongerCallbackIsPlayedInSlicesOfTheDeviceBlockWithEveryMidiEventInItsSlice)
{
    DoublingProcessor processor;
    RackPlayer player;
    player.setProcessor (&processor);
    player.prepareForDevice (48000.0, 64, 2, 2);

    DeviceBlock warmUp (2, 2, 64);
    warmUp.play (player);
    // Five note-ons, notes 60 to 64, are stamped with the current high-resolution clock in seconds
    // and handed in with a null source, as from an input device.
    for (int note = 0; note < 5; ++note)
    {
        auto message = juce::MidiMessage::noteOn (1, 60 + note, (juce::uint8) 100);
        message.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);
        player.handleIncomingMidiMessage (nullptr, message);
    }
    // Drops the warm-up block's length, so only the slices of the long callback are compared.
    processor.sliceLengths.clear();

    // 224 samples is 3 × 64 + 32, hence the expected slices {64, 64, 64, 32}. All five events must
    // arrive with a position inside the slice that carries them.
    DeviceBlock block (2, 2, 224);
    block.play (player);
    EXPECT_EQ (processor.sliceLengths, (std::vector<int> { 64, 64, 64, 32 }));
    EXPECT_EQ (processor.midiEvents, 5);
    EXPECT_EQ (processor.eventsOutsideTheSlice, 0);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (block.outputRange (ch), juce::Range<float> (2.0f * DeviceBlock::inputLevel (ch), 2.0f * DeviceBlock::inputLevel (ch)));
    player.setProcessor (nullptr);
}

TEST (RackPlayer, IsSilentWithoutAProcessorBeforeTheDeviceStartsAndWhileTheProcessorIsSuspended)
{
    // Builds a fresh processor and player, applies the arrangement, and plays one 64-sample stereo
    // block. It reports whether both outputs are exactly zero, which also proves the 9.0 prefill
    // was overwritten.
    const auto silentAfter = [] (const std::function<void (RackPlayer&, DoublingProcessor&)>& arrange) {
        DoublingProcessor processor;
        RackPlayer player;
        arrange (player, processor);
        DeviceBlock block (2, 2, 64);
        block.play (player);
        // A default juce::Range<float> runs from 0 to 0, so this holds only when every sample is
        // zero.
        const bool silent = block.outputRange (0) == juce::Range<float>() && block.outputRange (1) == juce::Range<float>();
        player.setProcessor (nullptr);
        return silent;
    };

    EXPECT_TRUE (silentAfter ([] (RackPlayer& player, DoublingProcessor&) { player.prepareForDevice (48000.0, 64, 2, 2); }))
        << "no processor";
    EXPECT_TRUE (silentAfter ([] (RackPlayer& player, DoublingProcessor& processor) { player.setProcessor (&processor); }))
        << "no device yet";
    // A processor and a prepared device are both present, but the processor is suspended.
    EXPECT_TRUE (silentAfter ([] (RackPlayer& player, DoublingProcessor& processor) {
        player.setProcessor (&processor);
        player.prepareForDevice (48000.0, 64, 2, 2);
        processor.suspendProcessing (true);
    })) << "suspended";
}

TEST (RackPlayer, PreparesAndReleasesTheProcessorWithTheDeviceAndOnReplacement)
{
    DoublingProcessor first, second;
    RackPlayer player;

    player.setProcessor (&first);
    // Without a device there is nothing to prepare for; the first prepare happens at
    // prepareForDevice.
    EXPECT_EQ (first.prepares, 0) << "no device: nothing to prepare for";
    player.prepareForDevice (48000.0, 128, 2, 2);
    EXPECT_EQ (first.prepares, 1);

    player.setProcessor (&second);
    EXPECT_EQ (second.prepares, 1) << "the new one is prepared for the running device";
    EXPECT_EQ (first.releases, 1) << "the replaced one is released";

    // Stopping the device releases the current processor. Detaching it afterwards must not release
    // it a second time, so the count stays at 1.
    player.audioDeviceStopped();
    EXPECT_EQ (second.releases, 1);
    player.setProcessor (nullptr);
    EXPECT_EQ (second.releases, 1) << "not released twice";

    // Reattached while no device runs, first is prepared only by the next prepareForDevice, at 96
    // kHz, which makes its count 2.
    player.setProcessor (&first);
    player.prepareForDevice (96000.0, 32, 2, 2);
    EXPECT_EQ (first.prepares, 2);
    EXPECT_EQ (first.preparedRate, 96000.0);
    // A new rate on a running device releases first (releases 2) before preparing again (prepares
    // 3).
    player.prepareForDevice (48000.0, 64, 2, 2);
    EXPECT_EQ (first.releases, 2) << "a device restart releases before preparing again";
    EXPECT_EQ (first.prepares, 3);
    // Detaching a processor that is still prepared releases it, bringing the count to 3.
    player.setProcessor (nullptr);
    EXPECT_EQ (first.releases, 3);
}
} // namespace
} // namespace zq::test
