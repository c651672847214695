// Device-loss detection and recovery on a made-up driver, with the timer
// ticked by the test and a millisecond counter it moves by hand: the stall
// found by the heartbeat, the unplugged interface, the dummy driver that
// keeps the plug-ins running, the polling schedule with its back-off, the
// rules for reopening the saved set-up or falling back to another device,
// and a grace period that survives the counter's wrap-around.

#include "AudioEngineTestSupport.h"
#include "DeviceLossTestSupport.h"
#include "harness/FakeAudioDevice.h"
#include "RackTestSupport.h"

#include "services/Alerts.h"
#include "harness/CapturedLog.h"
#include "harness/FakeRealtimeKit.h"
#include "harness/PrivateSystemBus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <sys/resource.h>

namespace zq::test
{
namespace
{

juce::String lostLine (const juce::String& device, int blockSize, const juce::String& type = FakeDeviceTypes::typeName)
{
    return "[AUDIO] Device lost - entering silent recovery. Saved setup: device='" + device
           + "' sr=" + juce::String (48000.0) + " buf=" + juce::String (blockSize) + " type='" + type
           + "'. Polling every 3 s with full reset (close + scan + reopen).";
}

juce::String dummyLine (int blockSize, int channels)
{
    return "[AUDIO] Dummy driver started (" + juce::String (48000.0) + " Hz / " + juce::String (blockSize)
           + " samples / " + juce::String (channels) + " channels) - keeping plugins warm during device transition.";
}

const juce::String stoppingLine = "[AUDIO] Stopping dummy driver - real device taking over.";

// The kernel thread id of the first thread of this process whose name begins
// with prefix; 0 when there is none.
uint64_t threadIdNamed (const juce::String& prefix)
{
    const auto wanted = prefix.substring (0, 15).toStdString();
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*",
                                                            juce::File::findDirectories))
    {
        std::ifstream comm (entry.getFile().getChildFile ("comm").getFullPathName().toStdString());
        std::string name;
        std::getline (comm, name);
        if (name.rfind (wanted, 0) == 0)
            return (uint64_t) entry.getFile().getFileName().getLargeIntValue();
    }
    return 0;
}

// Puts the process's real-time run-time limit back, which asking the
// real-time service lowers.
struct RunTimeLimitKeeper
{
    rlimit saved {};
    RunTimeLimitKeeper() { getrlimit (RLIMIT_RTTIME, &saved); }
    ~RunTimeLimitKeeper() { setrlimit (RLIMIT_RTTIME, &saved); }
};

class DeviceLoss : public ::testing::Test
{
protected:
    // Starts the engine at the given millisecond count and takes its timer
    // over: from here on the test ticks it.
    void start (juce::uint32 startMs = 1000, const juce::String& wantedType = FakeDeviceTypes::typeName)
    {
        clock.value = startMs;
        types.emplace (driver, wantedType);
        typesInUse.emplace (*types);
        engine = std::make_unique<AudioEngine> (&settings.store);
        engine->stopTimer();
        settleMessages();
    }

    void TearDown() override { engine.reset(); }

    // One timer period.
    void tick (int count = 1)
    {
        for (int i = 0; i < count; ++i)
        {
            clock.advance (1000);
            engine->timerCallback();
        }
    }

    // Through the grace period with a device that calls back.
    void runPastGrace()
    {
        for (int i = 0; i < 4; ++i)
        {
            deliverBlocks (driver, 2);
            tick();
        }
        ASSERT_FALSE (engine->isRecovering()) << log.text();
    }

    // A channel with the gain plug-in, whose module counts every block.
    TestPluginStats& addGainChannel()
    {
        auto& rack = engine->rackEngine;
        const int index = rack.addChannel (2);
        EXPECT_TRUE (insertTestPlugin (rack, index, 0, gainPlugin));
        auto* stats = statsOf (gainPlugin);
        EXPECT_NE (stats, nullptr);
        return *stats;
    }

    // The dummy driver keeps the plug-in running: its block count goes on.
    static bool keepsProcessing (const TestPluginStats& stats)
    {
        const auto target = stats.processCount.load() + 50;
        return runMessagesUntil ([&] { return stats.processCount.load() >= target; });
    }

    // The dummy's thread names itself once it runs.
    static bool dummyThreadsAre (int count)
    {
        return runMessagesUntil ([&] { return countThreadsNamed (AudioEngine::DummyAudioDriver::threadName) == count; });
    }

    std::vector<juce::String> audioLines() const { return log.linesStartingWith ("[AUDIO]"); }

    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    Alerts::Recorder alerts;
    EngineSettings settings;
    FakeDriver driver;
    FakeMillisecondClock clock;
    const platform::MillisecondClock::ScopedReplacement clockInUse { clock };
    UnpinnedThreads threads;
    const platform::ThreadControl::ScopedReplacement threadsInUse { threads };
    std::optional<FakeDeviceTypes> types;
    std::optional<platform::AudioDeviceTypes::ScopedReplacement> typesInUse;
    std::unique_ptr<AudioEngine> engine;
};

//==============================================================================
TEST_F (DeviceLoss, AStalledDriverIsFoundOnTheSecondSilentTickAndTheDummyKeepsThePluginsRunning)
{
    start();
    auto& stats = addGainChannel();
    auto& rack = engine->rackEngine;

    // Silent ticks inside the grace period count for nothing.
    tick (2);
    EXPECT_FALSE (engine->isRecovering());
    runPastGrace();

    // The device stays open and stops calling back.
    tick();
    EXPECT_FALSE (engine->isRecovering()) << "one silent tick is no loss";
    tick();
    ASSERT_TRUE (engine->isRecovering()) << log.text();

    EXPECT_EQ (audioLines(),
               (std::vector<juce::String> {
                   "[AUDIO] Heartbeat: no audio callbacks in 2 s while JUCE reports device 'Fake Interface' as alive. "
                   "Treating as silent stall and forcing recovery.",
                   lostLine ("Fake Interface", 128), dummyLine (128, 8) }));
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr) << "the device was closed";
    EXPECT_TRUE (rack.deviceLost.load());
    EXPECT_TRUE (engine->isDummyDriverRunning());
    EXPECT_TRUE (dummyThreadsAre (1));
    EXPECT_EQ (threads.lastPinnedCore.load(), rack.audioCore) << "the dummy runs on the audio core";

    // The player released the rack when the device closed; the dummy driver
    // runs it again at the saved rate and block size.
    ASSERT_TRUE (keepsProcessing (stats)) << "the dummy driver does not run the plug-ins";
    EXPECT_EQ (stats.lastBlockSize.load(), 128);
    EXPECT_EQ (stats.lastSampleRate.load(), 48000.0);

    // The device is still listed: the first poll, on the third tick, opens it.
    tick (2);
    EXPECT_TRUE (engine->isRecovering());
    tick();
    ASSERT_FALSE (engine->isRecovering()) << log.text();
    settleMessages();

    const auto lines = audioLines();
    ASSERT_EQ (lines.size(), 5u) << log.text();
    EXPECT_EQ (lines[3], stoppingLine);
    EXPECT_EQ (lines[4], "[AUDIO] Device recovered: 'Fake Interface' @ " + juce::String (48000.0) + " Hz, 128 samples");
    EXPECT_FALSE (rack.deviceLost.load());
    EXPECT_FALSE (engine->isDummyDriverRunning());
    EXPECT_TRUE (dummyThreadsAre (0));
    EXPECT_EQ (engine->getPollIntervalSeconds(), 3);
    EXPECT_EQ (engine->getRecoveryAttempts(), 0);

    // The device runs the rack again, and only the device.
    const auto before = stats.processCount.load();
    deliverBlocks (driver, 5);
    EXPECT_EQ (stats.processCount.load(), before + 5);
}

TEST_F (DeviceLoss, UnpluggingStartsTheRecoveryAtOnceAndTheInterfaceComesBackThroughTheFallback)
{
    driver.bufferSize = 64;
    start();
    auto& stats = addGainChannel();
    runPastGrace();

    unplug (driver);
    settleMessages();

    // No heartbeat wait: the change message started the recovery.
    ASSERT_TRUE (engine->isRecovering()) << log.text();
    EXPECT_FALSE (log.contains ("[AUDIO] Heartbeat"));
    // Unplugging makes the framework forget the device's name; the rate and
    // the block size stay.
    const auto lines = audioLines();
    ASSERT_EQ (lines.size(), 2u) << log.text();
    EXPECT_EQ (lines[0], lostLine ("", 64));
    EXPECT_EQ (lines[1], dummyLine (64, 8));
    ASSERT_TRUE (keepsProcessing (stats));
    EXPECT_EQ (stats.lastBlockSize.load(), 64);

    // Plugged in again: a set-up without a name is not reopened as it is;
    // the fourth attempt falls back to the type's first device.
    driver.listed = true;
    tick (11);
    EXPECT_TRUE (engine->isRecovering());
    tick();
    ASSERT_FALSE (engine->isRecovering()) << log.text();
    EXPECT_TRUE (log.hasLine ("[AUDIO] Recovery: original device '' still missing after 12 s - falling back to "
                              "'Fake Interface' / 'Fake Interface'."))
        << log.text();
    EXPECT_EQ (engine->getSavedSetup().outputDeviceName, "Fake Interface") << "the fallback became the saved set-up";
    EXPECT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE (log.contains ("Recovery attempt")) << log.text();
}

TEST_F (DeviceLoss, ARecoveryWhileOneRunsChangesNothing)
{
    start();
    runPastGrace();
    tick (2);
    ASSERT_TRUE (engine->isRecovering());
    tick (2);

    engine->enterDeviceRecovery();
    EXPECT_EQ (log.countContaining ("[AUDIO] Device lost"), 1);
    EXPECT_EQ (log.countContaining ("[AUDIO] Dummy driver started"), 1);
    EXPECT_TRUE (dummyThreadsAre (1));

    // The schedule goes on where it was: the first attempt on the third tick.
    driver.listed = false;
    tick();
    EXPECT_EQ (engine->getRecoveryAttempts(), 1);
}

TEST_F (DeviceLoss, AStartWithoutAnyDeviceRunsTheDummyAtTheDefaultFormat)
{
    driver.listed = false;
    start();
    tick (2);
    EXPECT_FALSE (engine->isRecovering()) << "the grace period waits";
    tick();
    ASSERT_TRUE (engine->isRecovering());

    EXPECT_EQ (audioLines(),
               (std::vector<juce::String> {
                   "[AUDIO] Heartbeat: getCurrentAudioDevice() returned null but deviceLost was false - forcing "
                   "recovery.",
                   "[AUDIO] Device lost - entering silent recovery. Saved setup: device='' sr=0 buf=0 type='"
                       + juce::String (FakeDeviceTypes::typeName)
                       + "'. Polling every 3 s with full reset (close + scan + reopen).",
                   "[AUDIO] Dummy driver started (" + juce::String (48000.0)
                       + " Hz / 256 samples / 2 channels) - keeping plugins warm during device transition." }))
        << log.text();
    EXPECT_EQ (engine->rackEngine.blockSize, 256);
}

// The dummy driver's own thread asks the desktop's real-time service for
// itself when the system refuses it, before its first block; refused there
// too, it takes the service's nice level and runs on.
TEST_F (DeviceLoss, TheDummyDriverAsksTheRealtimeServiceForItsOwnThread)
{
    RunTimeLimitKeeper runTimeLimit;
    PrivateSystemBus bus;
    ASSERT_TRUE (bus.isRunning()) << bus.startError();
    FakeRealtimeKit service ({ 20, 150000, -11 }, FakeBusService::Behaviour::answers, true);
    ASSERT_TRUE (service.isReady()) << service.problem();

    driver.listed = false;
    start();
    auto& stats = addGainChannel();
    tick (3);
    ASSERT_TRUE (engine->isRecovering()) << log.text();
    ASSERT_TRUE (dummyThreadsAre (1));
    const auto dummyThread = threadIdNamed (AudioEngine::DummyAudioDriver::threadName);
    ASSERT_NE (dummyThread, 0u);

    const auto askedForDummy = [&] (const char* method) {
        for (const auto& request : service.requests())
            if (request.threadId == dummyThread && request.method == method)
                return true;
        return false;
    };
    ASSERT_TRUE (runMessagesUntil ([&] { return askedForDummy ("MakeThreadHighPriority"); })) << log.text();
    EXPECT_TRUE (askedForDummy ("MakeThreadRealtime"));
    for (const auto& request : service.requests())
    {
        if (request.threadId == dummyThread && request.method == std::string ("MakeThreadRealtime"))
        {
            EXPECT_EQ (request.value, 20);
        }
    }

    const auto line = "[Priority] RealtimeKit refused SCHED_FIFO for thread " + juce::String ((juce::int64) dummyThread)
                      + " (err 13), nice -11 instead";
    EXPECT_TRUE (runMessagesUntil ([&] { return log.hasLine (line); })) << log.text();
    EXPECT_TRUE (keepsProcessing (stats));
}

//==============================================================================
// Polling.

TEST_F (DeviceLoss, ADeviceThatNeverReturnsIsPolledOnScheduleForever)
{
    start();
    runPastGrace();
    tick (2);
    ASSERT_TRUE (engine->isRecovering());
    driver.listed = false;
    const int scansBefore = driver.scans;

    // Attempts on every third second up to a minute, then every tenth.
    std::vector<int> attemptSeconds;
    for (int second = 1; second <= 200; ++second)
    {
        const int before = engine->getRecoveryAttempts();
        tick();
        if (engine->getRecoveryAttempts() != before)
            attemptSeconds.push_back (second);
        if (second == 60)
        {
            EXPECT_FALSE (log.contains ("backing off"));
        }
        if (second == 61)
        {
            EXPECT_TRUE (log.hasLine ("[AUDIO] Recovery: 60 s without success - backing off to one poll every 10 s."));
        }
    }

    std::vector<int> expected;
    for (int s = 3; s <= 60; s += 3)
        expected.push_back (s);
    for (int s = 70; s <= 200; s += 10)
        expected.push_back (s);
    EXPECT_EQ (attemptSeconds, expected);
    EXPECT_EQ (driver.scans - scansBefore, (int) expected.size()) << "one rescan per attempt";
    EXPECT_EQ (engine->getPollIntervalSeconds(), 10);
    EXPECT_EQ (log.countContaining ("backing off"), 1);

    // Every attempt says so.
    std::vector<juce::String> stillPolling;
    for (int s : expected)
        stillPolling.push_back ("[AUDIO] Recovery: device 'Fake Interface' not yet visible after " + juce::String (s)
                                + " s - still polling.");
    EXPECT_EQ (log.linesStartingWith ("[AUDIO] Recovery: device"), stillPolling);
    EXPECT_FALSE (log.contains ("falling back")) << "the type lists nothing to fall back to";

    EXPECT_TRUE (engine->isDummyDriverRunning());
    EXPECT_EQ (driver.liveDevices, 0) << "no device object is left over from the polls";
}

TEST_F (DeviceLoss, AFailedReopenIsLoggedAndTheDummyGoesOnWithoutRunningDuringTheAttempt)
{
    start();
    auto& stats = addGainChannel();
    runPastGrace();
    tick (2);
    ASSERT_TRUE (engine->isRecovering());

    // Each attempt opens the device; the dummy driver must have stopped by then.
    std::vector<bool> dummyRanDuringOpen;
    driver.onOpen = [&] { dummyRanDuringOpen.push_back (engine->isDummyDriverRunning()); };
    driver.openError = "The driver refused";

    tick (6);
    EXPECT_EQ (log.linesStartingWith ("[AUDIO] Recovery attempt"),
               (std::vector<juce::String> { "[AUDIO] Recovery attempt 1 failed: The driver refused. Retrying in 3 s.",
                                            "[AUDIO] Recovery attempt 2 failed: The driver refused. Retrying in 3 s." }))
        << log.text();
    EXPECT_EQ (dummyRanDuringOpen, (std::vector<bool> { false, false }));
    EXPECT_TRUE (engine->isRecovering());
    ASSERT_TRUE (engine->isDummyDriverRunning()) << "the dummy goes on after a failed attempt";
    EXPECT_TRUE (keepsProcessing (stats));
    EXPECT_EQ (log.countContaining ("[AUDIO] Dummy driver started"), 1) << "a pause is not a new start";

    driver.openError.clear();
    tick (3);
    EXPECT_FALSE (engine->isRecovering()) << log.text();
    EXPECT_EQ (dummyRanDuringOpen.size(), 3u);
    EXPECT_FALSE (dummyRanDuringOpen.back());
    EXPECT_EQ (log.countContaining (stoppingLine), 1);
}

TEST_F (DeviceLoss, WithoutTheProAudioTypeEveryPollSaysSo)
{
    start (1000, "NoSuchDriverType");
    ASSERT_EQ (alerts.size(), 1);
    tick (3);
    ASSERT_TRUE (engine->isRecovering());

    tick (15);
    std::vector<juce::String> polls;
    for (int s = 3; s <= 15; s += 3)
        polls.push_back ("[AUDIO] Recovery: no device type available, still polling after " + juce::String (s) + " s.");
    EXPECT_EQ (log.linesStartingWith ("[AUDIO] Recovery: no device type"), polls) << log.text();
    EXPECT_EQ (driver.liveDevices, 0) << "the listed device of another type is never opened";
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE (log.contains ("falling back"));
}

//==============================================================================
// When the saved set-up counts as listed, and when the fallback is tried.

struct ListedCase
{
    const char* name;
    const char* savedOutput;
    const char* savedInput;
    juce::StringArray outputsAfter, inputsAfter;
    int recoveredOnSecond;     // 0: still recovering after 15 s
    bool fellBack;
    const char* finalOutput;   // the saved set-up at the end
    const char* finalInput;
};

void PrintTo (const ListedCase& c, std::ostream* os) { *os << c.name; }

class ListedRuleTest : public DeviceLoss, public ::testing::WithParamInterface<ListedCase>
{
};

TEST_P (ListedRuleTest, EveryNamedDeviceMustBeListedAndOtherwiseTheFourthAttemptFallsBack)
{
    const auto& c = GetParam();

    // The engine starts on the saved set-up (a start without any device
    // when it names none).
    driver.separateInputsAndOutputs = true;
    driver.listed = false;
    driver.otherOutputs = { "Out A" };
    driver.otherInputs = { "In B" };
    auto state = std::make_unique<juce::XmlElement> ("DEVICESETUP");
    state->setAttribute ("deviceType", FakeDeviceTypes::typeName);
    state->setAttribute ("audioOutputDeviceName", c.savedOutput);
    state->setAttribute ("audioInputDeviceName", c.savedInput);
    settings.user().setValue (AudioEngine::deviceStateKey, state.get());

    start();
    if (juce::String (c.savedOutput).isNotEmpty() || juce::String (c.savedInput).isNotEmpty())
    {
        ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr) << log.text();
        runPastGrace();
        tick (2); // the device stopped calling back
    }
    else
    {
        tick (3);
    }
    ASSERT_TRUE (engine->isRecovering()) << log.text();
    EXPECT_EQ (engine->getSavedSetup().outputDeviceName, juce::String (c.savedOutput));
    EXPECT_EQ (engine->getSavedSetup().inputDeviceName, juce::String (c.savedInput));

    driver.otherOutputs = c.outputsAfter;
    driver.otherInputs = c.inputsAfter;

    int recoveredOn = 0;
    for (int second = 1; second <= 15 && recoveredOn == 0; ++second)
    {
        tick();
        if (! engine->isRecovering())
            recoveredOn = second;
    }

    EXPECT_EQ (recoveredOn, c.recoveredOnSecond) << log.text();
    EXPECT_EQ (log.contains ("falling back"), c.fellBack) << log.text();
    EXPECT_FALSE (log.contains ("[AUDIO] Recovery attempt")) << "only set-ups that can open are tried";
    EXPECT_EQ (engine->getSavedSetup().outputDeviceName, juce::String (c.finalOutput));
    EXPECT_EQ (engine->getSavedSetup().inputDeviceName, juce::String (c.finalInput));
    if (recoveredOn > 0)
    {
        EXPECT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P (
    AudioEngine, ListedRuleTest,
    ::testing::Values (
        ListedCase { "BothListed", "Out A", "In B", { "Out A" }, { "In B" }, 3, false, "Out A", "In B" },
        ListedCase { "NoInputOutputListed", "Out A", "", { "Out A" }, { "In B" }, 3, false, "Out A", "" },
        ListedCase { "NoOutputInputListed", "", "In B", { "Out A" }, { "In B" }, 3, false, "", "In B" },
        ListedCase { "InputGoneOutputListed", "Out A", "In B", { "Out A" }, { "In C" }, 12, true, "Out A", "In C" },
        ListedCase { "OutputGoneInputListed", "Out A", "In B", { "Out C" }, { "In B" }, 12, true, "Out C", "In B" },
        ListedCase { "BothGoneOthersPresent", "Out A", "In B", { "Out X" }, { "In Y" }, 12, true, "Out X", "In Y" },
        ListedCase { "NothingSavedDevicePresent", "", "", { "Out A" }, { "In B" }, 12, true, "Out A", "In B" },
        ListedCase { "NothingListed", "Out A", "In B", {}, {}, 0, false, "Out A", "In B" }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// The grace period on a millisecond counter that wraps.

struct GraceCase
{
    const char* name;
    juce::uint32 startMs;
};

void PrintTo (const GraceCase& c, std::ostream* os) { *os << c.name << " at " << c.startMs << " ms"; }

class GraceWrapTest : public DeviceLoss, public ::testing::WithParamInterface<GraceCase>
{
};

// Ticks 1.0, 2.0, 2.9 and 3.9 s after the start, without a device: only the
// last lies after the grace period, wherever the counter wraps.
TEST_P (GraceWrapTest, TheGracePeriodEndsThreeSecondsAfterTheStart)
{
    driver.listed = false;
    start (GetParam().startMs);

    std::vector<bool> recoveringAfter;
    for (juce::uint32 offset : { 1000u, 2000u, 2900u, 3900u })
    {
        clock.value = GetParam().startMs + offset;
        engine->timerCallback();
        recoveringAfter.push_back (engine->isRecovering());
    }
    EXPECT_EQ (recoveringAfter, (std::vector<bool> { false, false, false, true }));
}

INSTANTIATE_TEST_SUITE_P (AudioEngine, GraceWrapTest,
                          ::testing::Values (GraceCase { "Ordinary", 1000u },
                                             GraceCase { "EndsJustBeforeTheWrap", 0xffffffffu - 3199u },
                                             GraceCase { "EndsAfterTheWrap", 0xffffffffu - 1499u },
                                             GraceCase { "StartsOnTheWrap", 0xffffffffu }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (DeviceLoss, TheGracePeriodDoesNotComeBackWeeksLater)
{
    start (0xffffffffu - 10000u);
    runPastGrace();

    // 24.8 days on, the counter has wrapped and a difference from the end of
    // the grace period looks negative again; a loss must still be found.
    clock.advance (0x80000000u + 5000u);
    deliverBlocks (driver, 2);
    tick();
    tick (2);
    EXPECT_TRUE (engine->isRecovering()) << log.text();
    EXPECT_TRUE (log.contains ("[AUDIO] Heartbeat: no audio callbacks in 2 s")) << log.text();
}
} // namespace
} // namespace zq::test
