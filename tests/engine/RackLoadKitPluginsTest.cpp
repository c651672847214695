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

namespace zq::test
{
namespace
{
// Sets how the sidechain plug-in declares its key input (see the kit) for
// the instances made while it lives.
class KeyDeclarationScope
{
public:
    explicit KeyDeclarationScope (const char* declaration) { setenv ("ZQ_TEST_KEY_DECLARATION", declaration, 1); }
    ~KeyDeclarationScope() { unsetenv ("ZQ_TEST_KEY_DECLARATION"); }
};

// A key input declared off, as plug-in frameworks declare a sidechain (an
// aux bus not active by default), and one taken only as wide as the main
// bus while declared stereo over a mono main: loaded through the load road
// into a stereo and a mono channel, each hears another channel's input and
// output through its route. A plug-in that refuses its key in every layout
// is told apart, so that its slot can say it cannot be sidechained.
TEST_F (RackLoadKitPlugins, AKeyInputDeclaredOffHearsTheRouteOrIsToldApart)
{
    struct Case
    {
        const char* declaration;
        bool heard;
    };
    constexpr float key = 0.25f;
    constexpr int keyInput = 3; // the third channel's input: mono, after the stereo and the mono channel
    for (const auto& c : { Case { "off", true }, Case { "matching", true }, Case { "refused", false } })
    {
        SCOPED_TRACE (c.declaration);
        makeEngine();
        engine->addChannel (2);
        engine->addChannel (1);
        engine->addChannel (1);
        ASSERT_EQ (channel (2).firstInputCh, keyInput);

        CapturedLog log;
        {
            const KeyDeclarationScope scope (c.declaration);
            for (int keyed : { 0, 1 })
                ASSERT_EQ (load (channel (keyed), 0, known ("ZQ Test Sidechain")).text, "");
        }
        EXPECT_EQ (log.contains ("refuses its key input in every layout"), ! c.heard) << log.text();

        for (const int tap : { RackChannel::tapInput, RackChannel::tapOutput })
        {
            SCOPED_TRACE (tap == RackChannel::tapInput ? "input tap" : "output tap");
            for (int keyed : { 0, 1 })
            {
                EXPECT_EQ (ChannelGraph::hearsSidechainInput (*processorIn (channel (keyed), 0)), c.heard);
                ASSERT_EQ (channel (keyed).setSidechainSource (0, { 2, tap }), "");
            }

            // The main inputs stay silent: the plug-in adds its key to its
            // output, so what the keyed channels play is what their key heard.
            juce::AudioBuffer<float> device (8, blockSize);
            juce::MidiBuffer midi;
            for (int block = 0; block < 3; ++block)
            {
                device.clear();
                juce::FloatVectorOperations::fill (device.getWritePointer (keyInput), key, blockSize);
                engine->processBlock (device, midi);
            }
            const float expected = c.heard ? key : 0.0f;
            EXPECT_FLOAT_EQ (device.getSample (0, blockSize - 1), expected) << "stereo channel, left";
            EXPECT_FLOAT_EQ (device.getSample (1, blockSize - 1), expected) << "stereo channel, right";
            EXPECT_FLOAT_EQ (device.getSample (2, blockSize - 1), expected) << "mono channel";
        }
        ASSERT_TRUE (waitForPendingLoads());
        engine.reset();
    }
}
} // namespace
} // namespace zq::test
