// Cost of the rack engine's block road: N channels (mono or stereo) with five
// slots each, empty or filled with the test kit's gain plug-in, at several
// block sizes. Prints the median and mean cost of one block and the cost per
// slot. Plug-ins are the real VST3 test kit, hosted as the program hosts them.

#include "engine/ChannelGraph.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "harness/TestHome.h"
#include "harness/TestPlugins.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{
// The rate for every prepareToPlay and plug-in, and the base of the real-time budget: a block of
// 128 samples lasts 128 / 48000 s, about 2667 microseconds.
constexpr double sampleRate = 48000.0;
// measure divides by this count and indexes its middle, so it must stay above zero.
constexpr int measuredBlocks = 1000;
constexpr int warmupBlocks = 100;

// Returns null, after printing the format's error, when the instance cannot be made.
std::unique_ptr<juce::AudioPluginInstance> makeGain (int width, int blockSize, const juce::PluginDescription& description)
{
    juce::VST3PluginFormat format;
    juce::String error;
    auto plugin = format.createInstanceFromDescription (description, sampleRate, blockSize, error);
    if (plugin == nullptr)
    {
        std::fprintf (stderr, "cannot create the gain plug-in: %s\n", error.toRawUTF8());
        return nullptr;
    }

    // For width 1 the first input and output bus are switched to mono before prepareToPlay, so the
    // plug-in is prepared with the channel's layout.
    if (width == 1)
    {
        auto layout = plugin->getBusesLayout();
        layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
        layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
        plugin->setBusesLayout (layout);
    }
    plugin->prepareToPlay (sampleRate, blockSize);
    return plugin;
}

struct Result
{
    double medianMicros = 0.0;
    double meanMicros = 0.0;
};

// Each call reseeds the noise with 42, so every row feeds the engine the same input sequence.
Result measure (zq::RackEngine& engine, int deviceChannels, int blockSize)
{
    juce::AudioBuffer<float> device (deviceChannels, blockSize);
    juce::MidiBuffer midi;
    juce::Random random (42);
    std::vector<double> micros;
    micros.reserve (measuredBlocks);

    for (int b = 0; b < warmupBlocks + measuredBlocks; ++b)
    {
        // The buffer is refilled with noise in [-0.25, 0.25) before each block, outside the timed
        // span, so each block's input is new noise whatever the engine left in the buffer.
        for (int ch = 0; ch < deviceChannels; ++ch)
            for (int i = 0; i < blockSize; ++i)
                device.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);

        const auto start = std::chrono::steady_clock::now();
        engine.processBlock (device, midi);
        const auto end = std::chrono::steady_clock::now();

        // The first 100 blocks are run but not recorded.
        if (b >= warmupBlocks)
            micros.push_back (std::chrono::duration<double, std::micro> (end - start).count());
    }

    Result result;
    for (double m : micros)
        result.meanMicros += m;
    result.meanMicros /= (double) micros.size();
    // nth_element puts the value that sorted order would hold at index 500 in its place; with 1000
    // values that is the upper of the two middle ones.
    std::nth_element (micros.begin(), micros.begin() + (long) micros.size() / 2, micros.end());
    result.medianMicros = micros[micros.size() / 2];
    return result;
}
} // namespace

// Two widths, three channel counts, empty or filled, and two dispatch modes give 24 engines, each
// measured at four block sizes: 96 rows.
int main()
{
    zq::test::TestHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::AudioPluginFormatManager formats;
    // One description is resolved once and every gain instance is made from it.
    const auto gain = zq::test::describeTestPlugin ("ZQ Test Gain");

    std::printf ("Rack block road, %d blocks per row (after %d warm-up blocks), %g Hz, 5 slots per channel\n",
                 measuredBlocks, warmupBlocks, sampleRate);
    std::printf ("%-8s %-6s %-6s %-8s %6s %12s %12s %12s %9s\n", "channels", "width", "slots", "dispatch",
                 "block", "median us", "mean us", "us per slot", "% budget");

    for (const int width : { 1, 2 })
    {
        for (const int channelCount : { 8, 32, 64 })
        {
            for (const bool filled : { false, true })
            for (const auto dispatch : { zq::RackEngine::Dispatch::audioThreadOnly, zq::RackEngine::Dispatch::workerPool })
            {
                // A mono channel takes one device channel and a stereo one two: 64 stereo channels
                // need 128.
                const int deviceChannels = channelCount * width;
                zq::RackEngine engine (formats, dispatch);
                engine.numPhysicalInputs = deviceChannels;
                engine.numPhysicalOutputs = deviceChannels;
                // Prepared at 256, the largest block size measured, before the channels are added
                // and the plug-ins made at 256; each block size is prepared again before it is
                // measured.
                engine.prepareToPlay (sampleRate, 256);

                for (int c = 0; c < channelCount; ++c)
                {
                    engine.addChannel (width);
                    if (! filled)
                        continue;
                    // A failed insertion ends the program with 1 and leaves the table unfinished.
                    for (int s = 0; s < zq::ChannelGraph::numSlots; ++s)
                        if (! engine.channels.back()->insertPluginInstance (s, makeGain (width, 256, gain), gain))
                            return 1;
                }

                for (const int blockSize : { 32, 64, 128, 256 })
                {
                    engine.prepareToPlay (sampleRate, blockSize);
                    const auto r = measure (engine, deviceChannels, blockSize);
                    // A block of 32 samples gives 666.7 microseconds, so a median of 66.7 prints
                    // as 10.0%.
                    const double budgetMicros = blockSize / sampleRate * 1.0e6;
                    std::printf ("%-8d %-6s %-6s %-8s %6d %12.1f %12.1f %12.3f %8.1f%%\n", channelCount,
                                 width == 1 ? "mono" : "stereo", filled ? "gain" : "empty",
                                 dispatch == zq::RackEngine::Dispatch::workerPool ? "pool" : "inline", blockSize,
                                 r.medianMicros, r.meanMicros,
                                 r.medianMicros / (channelCount * zq::ChannelGraph::numSlots),
                                 r.medianMicros / budgetMicros * 100.0);
                    // Each row shows as soon as it is measured.
                    std::fflush (stdout);
                }
            }
        }
    }
    return 0;
}
