// Device loss on a real JACK server (a private jackd per test): the server
// dies, the dummy driver keeps the plug-ins running, the polls find the
// server again and the rack plays through it; a server that never returns is
// polled on schedule without the process growing; deleting the engine while
// the dummy runs stops it first; a recovery opens no device of a type other
// than the pro-audio one; and a server that stops answering without dying,
// or a plug-in that does not return from its process call, leaves the
// message thread free.

#include "AudioEngineTestSupport.h"
#include "DeviceLossTestSupport.h"
#include "RackTestSupport.h"

#include "engine/RackStateXml.h"
#include "services/Alerts.h"
#include "harness/CapturedLog.h"
#include "harness/InChildProcess.h"
#include "harness/JackServer.h"
#include "harness/JackTestClient.h"
#include "harness/JackTools.h"
#include "harness/ScopedEnvironmentVariable.h"
#include "harness/Sanitizers.h"
#include "harness/ThreadBacktraces.h"
#include "platform/AudioDeviceTypes.h"
#include "platform/MemoryInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace zq::test
{
namespace
{
const std::string hostInputs = "ZQCorvane:in_";
const std::string hostOutputs = "ZQCorvane:out_";
const juce::String dummyThread = AudioEngine::DummyAudioDriver::threadName;
const juce::String faultyPlugin = "ZQ Test Faulty";

// The kit's faulty plug-in's setting in a file, which the plug-in reads at
// every call: a test changes it while the plug-in plays. Empty at first
// (no fault); ready tells whether the file could be written.
struct FaultFile
{
    FaultFile() : ready (file.replaceWithText ({})) {}
    ~FaultFile() { file.deleteFile(); }

    bool set (const juce::String& fault) const { return file.replaceWithText (fault); }

    const juce::File file = juce::File::createTempFile ("zq-fault");
    const bool ready;
    const ScopedEnvironmentVariable setting { "ZQ_TEST_FAULT_FILE", file.getFullPathName().toStdString() };
};

// Hangs the plug-in in its process call, for good unless told otherwise,
// and waits until it is stuck: its count of calls stands still for a second.
bool hangInItsProcessCall (const FaultFile& fault, const TestPluginStats& stats, const char* hang = "process:hang")
{
    fault.set (hang);
    auto count = stats.processCount.load();
    return runMessagesUntil ([&] {
        juce::Thread::sleep (1000);
        return std::exchange (count, stats.processCount.load()) == count;
    });
}

// Runs action and adds to failures when it took longer than limitSeconds:
// a road that waited for a block stuck inside a plug-in.
void failIfSlowerThan (double limitSeconds, const char* what, std::string& failures, const std::function<void()>& action)
{
    const auto start = std::chrono::steady_clock::now();
    action();
    if (const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        seconds > limitSeconds)
        failures += std::string (what) + " took " + std::to_string (seconds) + " s\n";
}

// Names the step a child process is in, and ends the child saying which when
// it has not ended within its deadline: a road that waits for good for a
// stuck block then fails instead of stalling the suite, with where each
// thread stood.
class StepWatch
{
public:
    StepWatch (const char* first, int deadlineSeconds)
        : step (std::make_shared<std::atomic<const char*>> (first))
    {
        std::thread ([step = step, deadlineSeconds] {
            std::this_thread::sleep_for (std::chrono::seconds (deadlineSeconds));
            std::fprintf (stderr, "child failure: still in %s after %d s\n%s", step->load(), deadlineSeconds,
                          backtracesOfThisProcess().c_str());
            std::fflush (stderr);
            _exit (2);
        }).detach();
    }

    void enter (const char* what) { step->store (what); }

    // Enters the step, and adds to failures when it took longer than limitSeconds.
    void timed (const char* what, double limitSeconds, std::string& failures, const std::function<void()>& action)
    {
        enter (what);
        failIfSlowerThan (limitSeconds, what, failures, action);
    }

private:
    std::shared_ptr<std::atomic<const char*>> step;
};

// Something the test holds against the host (a stopped server, a plug-in
// stuck in a call) until letGo(), or until limitSeconds at the latest: a
// host that waits for it then goes on, late, and the test fails saying so
// instead of hanging.
class HeldAgainstTheHost
{
public:
    HeldAgainstTheHost (std::function<void()> letGoAction, double limitSeconds)
        : action (std::move (letGoAction)),
          watchdog ([this, limitSeconds] {
              std::unique_lock<std::mutex> lock (mutex);
              if (! wake.wait_for (lock, std::chrono::duration<double> (limitSeconds), [this] { return letGoAsked; }))
                  letGoByLimit = true;
              action();
          })
    {
    }

    ~HeldAgainstTheHost()
    {
        letGo();
        watchdog.join();
    }

    void letGo()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            letGoAsked = true;
        }
        wake.notify_all();
    }

    // Whether it is still held, or was let go by the test and not by the limit.
    bool heldThroughout() const { return ! letGoByLimit.load(); }

private:
    std::function<void()> action;
    std::mutex mutex;
    std::condition_variable wake;
    bool letGoAsked = false;
    std::atomic<bool> letGoByLimit { false };
    std::thread watchdog;
};

class JackDeviceLoss : public ::testing::Test
{
protected:
    // An engine on the server that runs the server's channels. The
    // framework's JACK device can miss connections made while it opens on a
    // loaded machine; such a start is made again on a fresh server.
    std::unique_ptr<AudioEngine> startEngine (JackServer& server, int channels)
    {
        startFailures.clear();
        for (int attempt = 0; attempt < 6; ++attempt)
        {
            auto engine = std::make_unique<AudioEngine> (&settings.store);
            if (engine->deviceManager.getCurrentAudioDevice() != nullptr
                && runMessagesUntil ([&] {
                       return engine->rackEngine.numPhysicalInputs == channels
                              && engine->rackEngine.numPhysicalOutputs == channels;
                   }, 10.0))
            {
                settleMessages();
                return engine;
            }
            engine.reset();
            // What each failed start logged, for the failure's message.
            startFailures += "start " + std::to_string (attempt + 1) + ":\n" + log.text().toStdString();
            log.clear();
            server.stop();
            EXPECT_TRUE (startServer (server));
        }
        ADD_FAILURE() << "no JACK device with " << channels << " channels\n" << startFailures;
        return nullptr;
    }

    static bool startServer (JackServer& server)
    {
        for (int tries = 0; tries < 60 && ! server.start(); ++tries)
            juce::Thread::sleep (500);
        return server.isRunning();
    }

    // Plays impulses into the rack's first two inputs and returns the peak
    // of what comes back from its first output (0 when nothing came). The
    // message loop runs meanwhile, so that the device takes the new
    // connections in. On a loaded machine the device's thread can be held
    // up for seconds: the recording is made again a few times before the
    // answer is silence.
    static float peakThroughTheRack (JackServer& server, AudioEngine& engine)
    {
        JackTestClient client (server.name(), 2, 2, 2.0);
        const auto ins = client.findPorts (hostInputs, false);
        const auto outs = client.findPorts (hostOutputs, true);
        if (ins.size() < 2 || outs.empty())
            return 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            client.connect (client.outputPort (ch), ins[(size_t) ch]);
        client.connect (outs[0], client.inputPort (0));

        std::vector<float> train ((size_t) server.blockSize() * 96, 0.0f);
        train[0] = 0.8f;
        client.setSignal (0, train, true);
        client.setSignal (1, train, true);

        float peak = 0.0f;
        for (int attempt = 0; attempt < 3 && peak == 0.0f; ++attempt)
        {
            const auto blocks = engine.getCallbackCount() + 20;
            runMessagesUntil ([&] { return engine.getCallbackCount() >= blocks; });
            client.startRecording();
            runMessagesUntil ([&] { return client.waitForRecording (0.0); });
            const auto left = client.recorded (0);
            if (! left.empty())
                peak = *std::max_element (left.begin(), left.end());
        }
        return peak;
    }

    // An engine on a private server with two new channels: the first plays
    // the kit's faulty plug-in, set by the fault file, the second the chain
    // given.
    struct FaultyBesideHealthy
    {
        FaultFile fault;
        JackServer server { 48000, 128, 2 };
        std::unique_ptr<AudioEngine> engine;
        int stuck = -1;
        int healthy = -1;
        TestPluginStats* stats = nullptr;
    };
    // Empty once the faulty plug-in plays, else why not.
    std::string playFaultyBesideHealthy (FaultyBesideHealthy& stage, const juce::StringArray& healthyChain)
    {
        if (! stage.fault.ready)
            return "no fault file";
        stage.engine = startEngine (stage.server, 2);
        if (stage.engine == nullptr)
            return "no JACK device\n" + startFailures;
        auto& rack = stage.engine->rackEngine;
        stage.stuck = rack.addChannel (2);
        stage.healthy = rack.addChannel (2);
        bool loaded = insertTestPlugin (rack, stage.stuck, 0, faultyPlugin);
        for (int slot = 0; slot < healthyChain.size(); ++slot)
            loaded = loaded && insertTestPlugin (rack, stage.healthy, slot, healthyChain[slot]);
        if (! loaded)
            return "the plug-ins did not load";
        stage.stats = statsOf (faultyPlugin);
        if (stage.stats == nullptr || ! keepsProcessing (*stage.stats))
            return "the device does not play the plug-in";
        return {};
    }

    static bool keepsProcessing (const TestPluginStats& stats)
    {
        const auto target = stats.processCount.load() + 50;
        return runMessagesUntil ([&] { return stats.processCount.load() >= target; });
    }

    // The kit's plug-in returns after 30 s: the rack gets a device back and
    // plays the plug-in through it.
    static void playsAgainOnceThePluginReturns (FaultyBesideHealthy& stage, StepWatch& watch, std::string& failures)
    {
        watch.enter ("waiting for the device after the plug-in returned");
        const auto count = stage.stats->processCount.load();
        if (! runMessagesUntil ([&] {
                return stage.engine->deviceManager.getCurrentAudioDevice() != nullptr
                       && stage.stats->processCount.load() > count + 50;
            }, 60.0))
            failures += "the device did not come back after the plug-in returned\n" + backtracesOfThisProcess();
        watch.enter ("the end");
    }

    // A device set-up picked as the settings' selector picks it, which shows
    // the error it gets, while a plug-in is stuck: refused at once, saying why.
    static void refusedInTheSettings (juce::AudioDeviceManager& devices, const juce::AudioDeviceManager::AudioDeviceSetup& setup,
                                      StepWatch& watch, const char* what, std::string& failures)
    {
        juce::String error;
        watch.timed (what, 2.0, failures, [&] { error = devices.setAudioDeviceSetup (setup, true); });
        if (error != "A plugin has not returned from its audio processing: no audio device can start until it does.")
            failures += std::string (what) + " is not refused as it should be: " + error.toStdString() + "\n";
        if (devices.getCurrentAudioDevice() != nullptr)
            failures += std::string (what) + " opened a device under the stuck block\n";
    }

    // True when the lines appear in the log in this order (others between),
    // from its line number from on.
    bool linesInOrder (const std::vector<juce::String>& expected, size_t from = 0) const
    {
        const auto lines = log.lines();
        auto at = lines.begin() + (std::ptrdiff_t) std::min (from, lines.size());
        for (const auto& line : expected)
        {
            at = std::find (at, lines.end(), line);
            if (at == lines.end())
                return false;
            ++at;
        }
        return true;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    std::string startFailures;
    Alerts::Recorder alerts;
    EngineSettings settings;
    UnpinnedThreads threads;
    const platform::ThreadControl::ScopedReplacement threadsInUse { threads };
};

TEST_F (JackDeviceLoss, ADeadServerHandsTheRackToTheDummyAndTheRestartedServerGetsItBack)
{
    JackServer server (48000, 128, 2);
    auto engine = startEngine (server, 2);
    ASSERT_NE (engine, nullptr);
    auto& rack = engine->rackEngine;
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertTestPlugin (rack, index, 0, gainPlugin));
    auto* stats = statsOf (gainPlugin);
    ASSERT_NE (stats, nullptr);
    ASSERT_FLOAT_EQ (peakThroughTheRack (server, *engine), 0.4f) << "the rack plays through the server\n" << log.text();

    // A loaded machine can hold the server's callbacks for seconds before
    // this point, which the rack rightly takes for a lost device and gets
    // over: what the server's death does is read from here on.
    const auto beforeDeath = log.lines().size();
    server.kill();

    // The device stays current but stops calling back: the heartbeat finds it.
    ASSERT_TRUE (runMessagesUntil ([&] { return engine->isDummyDriverRunning(); })) << log.text();
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr) << "the dead device was closed";
    EXPECT_TRUE (rack.deviceLost.load());
    ASSERT_TRUE (keepsProcessing (*stats)) << "the plug-ins run on the dummy driver";
    EXPECT_EQ (stats->lastBlockSize.load(), 128);
    EXPECT_EQ (stats->lastSampleRate.load(), 48000.0);

    ASSERT_TRUE (startServer (server));
    ASSERT_TRUE (runMessagesUntil ([&] {
        return ! engine->isRecovering() && engine->deviceManager.getCurrentAudioDevice() != nullptr;
    }, 60.0)) << log.text();
    EXPECT_FALSE (rack.deviceLost.load());
    EXPECT_FALSE (engine->isDummyDriverRunning());

    EXPECT_FLOAT_EQ (peakThroughTheRack (server, *engine), 0.4f) << "the rack plays through the server again\n"
                                                                  << log.text();

    EXPECT_TRUE (linesInOrder ({
        "[AUDIO] Heartbeat: no audio callbacks in 2 s while JUCE reports device 'system' as alive. Treating as "
        "silent stall and forcing recovery.",
        "[AUDIO] Device lost - entering silent recovery. Saved setup: device='system' sr=" + juce::String (48000.0)
            + " buf=128 type='JACK'. Polling every 3 s with full reset (close + scan + reopen).",
        "[AUDIO] Dummy driver started (" + juce::String (48000.0)
            + " Hz / 128 samples / 2 channels) - keeping plugins warm during device transition.",
        "[AUDIO] Stopping dummy driver - real device taking over.",
        "[AUDIO] Device recovered: 'system' @ " + juce::String (48000.0) + " Hz, 128 samples",
    }, beforeDeath)) << log.text();
    const auto lines = log.lines();
    const auto sinceDeath = lines.begin() + (std::ptrdiff_t) beforeDeath;
    EXPECT_EQ (std::count_if (sinceDeath, lines.end(),
                              [] (const juce::String& l) { return l.startsWith ("[AUDIO] Device lost"); }),
               1)
        << log.text();

    // The reopened device counts as a reconnection for the audio thread's set-up.
    const auto lost = std::find_if (sinceDeath, lines.end(),
                                    [] (const juce::String& l) { return l.startsWith ("[AUDIO] Device lost"); });
    EXPECT_TRUE (std::any_of (lost, lines.end(), [] (const juce::String& l) {
        return l.startsWith ("[Diag] device start (RECONNECT #") && l.contains ("name='system'");
    })) << log.text();
    EXPECT_FALSE (log.contains ("clamp")) << "a dead device's block size is not treated";
    EXPECT_EQ (alerts.size(), 0);
}

TEST_F (JackDeviceLoss, AServerThatNeverReturnsIsPolledOnScheduleWithoutTheProcessGrowing)
{
    JackServer server (48000, 128, 2);
    auto engine = startEngine (server, 2);
    ASSERT_NE (engine, nullptr);

    server.kill();
    ASSERT_TRUE (runMessagesUntil ([&] { return engine->isDummyDriverRunning(); })) << log.text();

    // From here on the test ticks the timer, many polls in little time.
    engine->stopTimer();
    // A recovery that stops counting its attempts fails here instead of
    // ticking for ever.
    auto poll = [&] (int attempts) {
        const int target = engine->getRecoveryAttempts() + attempts;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);
        while (engine->getRecoveryAttempts() < target)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << "only " << engine->getRecoveryAttempts() << " of "
                                                     << target << " recovery attempts after 120 s of ticks";
            engine->timerCallback();
        }
        return ::testing::AssertionSuccess();
    };

    ASSERT_TRUE (poll (30));
    const auto residentBefore = (juce::int64) platform::MemoryInfo::residentBytes();
    const int threadsBefore = threadCount();
    const int filesBefore = openFileCount();

    ASSERT_TRUE (poll (300));
    const auto grown = (juce::int64) platform::MemoryInfo::residentBytes() - residentBefore;
    // AddressSanitizer keeps freed memory in quarantine: growth means nothing there.
    if (! underAddressSanitizer())
    {
        EXPECT_LT (grown, 4 * 1024 * 1024) << "resident memory grew by " << grown << " bytes in 300 polls";
    }
    EXPECT_LE (threadCount(), threadsBefore + 1);
    EXPECT_LE (openFileCount(), filesBefore + 2);
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (engine->isDummyDriverRunning());
    EXPECT_EQ (countThreadsNamed (dummyThread), 1);

    // On schedule: every third second for a minute, then every tenth, with a
    // line for every attempt.
    std::vector<juce::String> expected;
    for (int attempt = 1; attempt <= engine->getRecoveryAttempts(); ++attempt)
    {
        const int second = attempt <= 20 ? attempt * 3 : 60 + (attempt - 20) * 10;
        expected.push_back ("[AUDIO] Recovery: device 'system' not yet visible after " + juce::String (second)
                            + " s - still polling.");
    }
    EXPECT_EQ (log.linesStartingWith ("[AUDIO] Recovery: device"), expected);
    EXPECT_EQ (log.countContaining ("backing off to one poll every 10 s"), 1);
    EXPECT_EQ (engine->getPollIntervalSeconds(), 10);

    // After all those polls the server comes back, and is found.
    ASSERT_TRUE (startServer (server));
    for (int second = 0; second < 100 && engine->isRecovering(); ++second)
    {
        engine->timerCallback();
        if (engine->isRecovering())
            juce::Thread::sleep (10);
    }
    ASSERT_FALSE (engine->isRecovering()) << log.text();
    const auto blocks = engine->getCallbackCount() + 20;
    EXPECT_TRUE (runMessagesUntil ([&] { return engine->getCallbackCount() >= blocks; })) << "the device calls back";
    EXPECT_TRUE (log.hasLine ("[AUDIO] Device recovered: 'system' @ " + juce::String (48000.0) + " Hz, 128 samples"))
        << log.text();
}

TEST_F (JackDeviceLoss, DeletingTheEngineWhileTheDummyRunsStopsTheDummyFirst)
{
    JackServer server (48000, 128, 2);
    BlockProbe::Counters counters;
    auto engine = startEngine (server, 2);
    ASSERT_NE (engine, nullptr);

    auto& rack = engine->rackEngine;
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertBlockProbe (rack, index, counters));

    server.kill();
    ASSERT_TRUE (runMessagesUntil ([&] { return engine->isDummyDriverRunning(); })) << log.text();
    const int blocksBefore = counters.blocks;
    ASSERT_TRUE (runMessagesUntil ([&] { return counters.blocks > blocksBefore + 20; })) << "the dummy runs the rack";

    engine.reset();

    EXPECT_TRUE (counters.destroyed);
    EXPECT_TRUE (counters.releasedWhenDestroyed) << "the rack was not released after the dummy stopped";
    EXPECT_EQ (counters.blocksAfterRelease.load(), 0) << "the dummy ran the rack after it was released";
    const auto audio = log.linesStartingWith ("[AUDIO]");
    ASSERT_FALSE (audio.empty());
    EXPECT_EQ (audio.back(), "[AUDIO] Stopping dummy driver - real device taking over.");
    EXPECT_TRUE (runMessagesUntil ([] { return countThreadsNamed (dummyThread) == 0; }, 5.0));
}

//==============================================================================
// A server whose process stops (as one whose driver hangs) neither answers
// nor dies: every call of the client library to it waits for as long as it
// stays stopped.

TEST_F (JackDeviceLoss, AStoppedServerLeavesTheMessageThreadFreeAndPlaysThroughTheRackWhenItAnswersAgain)
{
    JackServer server (48000, 128, 2);
    auto engine = startEngine (server, 2);
    ASSERT_NE (engine, nullptr);
    auto& rack = engine->rackEngine;
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertTestPlugin (rack, index, 0, gainPlugin));
    auto* stats = statsOf (gainPlugin);
    ASSERT_NE (stats, nullptr);
    ASSERT_FLOAT_EQ (peakThroughTheRack (server, *engine), 0.4f) << "the rack plays through the server\n" << log.text();

    {
        ::kill (server.processId(), SIGSTOP);
        HeldAgainstTheHost stopped ([pid = server.processId()] { ::kill (pid, SIGCONT); }, 40.0);

        // The recovery closes the device, the dummy runs the plug-ins and the
        // polls go on while the server stays stopped.
        ASSERT_TRUE (runMessagesUntil ([&] {
            return engine->isDummyDriverRunning() && engine->getRecoveryAttempts() >= 2;
        }, 30.0)) << log.text();
        EXPECT_TRUE (stopped.heldThroughout()) << "the message thread waited for the stopped server\n" << log.text();
        EXPECT_TRUE (engine->isAudioDown());
        EXPECT_TRUE (keepsProcessing (*stats)) << "the plug-ins run on the dummy driver";
        EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);
        EXPECT_TRUE (stopped.heldThroughout()) << log.text();
    }

    ASSERT_TRUE (runMessagesUntil ([&] {
        return ! engine->isRecovering() && engine->deviceManager.getCurrentAudioDevice() != nullptr;
    }, 60.0)) << log.text();
    EXPECT_FALSE (engine->isDummyDriverRunning());
    EXPECT_FLOAT_EQ (peakThroughTheRack (server, *engine), 0.4f) << "the rack plays through the server again\n"
                                                                  << log.text();
    EXPECT_TRUE (log.contains ("[AUDIO] JACK: closing the JACK client (jack_client_close) has not returned for"))
        << log.text();
}

// The recovery begins by closing the lost device, which against a stopped
// server does not return. What the message thread asks of the server in the
// two seconds before that close counts as hung queues behind it: the
// recovery's next poll, which the timer here brings at once, and a device
// list's scan. Neither waits for it.
// What the message thread asks right after the recovery began, its close
// of the device still inside the stopped server. Each case is a test (a
// process) of its own: the JACK library's state, wedged by a close that a
// stopped server never answered, is not to reach the next case's server.
struct AskWhileTheCloseIsOut
{
    const char* name;
    void (*ask) (AudioEngine&, FakeMillisecondClock&);
};

class JackDeviceLossAsking : public JackDeviceLoss, public ::testing::WithParamInterface<AskWhileTheCloseIsOut>
{
};

TEST_P (JackDeviceLossAsking, NothingTheMessageThreadAsksWaitsBehindTheCloseOfADeviceWhoseServerStopped)
{
    const auto& c = GetParam();
    FakeMillisecondClock clock;
    const platform::MillisecondClock::ScopedReplacement clockInUse (clock);
    JackServer server (48000, 128, 2);
    auto engine = startEngine (server, 2);
    ASSERT_NE (engine, nullptr);
    engine->stopTimer();

    ::kill (server.processId(), SIGSTOP);
    HeldAgainstTheHost stopped ([pid = server.processId()] { ::kill (pid, SIGCONT); }, 30.0);
    for (int tick = 0; tick < 10 && ! engine->isRecovering(); ++tick)
    {
        clock.advance (4000);
        engine->timerCallback();
    }
    ASSERT_TRUE (engine->isRecovering()) << log.text();

    const auto start = std::chrono::steady_clock::now();
    c.ask (*engine, clock);
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    EXPECT_LT (seconds, 1.0) << "the message thread waited for the stopped server\n" << log.text();
    EXPECT_TRUE (stopped.heldThroughout());
    engine.reset();
}

INSTANTIATE_TEST_SUITE_P (
    WhileTheCloseIsOut, JackDeviceLossAsking,
    ::testing::Values (AskWhileTheCloseIsOut { "TheRecoverysNextPoll",
                                               [] (AudioEngine& engine, FakeMillisecondClock& clock) {
                                                   for (int second = 0; second < 3; ++second)
                                                   {
                                                       clock.advance (1000);
                                                       engine.timerCallback();
                                                   }
                                               } },
                       AskWhileTheCloseIsOut { "ADeviceListsScan",
                                               [] (AudioEngine& engine, FakeMillisecondClock&) {
                                                   engine.deviceManager.getCurrentDeviceTypeObject()->scanForDevices();
                                               } }),
    [] (const auto& info) { return std::string (info.param.name); });

// The read-out asks every quarter second whether the rack is heard: blocks
// that stood still for two seconds are told at the next question, not at
// the heartbeat's next tick, which may come almost a second later.
TEST_F (JackDeviceLoss, BlocksThatStandStillForTwoSecondsAreToldAtOnceAndBlocksThatFlowNever)
{
    FakeMillisecondClock clock;
    const platform::MillisecondClock::ScopedReplacement clockInUse (clock);
    JackServer server (48000, 128, 2);
    auto engine = startEngine (server, 2);
    ASSERT_NE (engine, nullptr);
    engine->stopTimer();
    clock.advance (4000);
    engine->timerCallback(); // the start-up grace is over
    ASSERT_FALSE (engine->isAudioDown()) << log.text();

    const auto blocksFlowFor = [] { juce::Thread::sleep (100); };
    blocksFlowFor();
    clock.advance (2500);
    EXPECT_FALSE (engine->isAudioDown()) << "blocks that flow are no stall, however long between two questions";

    {
        ::kill (server.processId(), SIGSTOP);
        HeldAgainstTheHost stopped ([pid = server.processId()] { ::kill (pid, SIGCONT); }, 30.0);
        juce::Thread::sleep (100); // a block under way when it stopped has ended
        EXPECT_FALSE (engine->isAudioDown());
        clock.advance (1900);
        EXPECT_FALSE (engine->isAudioDown()) << "under two seconds";
        clock.advance (100);
        EXPECT_TRUE (engine->isAudioDown()) << "two seconds without a block";
        EXPECT_FALSE (engine->isRecovering()) << "told before the heartbeat's loss";
    }

    blocksFlowFor();
    EXPECT_FALSE (engine->isAudioDown()) << "the blocks flow again\n" << log.text();
    engine.reset();
}

TEST_F (JackDeviceLoss, DeletingTheEngineWhileTheServerIsStoppedWaitsForNothing)
{
    JackServer server (48000, 128, 2);
    auto engine = startEngine (server, 2);
    ASSERT_NE (engine, nullptr);

    ::kill (server.processId(), SIGSTOP);
    HeldAgainstTheHost stopped ([pid = server.processId()] { ::kill (pid, SIGCONT); }, 30.0);
    // The device is still open: nothing has noticed the server stop yet.
    engine.reset();
    EXPECT_TRUE (stopped.heldThroughout()) << "deleting the engine waited for the stopped server\n" << log.text();
}

// The kit's faulty plug-in stays busy inside its process call until it has
// played a few blocks meanwhile, which it cannot while it holds the rack's
// lock: stuck for its bound of 30 s.
TEST_F (JackDeviceLoss, APluginThatDoesNotReturnFromItsProcessCallLeavesTheMessageThreadFree)
{
    const FaultFile fault;
    ASSERT_TRUE (fault.ready);

    // Without real-time scheduling: the plug-in spins on the server's thread.
    JackServer server (48000, 128, 2, false);
    auto engine = startEngine (server, 2);
    ASSERT_NE (engine, nullptr);
    auto& rack = engine->rackEngine;
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertTestPlugin (rack, index, 0, faultyPlugin));
    auto* stats = statsOf (faultyPlugin);
    ASSERT_NE (stats, nullptr);
    ASSERT_TRUE (keepsProcessing (*stats)) << "the device plays the plug-in";

    const auto stuckSince = std::chrono::steady_clock::now();
    ASSERT_TRUE (fault.set ("process:spinUntilPlayed"));
    const bool recovering = runMessagesUntil ([&] {
        return engine->isDummyDriverRunning() && engine->getRecoveryAttempts() >= 2;
    }, 40.0);
    const auto secondsStuck = std::chrono::duration<double> (std::chrono::steady_clock::now() - stuckSince).count();
    fault.set ({});
    ASSERT_TRUE (recovering) << log.text();
    // The stuck call lasts 30 s; the recovery needs some 8 s of them.
    EXPECT_LT (secondsStuck, 25.0) << "the message thread waited for the stuck block\n" << log.text();
    EXPECT_TRUE (engine->isAudioDown());

    // Once the call returns, the plug-in plays on the device again.
    ASSERT_TRUE (runMessagesUntil ([&] {
        return ! engine->isRecovering() && engine->deviceManager.getCurrentAudioDevice() != nullptr;
    }, 90.0)) << log.text();
    EXPECT_TRUE (keepsProcessing (*stats)) << log.text();

    // The lost device's close waited for the block, not for the server,
    // which answered throughout: the log says which.
    const auto hung = log.linesStartingWith ("[AUDIO] JACK: closing the JACK client (jack_client_close) has not "
                                             "returned for");
    ASSERT_EQ (hung.size(), 1u) << log.text();
    EXPECT_TRUE (hung[0].contains ("- it waits for a block still inside the audio callback (a plug-in that does not "
                                   "return?), which closing the client would tear out."))
        << hung[0];
    EXPECT_FALSE (log.contains ("the server does not answer")) << log.text();
}

//==============================================================================
// Taking the engine down at quit.

TEST_F (JackDeviceLoss, TakingTheEngineDownDeletesItWhenNoBlockIsStuck)
{
    struct Case
    {
        const char* name;
        bool serverDies; // the dummy driver then runs the rack
    };
    for (const auto& c : { Case { "playing on the server", false }, Case { "playing on the dummy driver", true } })
    {
        SCOPED_TRACE (c.name);
        JackServer server (48000, 128, 2);
        auto engine = startEngine (server, 2);
        ASSERT_NE (engine, nullptr);
        const int index = engine->rackEngine.addChannel (2);
        ASSERT_TRUE (insertTestPlugin (engine->rackEngine, index, 0, gainPlugin));
        if (c.serverDies)
        {
            server.kill();
            ASSERT_TRUE (runMessagesUntil ([&] { return engine->isDummyDriverRunning(); })) << log.text();
        }

        EXPECT_TRUE (AudioEngine::takeDown (engine)) << log.text();
        EXPECT_EQ (engine, nullptr);
        EXPECT_FALSE (log.contains ("[AUDIO] Quit:")) << log.text();
        log.clear();
    }
}

// A plug-in that never returns from its process call keeps the thread that
// called it inside for good: the device's, holding the device manager's lock
// that deleting the engine takes, or the dummy driver's, which deleting the
// engine stops. The quit leaves the engine to it. Each in a child process of
// its own, with its own server, which can only end with the block inside.
TEST_F (JackDeviceLoss, TakingTheEngineDownLeavesItToAPluginThatNeverReturnsFromItsProcessCall)
{
    struct Case
    {
        const char* name;
        bool serverDies; // the plug-in then hangs on the dummy driver's thread
    };
    for (const auto& c : { Case { "on the device's thread", false }, Case { "on the dummy driver's thread", true } })
    {
        SCOPED_TRACE (c.name);
        ZQ_EXPECT_IN_CHILD_PROCESS ([this, c]() -> std::string {
            const FaultFile fault;
            if (! fault.ready)
                return "no fault file";

            JackServer server (48000, 128, 2);
            auto engine = startEngine (server, 2);
            if (engine == nullptr)
                return "no JACK device\n" + log.text().toStdString();
            auto& rack = engine->rackEngine;
            const int index = rack.addChannel (2);
            if (! insertTestPlugin (rack, index, 0, faultyPlugin))
                return "the plug-in did not load";
            auto* stats = statsOf (faultyPlugin);
            if (stats == nullptr || ! keepsProcessing (*stats))
                return "the device does not play the plug-in";
            if (c.serverDies)
            {
                server.kill();
                if (! runMessagesUntil ([&] { return engine->isDummyDriverRunning(); }) || ! keepsProcessing (*stats))
                    return "the dummy driver does not play the plug-in\n" + log.text().toStdString();
            }

            if (! hangInItsProcessCall (fault, *stats))
                return "the plug-in did not get stuck";

            settings.store.getUserSettings()->removeValue ("knownPlugins");
            const auto start = std::chrono::steady_clock::now();
            const bool takenDown = AudioEngine::takeDown (engine);
            const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
            std::string failures;
            if (takenDown || engine != nullptr)
                failures += "the engine was deleted under the stuck block\n";
            if (seconds > 8.0)
                failures += "taking the engine down took " + std::to_string (seconds) + " s\n";
            // What deleting the engine writes is written all the same: the
            // catalogue among it.
            if (! settings.store.getUserSettings()->containsKey ("knownPlugins"))
                failures += "the catalogue was not saved\n";
            if (! log.contains ("[AUDIO] Quit: a block has been inside the audio callback for over 2000 ms (a "
                                "plug-in that does not return from its process call) - the audio engine is left to it"))
                failures += "the log does not say so\n";
            return failures.empty() ? failures : failures + log.text().toStdString();
        });
    }
}

// A block stuck for good inside a plug-in's process call holds the engine
// lock for ever. A session save, a snapshot update, a slot's element and the
// flush before a default is stored each finish all the same, the saves with
// both channels, the stuck plug-in's among them; a healthy
// plug-in whose parameter just changed keeps its change waiting for the
// audio, saves after save, and neither is taken off its slot. The stuck
// slot, bypassed, is still saved without a second call beside the stuck
// one. In a child process of its own, which can only end with the block
// inside.
TEST_F (JackDeviceLoss, SavesFinishWhileAPluginNeverReturnsFromItsProcessCall)
{
    ZQ_EXPECT_IN_CHILD_PROCESS ([this]() -> std::string {
        FaultyBesideHealthy stage;
        if (auto why = playFaultyBesideHealthy (stage, { gainPlugin }); ! why.empty())
            return why;
        const auto& fault = stage.fault;
        auto& engine = stage.engine;
        auto& rack = engine->rackEngine;
        const int stuck = stage.stuck;
        const int healthy = stage.healthy;
        engine->snapshotManager.captureSnapshot ("Verse");

        if (! hangInItsProcessCall (fault, *stage.stats))
            return "the plug-in did not get stuck";

        // Both written after the capture: the update must bring them.
        rack.channels[(size_t) stuck]->setName ("Drums");
        rack.channels[(size_t) healthy]->setName ("Keys");
        auto* gain = rack.channels[(size_t) healthy]->getSlotNode (0)->getProcessor();
        gain->getParameters()[0]->setValueNotifyingHost (0.25f);

        const juce::TemporaryFile folder;
        std::string failures;
        const auto timed = [&] (const char* what, const std::function<bool()>& save) {
            failIfSlowerThan (5.0, what, failures, [&] {
                if (! save())
                    failures += std::string (what) + " failed\n";
            });
        };
        timed ("the session save", [&] { return engine->sessionManager.saveSessionAs ("Show", folder.getFile()); });
        timed ("the snapshot update", [&] {
            engine->snapshotManager.updateSnapshot (0);
            return true;
        });
        // A slot's own element (its preset, a drag) and the flush before a
        // plug-in's default is stored.
        timed ("the stuck slot's element", [&] { return rack.channels[(size_t) stuck]->saveSlotToXml (0) != nullptr; });
        timed ("the flush of the healthy slot", [&] { return rack.channels[(size_t) healthy]->flushSlotParameters (0); });
        // The engineer bypasses the stuck plug-in: its slot is off the audio
        // path, but the block inside it never leaves.
        rack.channels[(size_t) stuck]->setSlotBypassed (0, true);
        timed ("the save with the stuck slot bypassed", [&] { return engine->sessionManager.saveSession(); });
        timed ("the flush of the bypassed stuck slot", [&] { return rack.channels[(size_t) stuck]->flushSlotParameters (0); });

        // Each channel in order with its plug-in and that plug-in's state.
        const auto describe = [] (const juce::XmlElement* rackElement) {
            juce::StringArray channels;
            if (rackElement != nullptr)
                for (auto* channel : rackElement->getChildWithTagNameIterator (RackStateXml::channelTag))
                    if (auto* slot = channel->getChildByName (RackStateXml::slotTag))
                        if (auto* plugin = slot->getChildByName (RackStateXml::pluginTag))
                            channels.add (channel->getStringAttribute ("name") + ": "
                                          + plugin->getStringAttribute ("name")
                                          + (slot->getChildByName (RackStateXml::stateTag) != nullptr ? " with state" : ""));
            return channels.joinIntoString (", ");
        };
        const juce::String expected = "Drums: ZQ Test Faulty with state, Keys: ZQ Test Gain with state";
        const auto session = juce::parseXML (engine->sessionManager.getCurrentFile());
        const auto snapshots = engine->snapshotManager.createXml();
        const auto* snapshot = snapshots != nullptr ? snapshots->getChildByName (SnapshotManager::snapshotTag) : nullptr;
        for (const auto& [what, rackElement] :
             { std::pair { "the session file", session != nullptr ? session->getChildByName (RackStateXml::rackTag) : nullptr },
               std::pair { "the snapshot", snapshot != nullptr ? snapshot->getChildByName (RackStateXml::rackTag) : nullptr } })
            if (describe (rackElement) != expected)
                failures += std::string (what) + " holds " + describe (rackElement).toStdString() + "\n";
        const juce::String waiting = "[AUDIO] Channel 'Keys', slot 1: no audio block runs to hand the parameter changes "
                                     "of 'ZQ Test Gain' over while saving rack - they wait for the audio; its state is "
                                     "read as the plug-in gives it.";
        const auto lines = log.lines();
        if (std::count (lines.begin(), lines.end(), waiting) != 3)
            failures += "the log does not say at each save that the changes wait\n";
        if (rack.channels[(size_t) stuck]->getSlotNode (0) == nullptr || rack.channels[(size_t) healthy]->getSlotNode (0) == nullptr)
            failures += "a plug-in was taken off its slot\n";

        // Deleting the engine would wait for the stuck block: the child's end leaves it.
        (void) engine.release();
        return failures.empty() ? failures : failures + log.text().toStdString();
    });
}

// The engineer goes on working while a block is stuck for good inside a
// plug-in's process call, holding the engine lock: the device's recovery
// goes on polling, a snapshot recall that changes no route and no plug-in
// takes effect, Mute Enable answers, and each change of the channel list, a
// slot or a route, and each opening or creating of a session, is refused
// within a second or so, saying so in the log, with one notice for the
// engineer. The rack stays as it was. A save in which a bypassed plug-in
// faults finishes and keeps that plug-in's settings as last saved.
TEST_F (JackDeviceLoss, TheRackAnswersWhileAPluginNeverReturnsFromItsProcessCall)
{
    ZQ_EXPECT_IN_CHILD_PROCESS ([this]() -> std::string {
        FaultyBesideHealthy stage;
        if (auto why = playFaultyBesideHealthy (stage, { gainPlugin, gainPlugin, faultyPlugin }); ! why.empty())
            return why;
        const auto& fault = stage.fault;
        auto& engine = stage.engine;
        auto& rack = engine->rackEngine;
        const int stuck = stage.stuck;
        const int healthy = stage.healthy;
        // Off the audio path: only the first one gets stuck.
        rack.channels[(size_t) healthy]->setSlotBypassed (2, true);
        auto& snapshots = engine->snapshotManager;
        snapshots.captureSnapshot ("Verse");
        rack.channels[(size_t) healthy]->setSlotBypassed (0, true);
        snapshots.captureSnapshot ("Chorus");

        StepWatch watch ("hanging the plug-in", 90);
        if (! hangInItsProcessCall (fault, *stage.stats))
            return "the plug-in did not get stuck";
        // The stuck call never reads it again; the other instance is well.
        fault.set ({});

        std::string failures;
        const auto timed = [&] (const char* what, double limitSeconds, const std::function<void()>& action) {
            watch.timed (what, limitSeconds, failures, action);
        };
        const auto runMessagesFor = [] (double seconds) { runMessagesUntil ([] { return false; }, seconds); };
        // The heartbeat finds the device silent and polls for it meanwhile.
        timed ("the device's recovery", 6.0, [&] { runMessagesFor (4.0); });

        // The snapshot changes a bypass, no route and no plug-in.
        timed ("the recall", 2.0, [&] { snapshots.recallSnapshot (0); });
        auto& channel = *rack.channels[(size_t) healthy];
        if (snapshots.getCurrentIndex() != 0 || channel.slots[0].bypassed)
            failures += "the recall did not take effect\n";

        const auto refused = [&] (const char* what, const juce::String& logged, const std::function<void()>& change) {
            timed (what, 2.0, change);
            if (! log.contains (logged + " not made: an audio block has been inside a plug-in's process call"))
                failures += std::string (what) + " is not said to be refused\n";
        };
        const auto inputBefore = channel.firstInputCh;
        refused ("adding a channel", "[AUDIO] Adding a channel", [&] { rack.addChannel (2); });
        refused ("moving a slot", "': moving slot 2 to slot 4", [&] { channel.moveSlot (1, 3); });
        refused ("a sidechain route", "slot 1: the sidechain route change", [&] {
            channel.setSidechainSource (0, { stuck, RackChannel::tapOutput });
        });
        refused ("an input pick", "': the physical channel pick", [&] {
            channel.setFirstInputChannel (inputBefore + 1);
        });
        refused ("unloading a slot", "slot 1: removing 'ZQ Test Gain'", [&] { channel.unloadSlot (0); });
        refused ("removing a channel", "[AUDIO] Removing channel 2", [&] { rack.removeChannel (healthy); });
        // Replacing the rack would destroy the plug-in the block is inside.
        const juce::TemporaryFile folder;
        auto& sessions = engine->sessionManager;
        timed ("the first save", 5.0, [&] {
            if (! sessions.saveSessionAs ("Show", folder.getFile()))
                failures += "the session was not saved\n";
        });
        auto problem = SessionManager::OpenProblem::none;
        refused ("opening a session", "/Show/session.zqsn'", [&] {
            sessions.openSession (sessions.getCurrentFile(), &problem);
        });
        if (problem != SessionManager::OpenProblem::audioStuck)
            failures += "the open does not say the audio is stuck\n";
        auto outcome = SessionManager::CreateOutcome::created;
        refused ("creating a session", "[AUDIO] Creating session 'Next'", [&] {
            sessions.createSession ("Next", folder.getFile(), &outcome);
        });
        if (outcome != SessionManager::CreateOutcome::audioStuck || folder.getFile().getChildFile ("Next").exists())
            failures += "the new session was not refused cleanly\n";

        // The bypassed plug-in faults as a save flushes it. It cannot be
        // taken off its slot under the block: the save finishes, and the
        // file keeps its settings as they were last saved.
        fault.set ("flush:null");
        bool saved = false;
        timed ("a save in which a bypassed plug-in faults", 5.0, [&] { saved = sessions.saveSession(); });
        const auto session = juce::parseXML (sessions.getCurrentFile());
        const auto* rackElement = session != nullptr ? session->getChildByName (RackStateXml::rackTag) : nullptr;
        const auto* channelElement = rackElement != nullptr ? rackElement->getChildElement (healthy) : nullptr;
        const juce::XmlElement* faulted = nullptr;
        if (channelElement != nullptr)
            for (auto* slotElement : channelElement->getChildWithTagNameIterator (RackStateXml::slotTag))
                if (slotElement->getIntAttribute ("index") == 2)
                    faulted = slotElement;
        if (! saved || faulted == nullptr || faulted->getChildByName (RackStateXml::stateTag) == nullptr)
            failures += "the save lost the faulting plug-in's settings\n";
        if (channel.getSlotNode (2) == nullptr)
            failures += "the faulting plug-in left its slot under the block\n";
        if (rack.channels.size() != 2 || channel.getSlotNode (0) == nullptr || channel.getSlotNode (1) == nullptr
            || channel.getSlotNode (3) != nullptr || channel.slots[0].scSource != -1
            || channel.firstInputCh != inputBefore)
            failures += "a refused change changed the rack\n";
        int notices = 0;
        for (int i = 0; i < alerts.size(); ++i)
            notices += alerts[i].title == "Audio stuck in a plugin" ? 1 : 0;
        if (notices != 1)
            failures += "the engineer was told " + std::to_string (notices) + " times that the audio is stuck\n";

        // Its flags are the mute processors' own.
        timed ("Mute Enable", 2.0, [&] { rack.setMuteEnabled (true); });
        if (! rack.muteEnabled.load())
            failures += "Mute Enable did not take effect\n";
        timed ("the device's recovery again", 10.0, [&] { runMessagesFor (8.0); });
        watch.enter ("the end");

        // Deleting the engine would wait for the stuck block: the child's end leaves it.
        (void) engine.release();
        return failures.empty() ? failures : failures + log.text().toStdString();
    });
}

// A block stuck inside a plug-in's process call holds the framework's
// callback lock and the rack's: a device that started now would wait for
// them before its first block. Picking a buffer size or an interface in the
// settings meanwhile is refused at once, on the device still open and on the
// one the recovery closed, and the window goes on answering; once the
// plug-in returns (after 30 s), the recovery gets the device back.
TEST_F (JackDeviceLoss, ADeviceChangeWhileAPluginIsStuckIsRefusedAndTheDeviceComesBackOnceItReturns)
{
    ZQ_EXPECT_IN_CHILD_PROCESS ([this]() -> std::string {
        FaultyBesideHealthy stage;
        if (auto why = playFaultyBesideHealthy (stage, { gainPlugin }); ! why.empty())
            return why;
        auto& engine = stage.engine;
        auto& devices = engine->deviceManager;
        // No recovery yet: the first change meets the device still open.
        engine->stopTimer();

        StepWatch watch ("hanging the plug-in", 150);
        if (! hangInItsProcessCall (stage.fault, *stage.stats, "process:waitUntilPlayed"))
            return "the plug-in did not get stuck";
        stage.fault.set ({});

        std::string failures;
        const auto runMessagesFor = [] (double seconds) { runMessagesUntil ([] { return false; }, seconds); };
        const auto interface = devices.getAudioDeviceSetup();
        auto smallerBlocks = interface;
        smallerBlocks.bufferSize = 64;
        refusedInTheSettings (devices, smallerBlocks, watch, "a buffer size picked on the open device", failures);
        watch.timed ("the messages after it", 3.0, failures, [&] { runMessagesFor (1.0); });
        engine->startTimer (1000);
        watch.timed ("the device's recovery", 6.0, failures, [&] { runMessagesFor (4.0); });
        refusedInTheSettings (devices, interface, watch, "an interface picked after the recovery closed it", failures);
        // Still well within the plug-in's 30 s.
        watch.timed ("the polls after it", 10.0, failures, [&] { runMessagesFor (8.0); });
        if (devices.getCurrentAudioDevice() != nullptr)
            failures += "the polls opened a device under the stuck block\n";

        playsAgainOnceThePluginReturns (stage, watch, failures);
        return failures.empty() ? failures : failures + log.text().toStdString();
    });
}

// While a plug-in is stuck in its process call (before the heartbeat takes
// the device for lost), other programs connect and disconnect the rack's
// ports and the device manager announces a change (a MIDI input switched
// sends one): none of it waits for the stuck block, and Mute All answers
// after each. The block is stuck for good, so a road that waited for it
// would never return: the step watch ends the child naming that step. How
// long each step takes is the machine's (a JACK tool's start, the server's
// graph change past a client that does not finish its cycle), not the rack's.
TEST_F (JackDeviceLoss, ConnectionChangesAndDeviceMessagesWaitForNoStuckBlock)
{
    ZQ_EXPECT_IN_CHILD_PROCESS ([this]() -> std::string {
        FaultyBesideHealthy stage;
        if (auto why = playFaultyBesideHealthy (stage, { gainPlugin }); ! why.empty())
            return why;
        auto& engine = stage.engine;
        auto& rack = engine->rackEngine;
        engine->stopTimer();

        StepWatch watch ("hanging the plug-in", 90);
        if (! hangInItsProcessCall (stage.fault, *stage.stats))
            return "the plug-in did not get stuck";
        stage.fault.set ({});

        std::string failures;
        const auto runMessagesFor = [] (double seconds) { runMessagesUntil ([] { return false; }, seconds); };
        bool muteAll = false;
        const auto muteAllAnswers = [&] (const char* after) {
            muteAll = ! muteAll;
            watch.enter (after);
            rack.globalSwitches.setMuteAll (muteAll);
            if (rack.globalSwitches.isMuteAllOn() != muteAll)
                failures += std::string ("Mute All did not take effect ") + after + "\n";
        };
        // What the last tool wrote, for a failure to say why the server refused.
        std::string toolSaid;
        const auto acted = [&] (const char* what, const std::function<bool()>& act) {
            watch.enter (what);
            toolSaid.clear();
            if (! act())
                failures += std::string (what) + " failed" + (toolSaid.empty() ? "" : ": " + toolSaid) + "\n";
            runMessagesFor (1.0);
        };

        acted ("a jack_disconnect of the rack's ports",
               [&] { return runJackTool ({ "jack_disconnect", "system:capture_1", "ZQCorvane:in_1" }, &toolSaid); });
        muteAllAnswers ("after the jack_disconnect");
        acted ("a jack_connect of the rack's ports",
               [&] { return runJackTool ({ "jack_connect", "system:capture_1", "ZQCorvane:in_1" }, &toolSaid); });
        muteAllAnswers ("after the jack_connect");
        acted ("a device change message", [&] {
            engine->deviceManager.sendChangeMessage();
            return true;
        });
        muteAllAnswers ("after the device change message");
        watch.enter ("the end");

        (void) engine.release();
        return failures.empty() ? failures : failures + log.text().toStdString();
    });
}

// The plug-in gets stuck on the dummy driver's thread after the server died,
// and the server is back: an interface picked in the settings before the
// dummy's stuck block is counted (by the heartbeat's check, stopped here so
// that it never is) is refused at once, as after it.
TEST_F (JackDeviceLoss, AnInterfacePickedBeforeTheDummysStuckBlockIsCountedIsRefused)
{
    ZQ_EXPECT_IN_CHILD_PROCESS ([this]() -> std::string {
        FaultyBesideHealthy stage;
        if (auto why = playFaultyBesideHealthy (stage, { gainPlugin }); ! why.empty())
            return why;
        auto& engine = stage.engine;
        stage.server.kill();
        if (! runMessagesUntil ([&] { return engine->isDummyDriverRunning(); }) || ! keepsProcessing (*stage.stats))
            return "the dummy driver does not play the plug-in\n" + log.text().toStdString();
        engine->stopTimer();

        StepWatch watch ("hanging the plug-in", 90);
        if (! hangInItsProcessCall (stage.fault, *stage.stats))
            return "the plug-in did not get stuck";
        stage.fault.set ({});
        watch.enter ("starting the server again");
        if (! startServer (stage.server))
            return "the server did not start again";
        auto& devices = engine->deviceManager;
        watch.enter ("scanning for the server");
        const bool listed = runMessagesUntil ([&] {
            devices.getCurrentDeviceTypeObject()->scanForDevices();
            return devices.getCurrentDeviceTypeObject()->getDeviceNames (false).contains ("system");
        }, 20.0);
        if (! listed)
            return "the server is not listed again";

        std::string failures;
        refusedInTheSettings (devices, engine->getSavedSetup(), watch, "an interface picked in the settings", failures);
        watch.enter ("the end");
        (void) engine.release();
        return failures.empty() ? failures : failures + log.text().toStdString();
    });
}

// The server dies, and the plug-in gets stuck on the dummy driver's thread,
// which then holds the rack's lock: the server that comes back is not opened
// under it (the opening prepares the rack), neither by the polls, which go
// on saying why, nor from the settings, and the window answers throughout;
// once the plug-in returns, the polls get the device back.
TEST_F (JackDeviceLoss, AServerThatComesBackWhileAPluginIsStuckOnTheDummyIsOpenedOnceItReturns)
{
    ZQ_EXPECT_IN_CHILD_PROCESS ([this]() -> std::string {
        FaultyBesideHealthy stage;
        if (auto why = playFaultyBesideHealthy (stage, { gainPlugin }); ! why.empty())
            return why;
        auto& engine = stage.engine;
        stage.server.kill();
        if (! runMessagesUntil ([&] { return engine->isDummyDriverRunning(); }) || ! keepsProcessing (*stage.stats))
            return "the dummy driver does not play the plug-in\n" + log.text().toStdString();

        StepWatch watch ("hanging the plug-in", 150);
        if (! hangInItsProcessCall (stage.fault, *stage.stats, "process:waitUntilPlayed"))
            return "the plug-in did not get stuck";
        stage.fault.set ({});
        watch.enter ("starting the server again");
        if (! startServer (stage.server))
            return "the server did not start again";

        std::string failures;
        watch.timed ("the polls after the server came back", 15.0, failures, [] {
            runMessagesUntil ([] { return false; }, 12.0);
        });
        if (! log.contains (" failed: a block has been inside the dummy driver for over 200 ms"))
            failures += "the polls do not say why the device is not opened\n";
        refusedInTheSettings (engine->deviceManager, engine->deviceManager.getAudioDeviceSetup(), watch,
                              "an interface picked in the settings", failures);

        playsAgainOnceThePluginReturns (stage, watch, failures);
        if (engine->isDummyDriverRunning())
            failures += "the dummy driver still runs beside the device\n";
        return failures.empty() ? failures : failures + log.text().toStdString();
    });
}

//==============================================================================
// The real device types of this system, with the pro-audio type named as one
// that does not exist: the framework then makes another type current itself.
class MissingTypeName final : public platform::AudioDeviceTypes
{
public:
    juce::String proAudioTypeName() const override { return "NoSuchDriverType"; }
};

TEST_F (JackDeviceLoss, ARecoveryOpensNoDeviceOfAnotherType)
{
    JackServer server (48000, 128, 2);
    FakeMillisecondClock clock;
    const platform::MillisecondClock::ScopedReplacement clockInUse (clock);
    MissingTypeName types;
    const platform::AudioDeviceTypes::ScopedReplacement typesInUse (types);

    AudioEngine engine (&settings.store);
    engine.stopTimer();
    settleMessages();
    ASSERT_EQ (alerts.size(), 1);
    ASSERT_EQ (engine.deviceManager.getCurrentAudioDevice(), nullptr);
    // The framework made the type with a listed device current: the server's.
    ASSERT_EQ (engine.deviceManager.getCurrentAudioDeviceType(), "JACK");

    for (int second = 1; second <= 3 + 15; ++second)
    {
        clock.advance (1000);
        engine.timerCallback();
    }
    ASSERT_TRUE (engine.isRecovering()) << log.text();
    EXPECT_TRUE (log.hasLine ("[AUDIO] Recovery: no device type available, still polling after 15 s.")) << log.text();
    EXPECT_EQ (engine.deviceManager.getCurrentAudioDevice(), nullptr) << "the server's device was opened";
    EXPECT_FALSE (log.contains ("falling back"));
}
} // namespace
} // namespace zq::test
