// The probe's one block, on real instances in this process.

#include "harness/TestPlugins.h"
#include "scanning/PluginScannerWorker.h"

#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
TEST (ProbeBlock, BufferCoversEveryChannelTheInstanceKeeps)
{
    juce::ScopedJuceInitialiser_GUI gui;

    // QuadIn keeps its four-channel input whatever it is asked for, while its
    // description lists two outputs: a block sized from the description's
    // outputs would lack two of its inputs.
    for (const auto* name : { "ZQ Test QuadIn", "ZQ Test Sidechain", "ZQ Test AuxOut", "ZQ Test Synth", "ZQ Test Gain" })
    {
        SCOPED_TRACE (name);
        const auto description = describeTestPlugin (name);
        auto instance = createTestPlugin (name, 48000.0, 256);
        ASSERT_NE (instance, nullptr);
        auto* stats = statsOf (name);
        ASSERT_NE (stats, nullptr);
        const auto processedBefore = stats->processCount.load();

        const int channels = PluginScannerWorker::runOneBlock (*instance, description);

        EXPECT_GE (channels, 2);
        EXPECT_GE (channels, instance->getTotalNumInputChannels());
        EXPECT_GE (channels, instance->getTotalNumOutputChannels());
        EXPECT_EQ (stats->processCount.load(), processedBefore + 1);
        EXPECT_EQ (stats->lastBlockSize.load(), 256);
    }

    const auto quad = describeTestPlugin ("ZQ Test QuadIn");
    auto instance = createTestPlugin ("ZQ Test QuadIn", 48000.0, 256);
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (PluginScannerWorker::runOneBlock (*instance, quad), 4);
    EXPECT_LT (juce::jmax (2, quad.numOutputChannels), 4);
}
} // namespace
} // namespace zq::test
