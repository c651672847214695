#pragma once

// Shared set-up for the tests of the plug-in load road and the rack state
// XML: a rack engine with a real VST3 format, a catalogue, user defaults and
// a performance mode, the message loop driven from the test, and a memory
// lock that records instead of locking the test process.

#include "RackTestSupport.h"

#include "engine/PerformanceMode.h"
#include "engine/PluginUserDefaults.h"
#include "harness/CapturedLog.h"
#include "harness/InChildProcess.h"
#include "harness/TestHome.h"
#include "platform/MemoryLock.h"
#include "scanning/PluginScanManager.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zq::test
{
class RecordingMemoryLock : public platform::MemoryLock
{
public:
    platform::OsResult lockHard (uint64_t minimumBytes) override
    {
        targets.push_back (minimumBytes);
        return platform::OsResult::success();
    }

    std::vector<uint64_t> targets;
};

// What one load told its caller.
struct LoadOutcome
{
    int calls = 0;
    juce::String text;
    bool afterReturn = true; // every call came after loadPluginIntoSlot returned
};

inline bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs = 30000)
{
    const auto start = juce::Time::getMillisecondCounter();
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() - start > (juce::uint32) timeoutMs)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

// Lets posted messages run for a moment: a second completion, were there
// one, would arrive in this time.
inline void settleMessageLoop()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
}

class LoadRoadFixture : public ::testing::Test
{
protected:
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 128;

    LoadRoadFixture()
    {
        formats.addFormat (new juce::VST3PluginFormat());

        juce::PropertiesFile::Options options;
        options.applicationName = "LoadRoadTest";
        options.filenameSuffix = ".settings";
        options.millisecondsBeforeSaving = -1;
        // A catalogue of its own: records saved by an earlier test of this
        // process (a blacklist, a latency) must not reach this one.
        const auto file = juce::File (TestHome::path()).getChildFile ("load-road.settings");
        file.deleteFile();
        settings = std::make_unique<juce::PropertiesFile> (file, options);
        settings->setValue ("vst3SearchPaths", juce::File (TestHome::path()).getChildFile ("vst3").getFullPathName());

        catalogue = std::make_unique<PluginScanManager> (formats, settings.get());
        makeEngine();
    }

    ~LoadRoadFixture() override
    {
        runMessageLoopUntil ([this] { return engine == nullptr || engine->pendingLoadCount.load() == 0; }, 30000);
        engine.reset();
    }

    void makeEngine (int inputs = 8, int outputs = 8)
    {
        engine = std::make_unique<RackEngine> (formats);
        engine->numPhysicalInputs = inputs;
        engine->numPhysicalOutputs = outputs;
        engine->scanManager = catalogue.get();
        engine->userDefaults = &defaults;
        engine->performanceMode = &mode;
        engine->prepareToPlay (sampleRate, blockSize);
    }

    RackChannel& channel (int index) { return *engine->channels[(size_t) index]; }

    // A test plug-in as a scan would have put it into the catalogue.
    juce::PluginDescription known (const juce::String& name)
    {
        const auto description = cachedDescription (name);
        catalogue->getKnownPluginList().addType (description);
        return description;
    }

    // The folder the catalogue's search paths name (empty until used).
    static juce::File searchFolder()
    {
        return juce::File (TestHome::path()).getChildFile ("vst3");
    }

    LoadOutcome load (RackChannel& target, int slot, const juce::PluginDescription& description,
                      bool applyUserDefault = false)
    {
        auto outcome = std::make_shared<LoadOutcome>();
        auto returned = std::make_shared<bool> (false);
        target.loadPluginIntoSlot (slot, description, [outcome, returned] (const juce::String& text)
        {
            ++outcome->calls;
            outcome->text = text;
            outcome->afterReturn = outcome->afterReturn && *returned;
        }, applyUserDefault);
        *returned = true;

        EXPECT_TRUE (runMessageLoopUntil ([&] { return outcome->calls > 0; })) << "no outcome for " << description.name;
        settleMessageLoop();
        return *outcome;
    }

    bool waitForPendingLoads()
    {
        return runMessageLoopUntil ([this] { return engine->pendingLoadCount.load() == 0; });
    }

    // The slot still holds the Gain plug-in and the rack still runs it.
    void expectGainStillInSlotZero (juce::AudioProcessor* previous, juce::uint32 previousNode)
    {
        auto& target = channel (0);
        EXPECT_EQ (processorIn (target, 0), previous);
        EXPECT_EQ (target.slots[0].nodeId, previousNode);
        EXPECT_EQ (target.getSlotDescription (0).name, "ZQ Test Gain");

        juce::AudioBuffer<float> device (8, blockSize);
        for (int ch = 0; ch < 8; ++ch)
            for (int i = 0; i < blockSize; ++i)
                device.setSample (ch, i, 0.5f);
        juce::MidiBuffer midi;
        engine->processBlock (device, midi);
        EXPECT_FLOAT_EQ (device.getSample (0, blockSize - 1), 0.25f) << "0.5 through the gain of 0.5";
    }

    juce::AudioProcessor* processorIn (RackChannel& target, int slot)
    {
        auto node = target.getSlotNode (slot);
        return node != nullptr ? node->getProcessor() : nullptr;
    }

    static juce::MemoryBlock stateOf (juce::AudioProcessor& processor)
    {
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        return state;
    }

    // Normalised value of a test plug-in's "Gain" parameter (the first).
    static float gainOf (juce::AudioProcessor& processor)
    {
        return processor.getParameters()[0]->getValue();
    }

    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    RecordingMemoryLock memoryLock;
    platform::MemoryLock::ScopedReplacement lockReplacement { memoryLock };
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<juce::PropertiesFile> settings;
    PerformanceMode mode { nullptr };
    PluginUserDefaults defaults;
    std::unique_ptr<PluginScanManager> catalogue;
    std::unique_ptr<RackEngine> engine;
};
} // namespace zq::test
