#pragma once

// Shared set-up for the rack tests: an engine on a made-up device, test
// plug-ins prepared the way the load road prepares them, and device blocks
// driven straight into RackEngine::processBlock (no audio device needed).

#include "engine/ChannelGraph.h"
#include "engine/ChannelMuteProcessor.h"
#include "engine/PeakMeterProcessor.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "harness/CapturedLog.h"
#include "harness/TestPlugins.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <memory>

namespace zq::test
{
struct SlotPluginOptions
{
    bool enableAllBuses = false;           // as the load road does
    bool monoMainBusOnMonoChannel = true;  // as the load road does
    bool monoMainBus = false;              // a mono-only plug-in, whatever the channel
};

inline juce::PluginDescription cachedDescription (const juce::String& name)
{
    static std::map<juce::String, juce::PluginDescription> descriptions;
    auto found = descriptions.find (name);
    if (found == descriptions.end())
        found = descriptions.emplace (name, describeTestPlugin (name)).first;
    return found->second;
}

// Makes the main buses of a plug-in mono, as a mono channel does with every
// plug-in it loads.
inline void forceMonoMainBus (juce::AudioProcessor& plugin)
{
    auto layout = plugin.getBusesLayout();
    bool changed = false;
    for (auto* buses : { &layout.inputBuses, &layout.outputBuses })
    {
        if (! buses->isEmpty() && buses->getReference (0) != juce::AudioChannelSet::mono())
        {
            buses->getReference (0) = juce::AudioChannelSet::mono();
            changed = true;
        }
    }
    if (changed)
    {
        EXPECT_TRUE (plugin.setBusesLayout (layout)) << plugin.getName();
    }
}

// A test plug-in set up and warmed up as the load road does before insertion.
inline std::unique_ptr<juce::AudioPluginInstance> makeSlotPlugin (const juce::String& name, int channelWidth,
                                                                  double sampleRate, int blockSize,
                                                                  SlotPluginOptions options = {})
{
    juce::String error;
    auto plugin = createTestPlugin (name, sampleRate, blockSize, &error);
    if (plugin == nullptr)
    {
        ADD_FAILURE() << "cannot create " << name << ": " << error;
        return nullptr;
    }

    if (options.enableAllBuses)
        plugin->enableAllBuses();
    if (options.monoMainBus || (channelWidth == 1 && options.monoMainBusOnMonoChannel))
        forceMonoMainBus (*plugin);

    plugin->prepareToPlay (sampleRate, blockSize);
    const int channels = juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
    juce::AudioBuffer<float> silence (juce::jmax (1, channels), blockSize);
    juce::MidiBuffer noMidi;
    for (int i = 0; i < 3; ++i)
    {
        silence.clear();
        plugin->processBlock (silence, noMidi);
    }
    return plugin;
}

inline bool insertTestPlugin (RackEngine& engine, int channel, int slot, const juce::String& name,
                              SlotPluginOptions options = {})
{
    auto& target = *engine.channels[(size_t) channel];
    auto plugin = makeSlotPlugin (name, target.numChannels, engine.sampleRate, engine.blockSize, options);
    if (plugin == nullptr)
        return false;
    return target.insertPluginInstance (slot, std::move (plugin), cachedDescription (name));
}


using SignalFn = std::function<float (int channel, juce::int64 sample)>;

// A distinct, exactly representable value for every input channel and sample.
inline float testSignal (int channel, juce::int64 sample)
{
    return (float) (channel + 1) * 0.0625f + (float) (sample % 512) * (1.0f / 4096.0f);
}

// The rack engine on a made-up device, fed block by block from the test.
class RackFixture : public ::testing::Test
{
protected:
    void makeEngine (int inputs, int outputs, double sampleRate = 48000.0, int blockSize = 128,
                     RackEngine::Dispatch dispatch = RackEngine::Dispatch::workerPool)
    {
        engine = std::make_unique<RackEngine> (formats, dispatch);
        engine->numPhysicalInputs = inputs;
        engine->numPhysicalOutputs = outputs;
        engine->prepareToPlay (sampleRate, blockSize);
        deviceChannels = juce::jmax (inputs, outputs);
    }

    RackChannel& channel (int index) { return *engine->channels[(size_t) index]; }

    // One device block as the processor player hands it over: the inputs in
    // the first channels, the outputs written back into the same buffer.
    juce::AudioBuffer<float> runBlock (int numSamples, const SignalFn& input = testSignal,
                                       const juce::MidiBuffer* deviceMidi = nullptr)
    {
        juce::AudioBuffer<float> device (deviceChannels, numSamples);
        for (int ch = 0; ch < deviceChannels; ++ch)
            for (int i = 0; i < numSamples; ++i)
                device.setSample (ch, i, ch < engine->numPhysicalInputs ? input (ch, samplePosition + i) : 0.0f);

        juce::MidiBuffer midi;
        if (deviceMidi != nullptr)
            midi = *deviceMidi;
        engine->processBlock (device, midi);
        samplePosition += numSamples;
        return device;
    }

    // Several blocks, output channel `outputChannel` joined into one vector.
    std::vector<float> runStream (int blocks, int numSamples, int outputChannel, const SignalFn& input = testSignal)
    {
        std::vector<float> out;
        for (int b = 0; b < blocks; ++b)
        {
            auto device = runBlock (numSamples, input);
            for (int i = 0; i < numSamples; ++i)
                out.push_back (device.getSample (outputChannel, i));
        }
        return out;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<RackEngine> engine;
    int deviceChannels = 2;
    juce::int64 samplePosition = 0;
};
} // namespace zq::test
