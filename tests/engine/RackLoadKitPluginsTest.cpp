// The kit's plug-ins with editors of known shapes, without an editor and
// with a sidechain that has no layout of its own load through the load road
// into stereo and mono channels, and the rack runs them.

#include "LoadRoadSupport.h"

#include <iterator>
#include <map>

namespace zq::test
{
namespace
{
class RackLoadKitPlugins : public LoadRoadFixture
{
protected:
    RackLoadKitPlugins()
    {
        engine->addChannel (2);
        engine->addChannel (1);
    }
};

TEST_F (RackLoadKitPlugins, EditorAndBusVariantsLoadIntoStereoAndMonoChannelsAndRun)
{
    const juce::String names[] = { fixedEditorPlugin, smallEditorPlugin, wideEditorPlugin, noEditorPlugin,
                                   optionalSidechainPlugin };
    static_assert (std::size (names) <= RackChannel::numSlots);

    for (int slot = 0; slot < (int) std::size (names); ++slot)
    {
        const auto& name = names[slot];
        SCOPED_TRACE (name.toStdString());
        const auto description = known (name);
        for (int index : { 0, 1 })
        {
            ASSERT_EQ (load (channel (index), slot, description).text, "");
            auto* plugin = processorIn (channel (index), slot);
            ASSERT_NE (plugin, nullptr);
            EXPECT_EQ (plugin->getName(), name);
        }
        EXPECT_EQ (processorIn (channel (1), slot)->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::mono());
        EXPECT_EQ (processorIn (channel (0), slot)->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    }

    std::map<juce::String, long long> before;
    for (const auto& name : names)
    {
        ASSERT_NE (statsOf (name), nullptr);
        before[name] = statsOf (name)->processCount.load();
    }

    juce::AudioBuffer<float> device (8, blockSize);
    juce::MidiBuffer midi;
    for (int block = 0; block < 4; ++block)
    {
        device.clear();
        engine->processBlock (device, midi);
    }
    for (const auto& name : names)
        EXPECT_GE (statsOf (name)->processCount.load() - before[name], 8) << name << ": four blocks in two channels";
}
} // namespace
} // namespace zq::test
