#pragma once

// What the rack benchmarks share: the plug-in of a chain (a kit plug-in by a
// short name, or any VST3 bundle by its path), instances prepared the way the
// load road prepares them, a logger that keeps the engine's lines out of the
// tables, and small helpers for options and the machine's state.

#include "engine/ChannelGraph.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "harness/TestPlugins.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace zq::bench
{
constexpr double sampleRate = 48000.0;

// The plug-in every slot of a chain holds; no description means empty slots.
struct ChainPlugin
{
    juce::String label; // short name for the tables: "none", "gain", "heavy", or the plug-in's name
    juce::String bundle;
    std::unique_ptr<juce::PluginDescription> description;

    bool isEmpty() const { return description == nullptr; }
};

inline juce::String labelFor (const juce::String& name)
{
    return name.replaceCharacters (" =\t", "___");
}

// "none", "gain", "heavy" (the test kit), or a path to any VST3 bundle.
inline bool resolveChainPlugin (const juce::String& choice, ChainPlugin& out, juce::String& error)
{
    out.description.reset();
    out.bundle.clear();

    if (choice == "none" || choice == "empty")
    {
        out.label = "none";
        return true;
    }

    juce::String path = choice;
    if (choice == "gain")
        path = zq::test::testPluginBundle ("ZQ Test Gain").getFullPathName();
    else if (choice == "heavy")
        path = zq::test::testPluginBundle ("ZQ Test Heavy").getFullPathName();

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, juce::File::getCurrentWorkingDirectory().getChildFile (path).getFullPathName());
    if (found.isEmpty())
    {
        error = "no VST3 plug-in in " + path;
        return false;
    }

    out.bundle = path;
    out.description = std::make_unique<juce::PluginDescription> (*found[0]);
    out.label = (choice == "gain" || choice == "heavy") ? choice : labelFor (found[0]->name);
    return true;
}

// Mono main buses on a mono channel, as the load road forces them.
inline void forceMonoMainBus (juce::AudioProcessor& plugin)
{
    auto layout = plugin.getBusesLayout();
    for (auto* buses : { &layout.inputBuses, &layout.outputBuses })
        if (! buses->isEmpty())
            buses->getReference (0) = juce::AudioChannelSet::mono();
    plugin.setBusesLayout (layout);
}

// One instance, set up and warmed up as the load road does before insertion.
inline std::unique_ptr<juce::AudioPluginInstance> makeSlotInstance (const juce::PluginDescription& description,
                                                                    int channelWidth, int blockSize)
{
    juce::VST3PluginFormat format;
    juce::String error;
    auto plugin = format.createInstanceFromDescription (description, sampleRate, blockSize, error);
    if (plugin == nullptr)
    {
        std::fprintf (stderr, "cannot create %s: %s\n", description.name.toRawUTF8(), error.toRawUTF8());
        return nullptr;
    }

    if (channelWidth == 1)
        forceMonoMainBus (*plugin);

    plugin->prepareToPlay (sampleRate, blockSize);
    const int channels = juce::jmax (1, plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
    juce::AudioBuffer<float> silence (channels, blockSize);
    juce::MidiBuffer noMidi;
    for (int i = 0; i < 3; ++i)
    {
        silence.clear();
        plugin->processBlock (silence, noMidi);
    }
    return plugin;
}

// The instances of one chain, made one after the other before anything else
// of their variant, so that every variant's plug-ins lie together in memory
// the same way: a rack's or graph's own allocations between them would make
// the comparison one of heap layouts (it moves the figures by some percent).
inline std::vector<std::unique_ptr<juce::AudioPluginInstance>> makeChainInstances (const ChainPlugin& plugin, int count,
                                                                                    int width, int blockSize)
{
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    if (plugin.isEmpty())
        return instances;

    for (int i = 0; i < count; ++i)
    {
        auto instance = makeSlotInstance (*plugin.description, width, blockSize);
        if (instance == nullptr)
            return {};
        instances.push_back (std::move (instance));
    }
    return instances;
}

// N channels of the given width on a made-up device with just enough
// physical channels, every slot holding the chain's plug-in.
inline std::unique_ptr<RackEngine> makeRack (juce::AudioPluginFormatManager& formats, RackEngine::Dispatch dispatch,
                                             int channels, int width, const ChainPlugin& plugin, int blockSize)
{
    auto instances = makeChainInstances (plugin, channels * ChannelGraph::numSlots, width, blockSize);
    if (! plugin.isEmpty() && instances.empty())
        return nullptr;

    auto engine = std::make_unique<RackEngine> (formats, dispatch);
    engine->numPhysicalInputs = channels * width;
    engine->numPhysicalOutputs = channels * width;
    engine->prepareToPlay (sampleRate, blockSize);

    // As a session opens: every channel first, then the plug-ins go in.
    for (int c = 0; c < channels; ++c)
        engine->addChannel (width);

    size_t next = 0;
    for (auto& channel : engine->channels)
        for (int s = 0; s < ChannelGraph::numSlots && ! plugin.isEmpty(); ++s)
            if (! channel->insertPluginInstance (s, std::move (instances[next++]), *plugin.description))
                return nullptr;
    return engine;
}

// Drops the engine's log lines: the tables are the output.
class SilentLogger final : public juce::Logger
{
public:
    SilentLogger() { juce::Logger::setCurrentLogger (this); }
    ~SilentLogger() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String&) override {}
};

inline std::string loadAverage()
{
    std::string text;
    std::getline (std::ifstream ("/proc/loadavg"), text);
    return text;
}

// "8,32,64" -> { 8, 32, 64 }; empty entries and values below 1 are dropped.
inline std::vector<int> parseIntList (const juce::String& text)
{
    std::vector<int> values;
    for (const auto& item : juce::StringArray::fromTokens (text, ",", ""))
        if (const int v = item.trim().getIntValue(); v > 0)
            values.push_back (v);
    return values;
}
} // namespace zq::bench
