#pragma once

// Slot widgets on a real engine with two stereo channels and the kit's
// Gain, Latency and Sidechain plug-ins known, for the slot tests.

#include "UiTestSupport.h"

#include "engine/PluginUserDefaults.h"
#include "engine/RackChannel.h"
#include "harness/TestPlugins.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/rack/SlotComponent.h"

namespace zq::test
{
class SlotFixture : public EngineWithWindowTest
{
protected:
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        addChannels ({ 2, 2 });
        for (const auto& d : { gain, latency, sidechain })
            engine->scanManager.getKnownPluginList().addType (d);
        // The defaults folder lives in the test process's home: start clean.
        for (const auto& d : { gain, latency, sidechain })
            engine->userDefaults.deleteDefault (d);
    }

    void TearDown() override
    {
        if (engine != nullptr)
        {
            EXPECT_TRUE (waitForLoads());
        }
        for (auto* c : showingDesktopComponents())
            if (auto* dialog = dynamic_cast<juce::DialogWindow*> (c))
                dialog->exitModalState (0);
        pumpMessages (50);
        slots.clear();
        windows.windows.clear();
        EngineWithWindowTest::TearDown();
    }

    SlotComponent& slotOf (int channelIndex, int slotIndex)
    {
        slots.push_back (std::make_unique<SlotComponent> (slotIndex, channel (channelIndex), &engine->scanManager,
                                                          windows));
        return *slots.back();
    }

    const juce::PluginDescription gain = describeTestPlugin ("ZQ Test Gain");
    const juce::PluginDescription latency = describeTestPlugin ("ZQ Test Latency");
    const juce::PluginDescription sidechain = describeTestPlugin ("ZQ Test Sidechain");
    PluginWindowList windows;
    std::vector<std::unique_ptr<SlotComponent>> slots;
};
} // namespace zq::test
