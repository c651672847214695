// The audio engine's device set-up on a made-up driver: the block-size limits
// with a driver that takes the request and one that keeps its own value, the
// channel counts and the lines for rack channels beyond the device, a start
// without device or without the pro-audio type, the Live/Config switch, and
// how the engine wires its managers together.

#include "AudioEngineTestSupport.h"
#include "DeviceLossTestSupport.h"
#include "harness/FakeAudioDevice.h"
#include "RackTestSupport.h"

#include "services/Alerts.h"
#include "harness/CapturedLog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

namespace zq::test
{
namespace
{
const juce::String tooLargeTitle = "Zantoq Engineer Corvane - audio buffer too large";
const juce::String tooSmallTitle = "Zantoq Engineer Corvane - audio buffer too small";

const juce::String jackdAdvice = "Pick a block size (frames per period) between 32 and 256 in the settings of your JACK server, or set it "
               "in a terminal with 'jack_bufsize 128'. The rack follows the server's block size by itself: Zantoq "
               "Engineer Corvane needs no restart.";

juce::String keptWarning (int kept, int requested)
{
    return "[WARN] Driver returned out-of-range buffer (" + juce::String (kept) + " samples"
           + (kept > 256 ? ", above the 256 ceiling)" : ", below the 32-sample floor)") + ". Requested "
           + juce::String (requested) + ". Open the JACK server's settings and pick a block size between 32 and 256.";
}

class FakeDeviceEngine : public ::testing::Test
{
protected:
    void start (const juce::String& wantedType = FakeDeviceTypes::typeName)
    {
        types = std::make_unique<FakeDeviceTypes> (driver, wantedType);
        const platform::AudioDeviceTypes::ScopedReplacement replacement (*types);
        engine = std::make_unique<AudioEngine> (&settings.store);
        settleMessages();
    }

    void TearDown() override { engine.reset(); }

    int warnings() const { return (int) log.linesStartingWith ("[WARN] Driver returned").size(); }

    // A change reported by the device manager, as a driver's reset makes it.
    void driverReportsChange()
    {
        engine->deviceManager.sendChangeMessage();
        settleMessages();
    }

    RackChannel& channel (int index) { return *engine->rackEngine.channels[(size_t) index]; }

    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    Alerts::Recorder alerts;
    EngineSettings settings;
    FakeDriver driver;
    std::unique_ptr<FakeDeviceTypes> types;
    std::unique_ptr<AudioEngine> engine;
};

//==============================================================================
// Settling.

// The first blocks after a device starts are late for reasons of its own:
// its dropouts are not the rack's. That held only for the first start and a
// recovery's, so a session's set-up applied, a block size asked of the
// server or the framework's own restart counted the start-up's dropouts.
TEST_F (FakeDeviceEngine, EveryStartOfTheDeviceSettlesAgainBeforeItsDropoutsCount)
{
    FakeMillisecondClock clock;
    const platform::MillisecondClock::ScopedReplacement clockInUse (clock);
    start();
    clock.advance (3000);
    engine->timerCallback(); // the start-up grace is over
    EXPECT_FALSE (engine->hasDeviceSettled()) << "the first start settles from when it is seen";
    clock.advance (3000);
    EXPECT_TRUE (engine->hasDeviceSettled());

    // Restarted with the same set-up, as a session's set-up or the
    // framework's reconnect does.
    engine->deviceManager.closeAudioDevice();
    engine->deviceManager.restartLastAudioDevice();
    ASSERT_NE (driver.openDevice, nullptr);
    EXPECT_FALSE (engine->hasDeviceSettled());
    clock.advance (2999);
    EXPECT_FALSE (engine->hasDeviceSettled());
    clock.advance (1);
    EXPECT_TRUE (engine->hasDeviceSettled());
}

//==============================================================================
// Block size.

struct AcceptedClamp
{
    int driverSize;
    int expected;
};

class AcceptedClampTest : public FakeDeviceEngine, public ::testing::WithParamInterface<AcceptedClamp>
{
};

TEST_P (AcceptedClampTest, ADriverThatTakesTheLimitIsClampedWithOneLineAndNoAlert)
{
    driver.bufferSize = GetParam().driverSize;
    start();

    const auto expectedLine = "AudioEngine: clamped buffer " + juce::String (GetParam().driverSize) + " -> "
                              + juce::String (GetParam().expected);
    EXPECT_TRUE (log.hasLine (expectedLine)) << log.text();
    EXPECT_EQ (log.countContaining ("clamped buffer"), 1) << log.text();
    EXPECT_EQ (driver.bufferSize, GetParam().expected);
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice()->getCurrentBufferSizeSamples(), GetParam().expected);
    EXPECT_EQ (warnings(), 0);
    EXPECT_EQ (alerts.size(), 0);
    EXPECT_FALSE (log.contains ("failed to clamp"));
}

INSTANTIATE_TEST_SUITE_P (AudioEngine, AcceptedClampTest,
                          ::testing::Values (AcceptedClamp { 16, 32 }, AcceptedClamp { 544, 256 },
                                             AcceptedClamp { 1, 32 }, AcceptedClamp { 1024, 256 }));

TEST_F (FakeDeviceEngine, SizesWithinTheLimitsAreLeftAlone)
{
    for (int size : { 32, 256 })
    {
        driver.bufferSize = size;
        driver.openedWith.clear();
        start();
        EXPECT_EQ (driver.bufferSize, size);
        EXPECT_FALSE (log.contains ("clamped buffer")) << log.text();
        EXPECT_EQ (warnings(), 0);
        engine.reset();
    }
    EXPECT_EQ (alerts.size(), 0);
}

TEST_F (FakeDeviceEngine, ADriverThatKeepsItsValueIsReportedOncePerValueAndNoticedWhileOutOfTheLimits)
{
    driver.bufferSize = 544;
    driver.refusedBufferSizes = { 32, 256 };
    start();

    // One attempt, one line, one alert.
    EXPECT_TRUE (log.hasLine (keptWarning (544, 256))) << log.text();
    EXPECT_EQ (warnings(), 1);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0].icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (alerts[0].title, tooLargeTitle);
    EXPECT_EQ (alerts[0].message,
               "Your JACK server is reporting a buffer size of 544 samples, which is above the maximum allowed "
               "for live use (256).\n\nZantoq Engineer Corvane requested 256 samples but the driver kept its own "
               "value.\n\n" + jackdAdvice);
    EXPECT_EQ (alerts[0].buttons, juce::StringArray { "OK" });
    EXPECT_FALSE (alerts[0].onResult);
    EXPECT_TRUE (alerts[0].notice) << "it may come mid-show: it must not block the rack";
    EXPECT_FALSE (log.contains ("clamped buffer"));
    const auto opensAfterStart = driver.openedWith.size();

    // The same value reported again: nothing at all.
    driverReportsChange();
    EXPECT_EQ (warnings(), 1);
    EXPECT_EQ (driver.openedWith.size(), opensAfterStart) << "no second attempt for the same value";

    // A new out-of-range value: a new attempt and line, but no second alert.
    driver.bufferSize = 16;
    driverReportsChange();
    EXPECT_TRUE (log.hasLine (keptWarning (16, 32))) << log.text();
    EXPECT_EQ (warnings(), 2);
    EXPECT_EQ (alerts.size(), 1);

    driverReportsChange();
    EXPECT_EQ (warnings(), 2);

    // Back in range: the notice goes, its cause gone.
    EXPECT_TRUE (alerts.withdrawnNotices().isEmpty());
    driver.bufferSize = 128;
    driverReportsChange();
    EXPECT_TRUE (alerts.withdrawnNotices().contains (tooLargeTitle)) << alerts.withdrawnNotices().joinIntoString (", ");
    EXPECT_TRUE (alerts.withdrawnNotices().contains (tooSmallTitle));

    // Out again: the value is treated anew, and with the notice gone a new
    // one says so.
    driver.bufferSize = 16;
    driverReportsChange();
    EXPECT_EQ (warnings(), 3);
    ASSERT_EQ (alerts.size(), 2);
    EXPECT_EQ (alerts[1].title, tooSmallTitle);
}

// A JACK server answers a block size asked later: the engine waits for the
// answer rather than take the size it still runs for one kept. Taken, it
// comes as a device change; not taken, on the engine's timer, told once.
TEST_F (FakeDeviceEngine, TheLimitAskedOfAServerThatAnswersLaterIsWaitedFor)
{
    struct Answer
    {
        const char* name;
        bool taken;
    };
    for (const auto& answer : { Answer { "taken", true }, Answer { "refused", false } })
    {
        SCOPED_TRACE (answer.name);
        driver.bufferSize = 544;
        driver.answersLater = true;
        start();
        EXPECT_EQ (driver.askedOfServer, 256);
        EXPECT_EQ (std::count (driver.openedWith.begin(), driver.openedWith.end(), 256), 0)
            << "the device runs on while the server answers";
        EXPECT_TRUE (log.hasLine ("AudioEngine: asked the server for 256 samples (it runs at 544)")) << log.text();
        EXPECT_EQ (warnings(), 0) << "no answer yet";
        EXPECT_EQ (alerts.size(), 0);

        if (answer.taken)
        {
            driver.bufferSize = 256;
            driverReportsChange();
            EXPECT_TRUE (log.hasLine ("AudioEngine: clamped buffer 544 -> 256")) << log.text();
        }
        else
        {
            driver.refusedByServer = 256;
            engine->timerCallback();
            EXPECT_TRUE (log.hasLine (keptWarning (544, 256))) << log.text();
        }
        engine->timerCallback();
        EXPECT_EQ (alerts.size(), answer.taken ? 0 : 1);
        EXPECT_EQ (warnings(), answer.taken ? 0 : 1);
        if (! answer.taken)
        {
            EXPECT_EQ (alerts[0].title, tooLargeTitle);
        }

        engine.reset();
        driver.askedOfServer = 0;
        driver.openedWith.clear();
        log.clear();
        alerts.clear();
    }
}

// A size picked on the Audio page that the server does not take is told,
// and the page is told to show what the server runs.
TEST_F (FakeDeviceEngine, APickTheServerDoesNotTakeIsTold)
{
    driver.answersLater = true;
    start();
    struct Counter : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++changes; }
        int changes = 0;
    } counter;
    engine->deviceManager.addChangeListener (&counter);

    driver.refusedByServer = 64;
    engine->timerCallback();
    settleMessages();
    engine->deviceManager.removeChangeListener (&counter);

    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0].title, "Block size not changed");
    EXPECT_TRUE (alerts[0].notice);
    EXPECT_EQ (alerts[0].message, "The JACK server did not take a block size of 64 samples: it runs on at 128 samples."
                                  "\n\n" + jackdAdvice);
    EXPECT_TRUE (log.hasLine ("[AUDIO] The JACK server did not take a block size of 64 samples: it runs on at 128 "
                              "samples."))
        << log.text();
    EXPECT_GE (counter.changes, 1);

    engine->timerCallback();
    EXPECT_EQ (alerts.size(), 1) << "told once";
}

// What the notices tell a user to do depends on the server the program runs
// on: PipeWire's JACK has no settings of a JACK server.
TEST (AudioEngineAdvice, NamesWhatWorksOnTheServerItRunsOn)
{
    using Kind = platform::JackServerKind::Kind;
    EXPECT_EQ (AudioEngine::serverBlockSizeAdvice (Kind::jackd), jackdAdvice);
    const auto pipeWire = AudioEngine::serverBlockSizeAdvice (Kind::pipeWire);
    EXPECT_TRUE (pipeWire.contains ("'pw-metadata -n settings 0 clock.force-quantum 128'")) << pipeWire;
    EXPECT_TRUE (pipeWire.contains ("'pw-jack -p 128 ./scripts/run.sh'")) << pipeWire;
    EXPECT_FALSE (pipeWire.containsIgnoreCase ("settings of your JACK server")) << pipeWire;
}

TEST_F (FakeDeviceEngine, ADriverBelowTheFloorShowsTheTooSmallAlert)
{
    driver.bufferSize = 16;
    driver.refusedBufferSizes = { 32, 256 };
    start();

    EXPECT_TRUE (log.hasLine (keptWarning (16, 32))) << log.text();
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0].title, tooSmallTitle);
    EXPECT_EQ (alerts[0].message,
               "Your JACK server is reporting a buffer size of 16 samples, which is below the minimum supported "
               "size for live use (32).\n\nZantoq Engineer Corvane requested 32 samples but the driver kept its "
               "own value.\n\n" + jackdAdvice);
    EXPECT_TRUE (alerts[0].notice);
}

// A device that offers no size but its own (a JACK server's block size,
// which only the server sets) cannot be asked for another: the device
// manager would open it at its own size again, preparing the rack a second
// time for nothing. The log names the size it runs and what was asked:
// nothing; in Live Mode as in Config Mode.
struct NotOfferedCase
{
    int size;
    bool live;
    const char* title;
    const char* line;
};

class NotOfferedBlockSizeTest : public FakeDeviceEngine, public ::testing::WithParamInterface<NotOfferedCase>
{
};

TEST_P (NotOfferedBlockSizeTest, ADeviceThatOffersNoOtherSizeIsNotReopened)
{
    const auto& c = GetParam();
    start();
    engine->performanceMode.setMode (c.live ? PerformanceMode::Live : PerformanceMode::Config);
    settleMessages();
    const auto opensBefore = driver.openedWith.size();

    driver.takesRequests = false;
    driver.bufferSize = c.size;
    driverReportsChange();
    driverReportsChange();
    EXPECT_EQ (driver.openedWith.size(), opensBefore) << "the device was reopened at the size it runs";
    EXPECT_TRUE (log.hasLine (c.line)) << log.text();
    EXPECT_EQ (log.countContaining ("[WARN]"), 1) << log.text();
    EXPECT_FALSE (log.contains ("Requested")) << log.text();
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_TRUE (alerts[0].notice);
    EXPECT_EQ (alerts[0].title, juce::String (c.title));
    EXPECT_TRUE (alerts[0].message.contains ("\n\nThe device offers no other block size: Zantoq Engineer Corvane "
                                             "asked it for none.\n\n"))
        << alerts[0].message;

    if (c.live)
    {
        engine->performanceMode.setMode (PerformanceMode::Config);
        settleMessages();
        EXPECT_EQ (driver.openedWith.size(), opensBefore) << "nothing waited for Config Mode";
    }
}

INSTANTIATE_TEST_SUITE_P (
    AudioEngine, NotOfferedBlockSizeTest,
    ::testing::Values (
        NotOfferedCase { 544, false, "Zantoq Engineer Corvane - audio buffer too large",
                         "[WARN] The device runs at 544 samples, above the 256 ceiling, and offers no other block "
                         "size: nothing was asked of it. Open the JACK server's settings and pick a block size "
                         "between 32 and 256." },
        NotOfferedCase { 16, false, "Zantoq Engineer Corvane - audio buffer too small",
                         "[WARN] The device runs at 16 samples, below the 32-sample floor, and offers no other block "
                         "size: nothing was asked of it. Open the JACK server's settings and pick a block size "
                         "between 32 and 256." },
        NotOfferedCase { 544, true, "Zantoq Engineer Corvane - audio buffer too large",
                         "[WARN] The device runs at 544 samples, above the 256 ceiling, and offers no other block "
                         "size: nothing was asked of it. Open the JACK server's settings and pick a block size "
                         "between 32 and 256." }),
    [] (const auto& info) { return std::to_string (info.param.size) + (info.param.live ? "InLiveMode" : ""); });

// Asking for another size reopens the device: on stage that is a gap in the
// sound (and on JACK a futile one that drops outside connections), so in
// Live Mode the request waits for Config Mode and a notice says so.
struct LiveBlockCase
{
    int serverSize;
    int requested;
    const char* title;
};

class LiveBlockSizeTest : public FakeDeviceEngine, public ::testing::WithParamInterface<LiveBlockCase>
{
};

TEST_P (LiveBlockSizeTest, InLiveModeTheDeviceIsNotReopenedAndTheRequestWaitsForConfigMode)
{
    const auto& c = GetParam();
    start();
    engine->performanceMode.setMode (PerformanceMode::Live);
    settleMessages();
    const auto opensBefore = driver.openedWith.size();

    driver.bufferSize = c.serverSize;
    driverReportsChange();
    driverReportsChange();
    EXPECT_EQ (driver.openedWith.size(), opensBefore) << "the device was reopened in Live Mode";
    EXPECT_EQ (driver.bufferSize, c.serverSize);
    EXPECT_FALSE (log.contains ("clamped buffer")) << log.text();
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_TRUE (alerts[0].notice);
    EXPECT_EQ (alerts[0].title, juce::String (c.title));
    EXPECT_TRUE (alerts[0].message.contains ("Live Mode keeps the audio device running: asking for another size "
                                             "would reopen it and interrupt the sound. Zantoq Engineer Corvane asks for "
                                             + juce::String (c.requested)
                                             + " samples when you switch back to Config Mode."))
        << alerts[0].message;
    EXPECT_FALSE (alerts[0].message.contains ("requested")) << "nothing was asked of the driver";

    engine->performanceMode.setMode (PerformanceMode::Config);
    settleMessages();
    ASSERT_EQ (driver.openedWith.size(), opensBefore + 1);
    EXPECT_EQ (driver.openedWith.back(), c.requested);
    EXPECT_TRUE (log.hasLine ("AudioEngine: clamped buffer " + juce::String (c.serverSize) + " -> "
                              + juce::String (c.requested)))
        << log.text();
    EXPECT_EQ (alerts.size(), 1);
}

INSTANTIATE_TEST_SUITE_P (AudioEngine, LiveBlockSizeTest,
                          ::testing::Values (LiveBlockCase { 544, 256, "Zantoq Engineer Corvane - audio buffer too large" },
                                             LiveBlockCase { 16, 32, "Zantoq Engineer Corvane - audio buffer too small" }),
                          [] (const auto& info) { return "Server" + std::to_string (info.param.serverSize); });

// A size back within the limits before Config Mode returns asks for nothing.
TEST_F (FakeDeviceEngine, ASizeBackWithinTheLimitsInLiveModeLeavesNothingToAsk)
{
    start();
    engine->performanceMode.setMode (PerformanceMode::Live);
    settleMessages();
    const auto opensBefore = driver.openedWith.size();
    driver.bufferSize = 544;
    driverReportsChange();
    driver.bufferSize = 128;
    driverReportsChange();
    engine->performanceMode.setMode (PerformanceMode::Config);
    settleMessages();
    EXPECT_EQ (driver.openedWith.size(), opensBefore);
    EXPECT_EQ (driver.bufferSize, 128);
}

//==============================================================================
// Channels.

struct ChannelCase
{
    const char* name;
    int deviceInputs, deviceOutputs;
    int channelsBefore; // mono channels without I/O ahead of the one checked
    int width, firstInput, firstOutput;
    std::vector<juce::String> expectedLines;
};

class ChannelBeyondDeviceTest : public FakeDeviceEngine, public ::testing::WithParamInterface<ChannelCase>
{
};

TEST_P (ChannelBeyondDeviceTest, LogsChannelsBeyondTheDeviceAndKeepsTheirAssignment)
{
    const auto& c = GetParam();
    driver.numInputs = c.deviceInputs;
    driver.numOutputs = c.deviceOutputs;
    start();

    auto& rack = engine->rackEngine;
    EXPECT_EQ (rack.numPhysicalInputs, juce::jmax (1, c.deviceInputs));
    EXPECT_EQ (rack.numPhysicalOutputs, juce::jmax (1, c.deviceOutputs));

    for (int i = 0; i < c.channelsBefore; ++i)
    {
        const int index = rack.addChannel (1);
        channel (index).setFirstInputChannel (-1);
        channel (index).setFirstOutputChannel (-1);
    }
    const int index = rack.addChannel (c.width);
    channel (index).setFirstInputChannel (c.firstInput);
    channel (index).setFirstOutputChannel (c.firstOutput);

    log.clear();
    engine->updateDeviceChannelCounts();

    std::vector<juce::String> lines = log.linesStartingWith ("AudioEngine: channel ");
    EXPECT_EQ (lines, c.expectedLines) << log.text();
    EXPECT_EQ (channel (index).firstInputCh, c.firstInput);
    EXPECT_EQ (channel (index).firstOutputCh, c.firstOutput);
}

INSTANTIATE_TEST_SUITE_P (
    AudioEngine, ChannelBeyondDeviceTest,
    ::testing::Values (
        ChannelCase { "StereoOutputsSevenAndEightOfEight", 8, 8, 0, 2, 0, 6, {} },
        ChannelCase { "StereoOutputsSevenAndEightOfSeven", 8, 7, 0, 2, 0, 6,
                      { "AudioEngine: channel 1 output 7 is beyond the active device (7 out) - kept (silent) until "
                        "a device with that channel is active." } },
        ChannelCase { "StereoInputEightOfEight", 8, 8, 0, 2, 7, 0,
                      { "AudioEngine: channel 1 input 8 is beyond the active device (8 in) - kept (silent) until a "
                        "device with that channel is active." } },
        ChannelCase { "MonoInputEightOfEight", 8, 8, 0, 1, 7, 7, {} },
        ChannelCase { "ThirdChannelBeyondBoth", 2, 2, 2, 1, 4, 9,
                      { "AudioEngine: channel 3 input 5 is beyond the active device (2 in) - kept (silent) until a "
                        "device with that channel is active.",
                        "AudioEngine: channel 3 output 10 is beyond the active device (2 out) - kept (silent) until "
                        "a device with that channel is active." } },
        ChannelCase { "NoInputNoOutput", 0, 2, 0, 2, -1, -1, {} }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (FakeDeviceEngine, WithoutADeviceTheRackCountsOneChannelEachWayAndLogsNoChannels)
{
    driver.listed = false;
    start();

    EXPECT_TRUE (log.hasLine ("AudioEngine: WARNING - no active device after initialise")) << log.text();
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (engine->rackEngine.numPhysicalInputs, 1);
    EXPECT_EQ (engine->rackEngine.numPhysicalOutputs, 1);
    EXPECT_FALSE (log.contains ("AudioEngine: channel ")) << log.text();
    EXPECT_EQ (alerts.size(), 0);

    // A channel added now takes the one counted channel each way, and is
    // named as beyond the (missing) device.
    engine->rackEngine.addChannel (1);
    log.clear();
    engine->updateDeviceChannelCounts();
    EXPECT_EQ (log.linesStartingWith ("AudioEngine: channel ").size(), 2u) << log.text();
    EXPECT_EQ (engine->rackEngine.channels.size(), 1u);
}

TEST_F (FakeDeviceEngine, ActiveDeviceIsLoggedWithItsRateAndBlockSize)
{
    driver.bufferSize = 64;
    start();

    EXPECT_TRUE (log.hasLine ("AudioEngine: available device type: " + juce::String (FakeDeviceTypes::typeName)))
        << log.text();
    EXPECT_TRUE (log.hasLine ("AudioEngine: active device 'Fake Interface' @ " + juce::String (48000.0)
                              + " Hz, 64 samples"))
        << log.text();
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDeviceType(), FakeDeviceTypes::typeName);
    EXPECT_EQ (engine->rackEngine.numPhysicalInputs, 8);
    EXPECT_EQ (engine->rackEngine.numPhysicalOutputs, 8);
    EXPECT_EQ (engine->rackEngine.blockSize, 64) << "the player prepared the rack for the device";
}

//==============================================================================
// Without the pro-audio type.

// The real device types of this system, but the pro-audio type named as one
// that does not exist.
class MissingTypeName final : public platform::AudioDeviceTypes
{
public:
    juce::String proAudioTypeName() const override { return "NoSuchDriverType"; }
};

TEST (AudioEngineWithoutProAudioType, WarnsOnceAndRunsWithoutDevice)
{
    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    Alerts::Recorder alerts;
    EngineSettings settings;
    MissingTypeName types;
    const platform::AudioDeviceTypes::ScopedReplacement replacement (types);

    AudioEngine engine (&settings.store);
    settleMessages();

    EXPECT_TRUE (log.hasLine ("AudioEngine: available device type: JACK")) << log.text();
    EXPECT_TRUE (log.hasLine ("AudioEngine: WARNING - no JACK driver type available. Start a JACK server for your "
                              "audio interface (install JACK first if it is missing) and restart Zantoq Engineer "
                              "Corvane."))
        << log.text();
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0].icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (alerts[0].title, "Zantoq Engineer Corvane - JACK not found");
    EXPECT_EQ (alerts[0].message,
               "No JACK server was detected on this system.\n\nZantoq Engineer Corvane only supports JACK on Linux. "
               "Start a JACK server for your audio interface (install JACK first if it is missing) and restart the "
               "application.");
    EXPECT_EQ (alerts[0].buttons, juce::StringArray { "OK" });

    EXPECT_EQ (engine.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE (log.contains ("AudioEngine: active device")) << log.text();
    EXPECT_FALSE (log.contains ("no active device after initialise")) << "the device manager was left alone";

    // The rest of the engine works.
    EXPECT_EQ (engine.rackEngine.addChannel (2), 0);
    EXPECT_EQ (engine.formatManager.getNumFormats(), 1);
}

//==============================================================================
// Live and Config.

class PerformanceSwitch : public FakeDeviceEngine
{
protected:
    void SetUp() override
    {
        start();
        for (int i = 0; i < 3; ++i)
            engine->rackEngine.addChannel (i == 1 ? 1 : 2);
        setReserves (64);
    }

    void setReserves (int samples)
    {
        const juce::ScopedLock sl (engine->rackEngine.getCallbackLock());
        for (auto& c : engine->rackEngine.channels)
            c->graph->setLatencyReserve (samples);
    }

    std::vector<int> reserves() const
    {
        std::vector<int> result;
        for (auto& c : engine->rackEngine.channels)
            result.push_back (c->graph->latencyReserve);
        return result;
    }

    std::vector<int> paddings() const
    {
        std::vector<int> result;
        for (auto& c : engine->rackEngine.channels)
            result.push_back (c->graph->paddingDelay);
        return result;
    }
};

TEST_F (PerformanceSwitch, ConfigClearsEveryReserveAndLiveLeavesThemAlone)
{
    ASSERT_EQ (paddings(), (std::vector<int> { 64, 64, 64 }));

    engine->performanceMode.setMode (PerformanceMode::Live);
    settleMessages();
    EXPECT_EQ (reserves(), (std::vector<int> { 64, 64, 64 }));
    EXPECT_TRUE (engine->scanManager.isLiveModeLocked());

    engine->performanceMode.setMode (PerformanceMode::Config);
    settleMessages();
    EXPECT_EQ (reserves(), (std::vector<int> { 0, 0, 0 }));
    EXPECT_EQ (paddings(), (std::vector<int> { 0, 0, 0 })) << "the padding follows the reserve";
    EXPECT_FALSE (engine->scanManager.isLiveModeLocked());
}

TEST_F (PerformanceSwitch, TheScanLockStartsOpenWithConfig)
{
    EXPECT_FALSE (engine->performanceMode.isLive());
    EXPECT_FALSE (engine->scanManager.isLiveModeLocked());
}

// Another thread holds one of the two locks the reserve change needs; the
// switch to Config must wait for it, so the holder still sees the reserves
// untouched when it lets go. The block road holds only the engine lock, so
// a change made under the graph's lock alone would run in the middle of a
// block.
class ConfigSwitchLockTest : public PerformanceSwitch, public ::testing::WithParamInterface<bool>
{
};

TEST_P (ConfigSwitchLockTest, ClearingTheReservesWaitsForTheLock)
{
    const bool holdEngineLock = GetParam();
    auto& rack = engine->rackEngine;
    const juce::CriticalSection& held = holdEngineLock ? rack.getCallbackLock()
                                                       : rack.channels[1]->graph->getCallbackLock();

    std::atomic<bool> holding { false }, switching { false };
    std::vector<int> seenWhileHolding;
    std::thread holder ([&] {
        const juce::ScopedLock sl (held);
        holding = true;
        while (! switching)
            std::this_thread::yield();
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        seenWhileHolding = reserves();
    });

    while (! holding)
        std::this_thread::yield();
    switching = true;
    engine->changeListenerCallback (&engine->performanceMode); // the mode is Config
    holder.join();

    const int untouched = holdEngineLock ? 3 : 2; // channel 0 may go before the graph lock of channel 1 blocks
    int stillSet = 0;
    for (int r : seenWhileHolding)
        stillSet += r == 64 ? 1 : 0;
    EXPECT_GE (stillSet, untouched) << "the reserves changed while another thread held the lock";
    EXPECT_EQ (seenWhileHolding[1], 64);
    EXPECT_EQ (reserves(), (std::vector<int> { 0, 0, 0 }));
}

INSTANTIATE_TEST_SUITE_P (AudioEngine, ConfigSwitchLockTest, ::testing::Values (true, false),
                          [] (const auto& info) { return info.param ? "EngineLock" : "GraphLock"; });

//==============================================================================
// Wiring.

TEST_F (FakeDeviceEngine, ManagersAreWiredIntoTheRackEngine)
{
    start();
    auto& rack = engine->rackEngine;

    ASSERT_EQ (engine->formatManager.getNumFormats(), 1);
    EXPECT_EQ (engine->formatManager.getFormat (0)->getName(), "VST3");
    EXPECT_EQ (rack.formatManager, &engine->formatManager);
    EXPECT_EQ (rack.userDefaults, &engine->userDefaults);
    EXPECT_EQ (rack.scanManager, &engine->scanManager);
    EXPECT_EQ (rack.performanceMode, &engine->performanceMode);
    EXPECT_EQ (engine->properties, &settings.store);
    EXPECT_EQ (engine->watchdogSettings.settings, &settings.store);

    // The per-plug-in defaults sit beside the settings file.
    const auto description = describeTestPlugin ("ZQ Test Gain");
    EXPECT_EQ (engine->userDefaults.getDefaultFile (description).getParentDirectory(),
               settings.options.getDefaultFile().getSiblingFile ("plugin-defaults"));
    EXPECT_EQ (settings.options.getDefaultFile().getFileName(), "ZQCorvane.settings");

    const int index = rack.addChannel (2);
    EXPECT_EQ (rack.channels[(size_t) index]->graph->nanInfSwitch, &engine->watchdogSettings.nanInfDetection);
}

// The MIDI-learn manager keeps its mappings in the engine's settings store.
TEST_F (FakeDeviceEngine, LearnedMidiMappingsComeBackWithTheNextEngine)
{
    start();
    engine->midiLearnManager.startLearning ("tapTempo", -1);
    engine->midiLearnManager.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (3, 20, 100));
    ASSERT_TRUE (runMessagesUntil ([&] { return settings.user().containsKey ("midiLearnMappings"); }, 10.0));
    engine.reset();

    juce::ApplicationProperties nextRun;
    nextRun.setStorageParameters (settings.options);
    const platform::AudioDeviceTypes::ScopedReplacement replacement (*types);
    AudioEngine next (&nextRun);
    ASSERT_EQ (next.midiLearnManager.getNumMappings(), 1);
    EXPECT_EQ (next.midiLearnManager.getMapping (0).action, "tapTempo");
    EXPECT_EQ (next.midiLearnManager.getMapping (0).number, 20);
}

// The NaN/Inf switch of the settings reaches the channels' block road.
TEST_F (FakeDeviceEngine, TheWatchdogSwitchSilencesNonFiniteSamplesInTheRack)
{
    start();
    auto& rack = engine->rackEngine;
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertTestPlugin (rack, index, 0, "ZQ Test NaN"));

    auto hasNonFinite = [&] {
        juce::AudioBuffer<float> device (8, rack.blockSize);
        device.clear();
        juce::MidiBuffer midi;
        bool found = false;
        for (int block = 0; block < 4; ++block)
        {
            rack.processBlock (device, midi);
            found = found || ChannelGraph::hasNonFiniteSamples (device);
        }
        return found;
    };

    engine->watchdogSettings.nanInfDetection = false;
    EXPECT_TRUE (hasNonFinite());
    engine->watchdogSettings.nanInfDetection = true;
    EXPECT_FALSE (hasNonFinite());
}

//==============================================================================
// Device state.

TEST_F (FakeDeviceEngine, AnAppliedSetupIsSavedAtShutdownAndReadOnTheNextStart)
{
    driver.bufferSize = 16; // the clamp applies a set-up explicitly
    start();
    EXPECT_EQ (settings.savedDeviceState(), nullptr) << "written at shutdown, not before";
    engine.reset();

    const auto saved = settings.savedDeviceState();
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getTagName(), "DEVICESETUP");
    EXPECT_EQ (saved->getStringAttribute ("deviceType"), FakeDeviceTypes::typeName);
    EXPECT_EQ (AudioEngine::getDeviceNameFromXml (*saved), "Fake Interface");

    // The next start applies it as it is and keeps it.
    log.clear();
    start();
    EXPECT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    const auto applied = engine->createDeviceStateXml();
    ASSERT_NE (applied, nullptr);
    EXPECT_TRUE (applied->isEquivalentTo (saved.get(), false));
    EXPECT_FALSE (log.contains ("ignoring the saved audio device state")) << log.text();
}

TEST_F (FakeDeviceEngine, ADamagedSavedStateOpensTheDefaultDevice)
{
    settings.user().setValue (AudioEngine::deviceStateKey, "half a setting, no XML");
    ASSERT_TRUE (settings.user().saveIfNeeded());
    start();

    EXPECT_TRUE (log.hasLine ("AudioEngine: ignoring the saved audio device state (not a DEVICESETUP element in 'audioDeviceState') - "
                              "opening the default device"))
        << log.text();
    EXPECT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    engine.reset();

    // Choosing the type applied its default device as the chosen set-up,
    // which replaces the damaged value.
    const auto saved = settings.savedDeviceState();
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (AudioEngine::getDeviceNameFromXml (*saved), "Fake Interface");
}

// The framework reads the stored rate as a number whatever its text, and
// counts a long exponent in an int that overflows: a rate that is no plain
// number is left out, and the device runs at its own. A rate written twice
// is read as its first, and as the second once the first is gone.
TEST_F (FakeDeviceEngine, ASavedSampleRateThatIsNoNumberIsLeftToTheDevice)
{
    const struct
    {
        const char* rates; // the attributes as stored
        const char* first; // the rate the framework would read
    } cases[] = {
        { R"(audioDeviceRate="9E200000222222222222220")", "9E200000222222222222220" },
        { R"(audioDeviceRate="1e400")", "1e400" },
        { R"(audioDeviceRate="fast")", "fast" },
        { R"(audioDeviceRate="fast" audioDeviceRate="96000")", "fast" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rates);
        log.clear();
        settings.user().setValue (AudioEngine::deviceStateKey,
                                  "<DEVICESETUP deviceType=\"" + juce::String (FakeDeviceTypes::typeName)
                                      + "\" audioOutputDeviceName=\"Fake Interface\" audioInputDeviceName=\"Fake Interface\" "
                                      + c.rates + "/>");
        ASSERT_TRUE (settings.user().saveIfNeeded());
        start();

        EXPECT_TRUE (log.hasLine ("AudioEngine: the saved sample rate \"" + juce::String (c.first)
                                  + "\" in 'audioDeviceState' is not a number - the device's own rate is used"))
            << log.text();
        ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice()->getCurrentSampleRate(), 48000.0) << "the driver's own";
        engine.reset();
    }
}

// A session's rate is read alike whether its set-up is applied or held back
// by Live Mode: one that is no plain number asks for no rate, and the
// running one stays. (Read as the framework reads numbers, "96000 Hz" asked
// for 96000 in Live Mode only.)
TEST_F (FakeDeviceEngine, ASessionRateThatIsNoPlainNumberAsksForNoRateInEitherMode)
{
    for (const juce::String rate : { "96000 Hz", "96e3 samples" })
    {
        SCOPED_TRACE (rate.toStdString());
        // Each round on the device as it first opens: the set-up the last
        // round left behind ticks other channels, which Live Mode holds.
        settings.user().removeValue (AudioEngine::deviceStateKey);
        start();
        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("audioOutputDeviceName", "Fake Interface");
        setup.setAttribute ("audioInputDeviceName", "Fake Interface");
        setup.setAttribute ("audioDeviceRate", rate);
        setup.setAttribute ("audioDeviceBufferSize", driver.bufferSize);
        log.clear();

        engine->performanceMode.setMode (PerformanceMode::Live);
        settleMessages();
        engine->holdSessionDeviceSetupUntilConfigMode (setup);
        EXPECT_EQ (engine->getHeldSessionDeviceSetup(), nullptr);
        EXPECT_TRUE (log.hasLine ("AudioEngine: Live Mode - the session's audio set-up 'Fake Interface' @ 48000 Hz, 128 "
                                  "samples is the running one; the device is left as it is."))
            << log.text();

        engine->performanceMode.setMode (PerformanceMode::Config);
        settleMessages();
        EXPECT_EQ (engine->applySessionDeviceSetup (setup), "");
        ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice()->getCurrentSampleRate(), 48000.0);
        engine.reset();
    }
}

TEST_F (FakeDeviceEngine, WithoutASettingsStoreNothingIsReadOrWritten)
{
    types = std::make_unique<FakeDeviceTypes> (driver);
    const platform::AudioDeviceTypes::ScopedReplacement replacement (*types);
    engine = std::make_unique<AudioEngine> (nullptr);
    settleMessages();

    EXPECT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    engine.reset();
    EXPECT_FALSE (settings.options.getDefaultFile().existsAsFile());
}

struct DeviceNameCase
{
    const char* xml;
    const char* expected;
};

class DeviceNameFromXmlTest : public ::testing::TestWithParam<DeviceNameCase>
{
};

TEST_P (DeviceNameFromXmlTest, ReadsTheInterfaceName)
{
    const auto element = juce::parseXML (GetParam().xml);
    ASSERT_NE (element, nullptr);
    EXPECT_EQ (AudioEngine::getDeviceNameFromXml (*element), juce::String (GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P (
    AudioEngine, DeviceNameFromXmlTest,
    ::testing::Values (
        DeviceNameCase { R"(<DEVICESETUP audioOutputDeviceName="Out" audioInputDeviceName="In"/>)", "Out" },
        DeviceNameCase { R"(<DEVICESETUP audioOutputDeviceName="" audioInputDeviceName="In"/>)", "In" },
        DeviceNameCase { R"(<devicesetup audioInputDeviceName="In"/>)", "In" },
        DeviceNameCase { R"(<Session><Rack/><DEVICESETUP audioOutputDeviceName="Card"/></Session>)", "Card" },
        DeviceNameCase { R"(<Session audioOutputDeviceName="Self"><Rack/></Session>)", "Self" },
        DeviceNameCase { R"(<DEVICESETUP deviceType="JACK"/>)", "" }));
} // namespace
} // namespace zq::test
