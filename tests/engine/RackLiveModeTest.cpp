// Live Mode never changes a channel's latency: a load that would add latency
// is warned about before it starts, and removing or replacing a plug-in
// keeps the latency the chain had through the graph's padding.

#include "LoadRoadSupport.h"

namespace zq::test
{
namespace
{
class RackLiveMode : public LoadRoadFixture
{
protected:
    RackLiveMode() { engine->addChannel (2); }

    ~RackLiveMode() override { unsetenv ("ZQ_TEST_LATENCY_SAMPLES"); }

    // A "ZQ Test Latency" instance reporting the given latency.
    juce::String loadLatency (int slot, int samples)
    {
        setenv ("ZQ_TEST_LATENCY_SAMPLES", juce::String (samples).toRawUTF8(), 1);
        return load (channel (0), slot, known ("ZQ Test Latency")).text;
    }

    void setReserve (int samples)
    {
        const juce::ScopedLock sl (engine->getCallbackLock());
        channel (0).graph->setLatencyReserve (samples);
    }

    // What the channel delays its signal by: its plug-ins plus the padding.
    int channelLatency()
    {
        int total = channel (0).graph->paddingDelay;
        for (int s = 0; s < RackChannel::numSlots; ++s)
            if (auto node = channel (0).getSlotNode (s))
                total += juce::jmax (0, node->getProcessor()->getLatencySamples());
        return total;
    }

    // Another plug-in as far as the catalogue is concerned.
    juce::PluginDescription otherPlugin (int catalogueLatency)
    {
        auto description = cachedDescription ("ZQ Test Latency");
        description.name = "ZQ Other " + juce::String (catalogueLatency);
        description.uniqueId = 1000 + catalogueLatency;
        if (catalogueLatency >= 0)
            catalogue->setLatencySamples (description, catalogueLatency);
        return description;
    }
};

TEST_F (RackLiveMode, TheLoadWarningSaysWhatALoadWouldDoToTheLatency)
{
    struct Case
    {
        const char* name;
        bool live;
        int reserve;         // the channel's latency reserve before
        int occupantLatency; // a plug-in in slot 0 with this latency; -1 none
        int incoming;        // the new plug-in's catalogue latency; -1 never measured
        const char* expected;
    };
    const Case cases[] = {
        { "ConfigModeNeverWarns", false, 0, -1, 256, "" },
        { "NeverMeasured", true, 0, -1, -1, "unknown" },
        { "NoLatency", true, 0, -1, 0, "" },
        { "MoreThanThePadding", true, 128, -1, 256, "high" },
        { "FitsIntoThePadding", true, 256, -1, 256, "" },
        { "FitsIntoThePaddingAndTheReplacedPlugin", true, 328, 200, 256, "" },
        { "MoreThanTheReplacedPluginAlone", true, 0, 200, 256, "high" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mode.setMode (PerformanceMode::Config);
        channel (0).unloadSlot (0);
        setReserve (c.reserve);
        if (c.occupantLatency >= 0)
        {
            ASSERT_EQ (loadLatency (0, c.occupantLatency), "");
        }
        mode.setMode (c.live ? PerformanceMode::Live : PerformanceMode::Config);

        EXPECT_EQ (channel (0).getLiveLoadLatencyWarning (0, otherPlugin (c.incoming)), c.expected);
    }
    mode.setMode (PerformanceMode::Config);
}

TEST_F (RackLiveMode, OnlyZeroLatencyPluginsCountsCatalogueAndReportedLatency)
{
    EXPECT_TRUE (channel (0).hasOnlyZeroLatencyPlugins());

    const auto gain = known ("ZQ Test Gain");
    ASSERT_EQ (load (channel (0), 0, gain).text, "");
    EXPECT_TRUE (channel (0).hasOnlyZeroLatencyPlugins());

    catalogue->setLatencySamples (gain, 5); // a measurement the instance does not report
    EXPECT_FALSE (channel (0).hasOnlyZeroLatencyPlugins());
    catalogue->setLatencySamples (gain, 0);

    ASSERT_EQ (loadLatency (3, 64), "");
    EXPECT_FALSE (channel (0).hasOnlyZeroLatencyPlugins());
}

TEST_F (RackLiveMode, UnloadingKeepsTheLatencyOnlyInLiveMode)
{
    ASSERT_EQ (loadLatency (0, 64), "");
    ASSERT_EQ (loadLatency (1, 32), "");
    EXPECT_EQ (channelLatency(), 96);

    channel (0).unloadSlot (1);
    EXPECT_EQ (channelLatency(), 64) << "Config Mode lets the latency fall";
    EXPECT_EQ (channel (0).graph->latencyReserve, 0);

    mode.setMode (PerformanceMode::Live);
    log.clear();
    channel (0).unloadSlot (0);
    EXPECT_EQ (channelLatency(), 64);
    EXPECT_EQ (channel (0).graph->latencyReserve, 64);
    EXPECT_TRUE (log.hasLine ("[Latency] slot 1 quitado en Live - live=64 cached=32 -> reserva canal=64")) << log.text();
    mode.setMode (PerformanceMode::Config);
}

TEST_F (RackLiveMode, AReplacementWithLessLatencyKeepsTheChannelLatency)
{
    ASSERT_EQ (loadLatency (0, 200), "");
    EXPECT_EQ (channelLatency(), 200);

    mode.setMode (PerformanceMode::Live);
    const auto gain = known ("ZQ Test Gain");
    EXPECT_EQ (channel (0).getLiveLoadLatencyWarning (0, gain), "unknown");
    catalogue->setLatencySamples (gain, 0);
    ASSERT_EQ (channel (0).getLiveLoadLatencyWarning (0, gain), "");

    ASSERT_EQ (load (channel (0), 0, gain).text, "");
    EXPECT_EQ (channel (0).getSlotPluginName (0), "ZQ Test Gain");
    EXPECT_EQ (channelLatency(), 200) << "the padding takes over the replaced plug-in's latency";

    // And a plug-in that fits into that padding keeps it as well.
    catalogue->setLatencySamples (cachedDescription ("ZQ Test Latency"), 150);
    ASSERT_EQ (channel (0).getLiveLoadLatencyWarning (1, cachedDescription ("ZQ Test Latency")), "");
    ASSERT_EQ (loadLatency (1, 150), "");
    EXPECT_EQ (channelLatency(), 200);
    mode.setMode (PerformanceMode::Config);
}
} // namespace
} // namespace zq::test
