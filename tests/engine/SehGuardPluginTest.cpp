// A real plug-in that crashes at each point of its life, called through the
// guard the way the rack calls plug-ins: the call fails with the right text,
// the guard writes nothing, and the process goes on.

#include "engine/SehGuard.h"
#include "harness/CapturedLog.h"
#include "harness/InChildProcess.h"
#include "harness/TestDisplay.h"
#include "harness/TestPlugins.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace zq::test
{
namespace
{

enum class Caller
{
    messageThread,
    otherThread
};

struct FaultCase
{
    const char* point;
    const char* kind;
    Caller caller;
};

void PrintTo (const FaultCase& c, std::ostream* os)
{
    *os << c.point << ":" << c.kind << (c.caller == Caller::messageThread ? " on the message thread" : " on another thread");
}

std::string nameOf (const ::testing::TestParamInfo<FaultCase>& info)
{
    return std::string (info.param.point) + "_" + info.param.kind
           + (info.param.caller == Caller::messageThread ? "_onMessageThread" : "_onOtherThread");
}

juce::String expectedTextFor (const FaultCase& c)
{
    const juce::String kind (c.kind);
    if (kind == "null")
        return "SEH: access violation";
    if (kind == "intdiv")
        return "SEH: integer divide by zero";
    if (kind == "illegal")
        return "SEH: illegal instruction";
    return juce::String ("ZQ Test Faulty failed in ") + c.point;
}

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 128;

class GuardedFaultyPlugin : public ::testing::TestWithParam<FaultCase>
{
protected:
    void SetUp() override
    {
        clearFault();
        GTEST_FLAG_SET (death_test_style, "threadsafe");
    }

    void TearDown() override { clearFault(); }

    static void setFault (const FaultCase& c)
    {
        setenv ("ZQ_TEST_FAULT", (std::string (c.point) + ":" + c.kind).c_str(), 1);
    }

    static void clearFault() { setenv ("ZQ_TEST_FAULT", "", 1); }

    std::unique_ptr<juce::AudioPluginInstance> createInstance()
    {
        return createInstanceOf (description);
    }

    static std::unique_ptr<juce::AudioPluginInstance> createInstanceOf (const juce::PluginDescription& type)
    {
        juce::VST3PluginFormat format;
        juce::String error;
        auto instance = format.createInstanceFromDescription (type, sampleRate, blockSize, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    // An instance brought to the point where the faulting call can be made.
    std::unique_ptr<juce::AudioPluginInstance> instanceReadyFor (const juce::String& point)
    {
        auto instance = createInstance();
        if (instance == nullptr)
            return nullptr;

        if (point == "process" || point == "destroy")
            instance->prepareToPlay (sampleRate, blockSize);
        if (point == "setState")
            instance->getStateInformation (savedState);
        return instance;
    }

    // The plug-in call that faults, made on the calling thread. Creation
    // faults leave no instance; every other faulting call leaves its instance
    // quarantined, so it is leaked rather than touched again.
    void faultingCall (const juce::String& point, std::unique_ptr<juce::AudioPluginInstance>& instance)
    {
        if (point == "construct")
        {
            instance = createInstance();
        }
        else if (point == "buses")
        {
            instance->enableAllBuses();
            auto layout = instance->getBusesLayout();
            layout.getChannelSet (true, 0) = juce::AudioChannelSet::mono();
            layout.getChannelSet (false, 0) = juce::AudioChannelSet::mono();
            instance->setBusesLayout (layout);
        }
        else if (point == "getState")
        {
            juce::MemoryBlock state;
            instance->getStateInformation (state);
        }
        else if (point == "setState")
        {
            instance->setStateInformation (savedState.getData(), (int) savedState.getSize());
        }
        else if (point == "prepare")
        {
            instance->prepareToPlay (sampleRate, blockSize);
        }
        else if (point == "process")
        {
            juce::AudioBuffer<float> buffer (2, blockSize);
            buffer.clear();
            juce::MidiBuffer midi;
            instance->processBlock (buffer, midi);
        }
        else if (point == "editor")
        {
            delete instance->createEditorIfNeeded();
        }
        else if (point == "destroy")
        {
            delete instance.release();
        }
    }

    // Runs fn on the message thread, or on a thread of its own that holds the
    // message manager lock for the whole call: the framework's state calls
    // lock the message manager themselves, and a lock taken inside a call that
    // faults is never released; held outside, theirs is only a re-entry.
    void runOn (Caller caller, const std::function<void()>& fn)
    {
        if (caller == Caller::messageThread)
        {
            fn();
            return;
        }

        std::atomic<bool> done { false };
        std::thread worker ([&]
        {
            {
                const juce::MessageManagerLock lock;
                fn();
            }
            done = true;
        });
        // A call that never returns ends the child with a word, not at the
        // suite's time-out.
        const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + 120000.0;
        while (! done)
        {
            if (juce::Time::getMillisecondCounterHiRes() > giveUpAt)
            {
                ADD_FAILURE() << "the call on the other thread did not return within 120 s";
                std::_Exit (1);
            }
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        worker.join();
    }

    std::optional<juce::ScopedJuceInitialiser_GUI> gui;
    juce::PluginDescription description;
    juce::MemoryBlock savedState;

    void expectGuardedFaults (const FaultCase& c);
};

void GuardedFaultyPlugin::expectGuardedFaults (const FaultCase& c)
{
    // Only the child process starts the framework and loads plug-ins: the
    // parent waits for it and does nothing else, so no plug-in thread or
    // module teardown can end the parent without a word. The child never
    // shuts the framework down (that would unload the faulted module).
    gui.emplace();
    description = describeTestPlugin ("ZQ Test Faulty");
    ASSERT_TRUE (description.fileOrIdentifier.isNotEmpty());

    const juce::String point (c.point);
    CapturedLog logger;

    // Two fresh instances, one per attempt, and a healthy plug-in for
    // afterwards. The healthy one comes from another module: a fault can
    // leave the faulting module's own locks held (its message manager, for
    // one), so every instance of that module is quarantined with it.
    std::unique_ptr<juce::AudioPluginInstance> instances[2];
    if (point != "construct")
        for (auto& instance : instances)
        {
            instance = instanceReadyFor (point);
            ASSERT_NE (instance, nullptr);
        }
    auto healthy = createInstanceOf (describeTestPlugin ("ZQ Test Gain"));
    ASSERT_NE (healthy, nullptr);

    bool results[2] = { true, true };
    juce::StringArray texts[2];
    bool healthyResult = false;
    int healthyCrashes = 0;

    runOn (c.caller, [&]
    {
        setFault (c);
        for (int attempt = 0; attempt < 2; ++attempt)
            results[attempt] = SehGuard::runGuarded ([&] { faultingCall (point, instances[attempt]); },
                                                     [&] (const juce::String& text) { texts[attempt].add (text); });
        clearFault();

        // The same thread goes on calling plug-ins that behave.
        healthyResult = SehGuard::runGuarded ([&]
        {
            juce::MemoryBlock state;
            healthy->getStateInformation (state);
        }, [&] (const juce::String&) { ++healthyCrashes; });
    });

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        SCOPED_TRACE ("attempt " + std::to_string (attempt + 1));
        EXPECT_FALSE (results[attempt]);
        ASSERT_EQ (texts[attempt].size(), 1);
        EXPECT_EQ (texts[attempt][0], expectedTextFor (c));
        (void) instances[attempt].release(); // quarantined: never touched again
    }
    EXPECT_TRUE (healthyResult);
    EXPECT_EQ (healthyCrashes, 0);
    EXPECT_TRUE (logger.lines().empty()) << logger.text();
}

TEST_P (GuardedFaultyPlugin, TheCallFailsWithItsTextAndTheProcessGoesOn)
{
    const auto c = GetParam();
    if (juce::String (c.point) == "editor")
        ZQ_REQUIRE_DISPLAY();

    // Each case in a process of its own: a fault poisons the faulting
    // module's shared state (its message manager lock, its factory), so no
    // later case could trust it, and the module cannot be unloaded cleanly.
    EXPECT_EXIT (runChecksAndExit ([&] { expectGuardedFaults (c); }), ::testing::ExitedWithCode (0), "");
}

std::vector<FaultCase> everyCase()
{
    std::vector<FaultCase> cases;
    for (const char* point : { "construct", "buses", "getState", "setState", "prepare", "process", "editor", "destroy" })
        for (const char* kind : { "null", "intdiv", "illegal", "exception" })
            for (auto caller : { Caller::messageThread, Caller::otherThread })
            {
                const juce::String p (point);
                // The framework makes instances and editors on the message
                // thread whatever thread asks, so those faults never happen
                // on another thread.
                if (caller == Caller::otherThread && (p == "construct" || p == "editor"))
                    continue;
                // An exception leaving a destructor ends the process in the
                // C++ runtime (destructors are noexcept); no guard sees it.
                if (p == "destroy" && juce::String (kind) == "exception")
                    continue;
                cases.push_back ({ point, kind, caller });
            }
    return cases;
}

INSTANTIATE_TEST_SUITE_P (EveryPointAndKind, GuardedFaultyPlugin, ::testing::ValuesIn (everyCase()), nameOf);
} // namespace
} // namespace zq::test
