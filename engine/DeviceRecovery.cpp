#include "engine/DeviceRecovery.h"

#include "engine/AudioEngine.h"
#include "engine/MemoryLocking.h"
#include "services/StuckAudio.h"
#include "platform/AudioDeviceTypes.h"
#include "platform/JackDeviceType.h"
#include "platform/MillisecondClock.h"

namespace zq
{
namespace
{
constexpr int graceMs = 3000;

// Device-loss recovery.
constexpr int stalledTicksForLoss = 2;
constexpr int firstPollIntervalSec = 3;
constexpr int backOffPollIntervalSec = 10;
constexpr int backOffAfterSec = 60;
constexpr int fallbackFromAttempt = 4;
constexpr double dummyDefaultRate = 48000.0;
constexpr int dummyDefaultBlockSize = 256;

juce::uint32 nowMs()
{
    return platform::MillisecondClock::get().now();
}

// The saved set-up is listed when every device it names is listed: a set-up
// that names an input no longer there cannot be reopened, and one that names
// no device at all would only close the device again.
bool isListed (const juce::AudioDeviceManager::AudioDeviceSetup& setup,
               const juce::StringArray& outputs, const juce::StringArray& inputs)
{
    if (setup.outputDeviceName.isEmpty() && setup.inputDeviceName.isEmpty())
        return false;
    if (setup.outputDeviceName.isNotEmpty() && ! outputs.contains (setup.outputDeviceName))
        return false;
    if (setup.inputDeviceName.isNotEmpty() && ! inputs.contains (setup.inputDeviceName))
        return false;
    return true;
}
} // namespace

DeviceRecovery::DeviceRecovery (AudioEngine& owner, AudioThreadPriorityWatch& priorityWatch) noexcept
    : engine (owner), heartbeat (callbackCount, deviceStarts, priorityWatch)
{
}

DeviceRecovery::~DeviceRecovery() = default;

void DeviceRecovery::beginWatching()
{
    deviceAlive = engine.deviceManager.getCurrentAudioDevice() != nullptr;
    graceEndMs = nowMs() + (juce::uint32) graceMs;
    graceOver = false;
    restartStallWatch();
}

void DeviceRecovery::tick()
{
    watchDummyBlock();

    if (isInGracePeriod (nowMs()))
        return;

    if (recovering)
        pollForDevice();
    else
        checkHeartbeat();
}

void DeviceRecovery::restartStallWatch()
{
    lastCallbackCount = callbackCount.load();
    stalledTicks = 0;
    countAtLastLook = lastCallbackCount;
    countMovedAtMs = nowMs();
}

bool DeviceRecovery::isAudioDown()
{
    if (recovering)
        return true;
    if (! graceOver)
        return false;
    return ! engine.isDeviceRunning() || blocksStandStill (nowMs());
}

bool DeviceRecovery::blocksStandStill (juce::uint32 now)
{
    if (const auto count = callbackCount.load(); count != countAtLastLook)
    {
        countAtLastLook = count;
        countMovedAtMs = now;
        return false;
    }
    return now - countMovedAtMs >= (juce::uint32) (stalledTicksForLoss * heartbeatPeriodMs);
}

bool DeviceRecovery::hasDeviceSettled()
{
    // Every start counts, not only the first one and a recovery's: a
    // session's set-up applied, a block size asked of the server or changed
    // by it, and a channel toggled on the Audio page all stop and start the
    // device again.
    if (const auto starts = deviceStarts.load(); starts != deviceStartsSeen)
    {
        deviceStartsSeen = starts;
        beginSettling();
    }
    if (! graceOver || recovering || ! engine.isDeviceRunning())
        return false;
    // Cleared once seen over: the millisecond counter wraps.
    if (settling && platform::MillisecondClock::isBefore (nowMs(), settledFromMs))
        return false;
    settling = false;
    return true;
}

void DeviceRecovery::beginSettling()
{
    settling = true;
    settledFromMs = nowMs() + (juce::uint32) graceMs;
}

bool DeviceRecovery::isInGracePeriod (juce::uint32 now)
{
    if (graceOver)
        return false;
    if (platform::MillisecondClock::isBefore (now, graceEndMs))
        return true;
    graceOver = true;
    return false;
}

void DeviceRecovery::handleDeviceChange()
{
    const bool present = engine.deviceManager.getCurrentAudioDevice() != nullptr;
    const bool running = present && engine.isDeviceRunning();
    const auto now = nowMs();

    if (isInGracePeriod (now) || (! deviceAlive && ! present))
    {
        deviceAlive = present;
        if (running && ! recovering)
        {
            engine.enforceBufferSizeLimits();
            engine.updateDeviceChannelCounts();
        }
        return;
    }

    // The device went away (unplugged): no need to wait for the heartbeat.
    if (! present)
    {
        enterDeviceRecovery();
        deviceAlive = false;
        return;
    }

    // A device that stopped by itself and stays current (a JACK server that
    // died) is left to the heartbeat, which finds its callbacks gone within
    // two ticks. The thread that stopped it may still be inside its close
    // when this message arrives, so the device is not deleted here; and a
    // dead device reports a block size of 0, which is no size to clamp.
    if (! running)
        return;

    if (recovering)
        onDeviceRecovered();
    deviceAlive = true;

    if (! recovering)
    {
        engine.enforceBufferSizeLimits();
        engine.updateDeviceChannelCounts();
    }
}

// A device that stays open but whose block count stands still for two
// ticks has stopped calling back; no device at all after the grace period
// is a loss too (a start without an interface).
void DeviceRecovery::checkHeartbeat()
{
    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
    {
        const auto count = callbackCount.load();
        if (count != lastCallbackCount)
        {
            lastCallbackCount = count;
            stalledTicks = 0;
            return;
        }

        if (++stalledTicks < stalledTicksForLoss)
            return;

        juce::Logger::writeToLog ("[AUDIO] Heartbeat: no audio callbacks in " + juce::String (stalledTicks)
                                  + " s while JUCE reports device '" + device->getName()
                                  + "' as alive. Treating as silent stall and forcing recovery.");
    }
    else
    {
        juce::Logger::writeToLog ("[AUDIO] Heartbeat: getCurrentAudioDevice() returned null but deviceLost was "
                                  "false - forcing recovery.");
    }

    deviceAlive = false;
    enterDeviceRecovery();
}

juce::String DeviceRecovery::savedDeviceName() const
{
    return savedSetup.outputDeviceName.isNotEmpty() ? savedSetup.outputDeviceName : savedSetup.inputDeviceName;
}

// The type the rack's device belongs to: the device manager's current type,
// as long as it is the pro-audio one. A recovery never opens a device of
// another kind.
juce::AudioIODeviceType* DeviceRecovery::findRecoveryDeviceType()
{
    const auto current = engine.deviceManager.getCurrentAudioDeviceType();
    const auto wanted = platform::AudioDeviceTypes::get().proAudioTypeName();
    if (current.isEmpty() || wanted.isEmpty() || ! current.contains (wanted))
        return nullptr;

    for (auto* type : engine.deviceManager.getAvailableDeviceTypes())
        if (type->getTypeName() == current)
            return type;
    return nullptr;
}

// One timer tick of a recovery: every 3 s (every 10 s once it has lasted a
// minute) rescan the type and reopen the saved set-up when its devices are
// listed; from the fourth attempt on, fall back to the type's first device.
// Every attempt leaves a line in the log, so the engineer reading it after a
// show sees the whole outage and not only its start.
void DeviceRecovery::pollForDevice()
{
    ++recoverySeconds;
    if (recoverySeconds > backOffAfterSec && pollIntervalSec < backOffPollIntervalSec)
    {
        pollIntervalSec = backOffPollIntervalSec;
        juce::Logger::writeToLog ("[AUDIO] Recovery: 60 s without success - backing off to one poll every 10 s.");
    }

    if (recoverySeconds % pollIntervalSec != 0)
        return;

    const int attempt = ++recoveryAttempts;

    auto* type = findRecoveryDeviceType();
    if (type == nullptr)
    {
        juce::Logger::writeToLog ("[AUDIO] Recovery: no device type available, still polling after "
                                  + juce::String (recoverySeconds) + " s.");
        return;
    }

    // While a call to the server has not returned (the lost device's close,
    // say) nothing counts as listed: an attempt now would queue behind that
    // call and wait for it, and the server may never answer it.
    const bool serverBusy = platform::JackDeviceType::isWaitingOnTheServer (type);
    if (! serverBusy)
        type->scanForDevices();
    const auto outputs = serverBusy ? juce::StringArray() : type->getDeviceNames (false);
    const auto inputs = serverBusy ? juce::StringArray() : type->getDeviceNames (true);

    if (isListed (savedSetup, outputs, inputs))
    {
        juce::String error;
        if (reopenWith (savedSetup, error))
        {
            deviceAlive = true;
            onDeviceRecovered();
            return;
        }

        juce::Logger::writeToLog ("[AUDIO] Recovery attempt " + juce::String (attempt) + " failed: "
                                  + (error.isNotEmpty() ? error : juce::String ("setAudioDeviceSetup ok but device still null"))
                                  + ". Retrying in " + juce::String (pollIntervalSec) + " s.");
        MemoryLocking::releaseForAudioDevice();
        return;
    }

    if (attempt >= fallbackFromAttempt && (! outputs.isEmpty() || ! inputs.isEmpty()))
    {
        auto fallback = savedSetup;
        if (! outputs.isEmpty())
            fallback.outputDeviceName = outputs[0];
        if (! inputs.isEmpty())
            fallback.inputDeviceName = inputs[0];

        juce::Logger::writeToLog ("[AUDIO] Recovery: original device '" + savedDeviceName() + "' still missing after "
                                  + juce::String (recoverySeconds) + " s - falling back to '"
                                  + fallback.outputDeviceName + "' / '" + fallback.inputDeviceName + "'.");

        juce::String error;
        if (reopenWith (fallback, error))
        {
            savedSetup = fallback;
            deviceAlive = true;
            onDeviceRecovered();
            return;
        }
    }

    juce::Logger::writeToLog ("[AUDIO] Recovery: device '" + savedDeviceName() + "' not yet visible after "
                              + juce::String (recoverySeconds) + " s - still polling.");
    // Not listed can also mean that JACK's library could not lock what it
    // needs to connect: the next poll has the whole lock limit.
    MemoryLocking::releaseForAudioDevice();
}

// Opening a device makes the player prepare the rack engine, which must not
// happen while the dummy driver is inside a block: the dummy pauses for the
// attempt and goes on when the attempt fails.
bool DeviceRecovery::reopenWith (const juce::AudioDeviceManager::AudioDeviceSetup& setup, juce::String& error)
{
    // A block stuck inside a plug-in holds the rack, which the opening
    // prepares: the dummy ends once the block returns, and a later poll opens.
    if (! pauseDummyDriver())
    {
        error = "a block has been inside the dummy driver for over " + juce::String (DummyAudioDriver::stopTimeoutMs)
                + " ms (a plug-in that does not return from its process call?) - the device opens once it returns";
        return false;
    }
    error = engine.applyDeviceSetupItself (setup);
    const bool reopened = error.isEmpty() && engine.deviceManager.getCurrentAudioDevice() != nullptr;
    if (! reopened)
        resumeDummyDriver();
    return reopened;
}

void DeviceRecovery::enterDeviceRecovery()
{
    if (recovering)
        return;

    recovering = true;
    recoveryAttempts = 0;
    pollIntervalSec = firstPollIntervalSec;
    recoverySeconds = 0;

    engine.channelRequest.followManager (engine.deviceManager);
    savedSetup = engine.channelRequest.appliedTo (engine.deviceManager.getAudioDeviceSetup());
    const auto typeName = engine.deviceManager.getCurrentAudioDeviceType();
    if (typeName.isNotEmpty())
        savedDeviceTypeName = typeName;

    juce::Logger::writeToLog ("[AUDIO] Device lost - entering silent recovery. Saved setup: device='"
                              + savedSetup.outputDeviceName + "' sr=" + juce::String (savedSetup.sampleRate)
                              + " buf=" + juce::String (savedSetup.bufferSize) + " type='" + savedDeviceTypeName
                              + "'. Polling every 3 s with full reset (close + scan + reopen).");

    engine.rackEngine.deviceLost = true;
    engine.deviceManager.closeAudioDevice();

    if (dummyDriver == nullptr)
        startDummyDriver();

    restartStallWatch();
}

void DeviceRecovery::onDeviceRecovered()
{
    recovering = false;
    recoveryAttempts = 0;
    pollIntervalSec = firstPollIntervalSec;
    recoverySeconds = 0;
    restartStallWatch();

    stopDummyDriver();

    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
        juce::Logger::writeToLog ("[AUDIO] Device recovered: '" + device->getName() + "' @ "
                                  + juce::String (device->getCurrentSampleRate()) + " Hz, "
                                  + juce::String (device->getCurrentBufferSizeSamples()) + " samples");
    else
        juce::Logger::writeToLog ("[AUDIO] Device recovered - audio resumed.");
    MemoryLocking::lockAgainAfterAudioDevice();

    engine.enforceBufferSizeLimits();
    engine.updateDeviceChannelCounts();

    engine.rackEngine.deviceLost = false;
    beginSettling();
}

//==============================================================================
// The dummy driver.

// Closing the device made the player release the rack engine: it is
// prepared again for the dummy's rate and block size, under the engine lock
// (prepareToPlay takes it), before the dummy's first block.
//
// A block still inside the player after the device has been silent for
// seconds is held by a plug-in that does not return, and holds the engine
// lock: the rack stays as the device left it (prepared for the same rate and
// block size) and the dummy, which only tries the lock, gives silence for as
// long as that lasts. Waiting for the lock would stop the message thread.
void DeviceRecovery::prepareRackForDummyDriver (double sampleRate, int blockSize)
{
    if (engine.player.isInsideBlock())
    {
        juce::Logger::writeToLog ("[AUDIO] A block has not left the rack for seconds (a plug-in that does not return "
                                  "from its process call?) - the rack stays silent until it does.");
        return;
    }
    engine.rackEngine.prepareToPlay (sampleRate, blockSize);
}

void DeviceRecovery::startDummyDriver()
{
    const double rate = savedSetup.sampleRate > 0.0 ? savedSetup.sampleRate : dummyDefaultRate;
    const int blockSize = savedSetup.bufferSize > 0 ? savedSetup.bufferSize : dummyDefaultBlockSize;

    prepareRackForDummyDriver (rate, blockSize);
    auto& rack = engine.rackEngine;
    const int channels = juce::jmax (2, rack.getTotalNumInputChannels(), rack.getTotalNumOutputChannels());

    dummyDriver = std::make_unique<DummyAudioDriver> (rack, engine.affinitySetter.getAudioCore(), rate, blockSize,
                                                      channels, stuckBlockCount());
    dummyDriver->startThread (juce::Thread::Priority::highest);

    juce::Logger::writeToLog ("[AUDIO] Dummy driver started (" + juce::String (rate) + " Hz / "
                              + juce::String (blockSize) + " samples / " + juce::String (channels)
                              + " channels) - keeping plugins warm during device transition.");
}

std::shared_ptr<platform::StuckBlockCount> DeviceRecovery::stuckBlockCount()
{
    for (auto* type : engine.deviceManager.getAvailableDeviceTypes())
        if (auto count = platform::JackDeviceType::stuckBlocksOf (type))
            return count;
    return nullptr;
}

// A block stuck on the dummy holds the rack, which a device that started
// (picked in the settings, say) would prepare: no device starts meanwhile.
void DeviceRecovery::watchDummyBlock()
{
    if (dummyDriver != nullptr && dummyDriver->markIfStuck (StuckAudio::patienceMs))
        juce::Logger::writeToLog ("[AUDIO] A block has been inside the dummy driver for over "
                                  + juce::String (StuckAudio::patienceMs) + " ms (a plug-in that does not "
                                  "return from its process call?) - no audio device starts until it returns.");
}

bool DeviceRecovery::pauseDummyDriver (int timeoutMs)
{
    if (dummyDriver == nullptr)
        return true;
    dummyDriver->signalThreadShouldExit();
    dummyDriver->notify();
    return dummyDriver->waitForThreadToExit (timeoutMs);
}

void DeviceRecovery::resumeDummyDriver()
{
    if (dummyDriver == nullptr || dummyDriver->isThreadRunning())
        return;

    // The failed attempt may have prepared and released the rack.
    prepareRackForDummyDriver (dummyDriver->sampleRate, dummyDriver->blockSize);
    dummyDriver->startThread (juce::Thread::Priority::highest);
}

void DeviceRecovery::stopDummyDriver()
{
    if (dummyDriver == nullptr)
        return;

    juce::Logger::writeToLog ("[AUDIO] Stopping dummy driver - real device taking over.");
    dummyDriver->stopPatiently (DummyAudioDriver::stopTimeoutMs);
    dummyDriver.reset();
}

void DeviceRecovery::stopForTakeDown()
{
    // The dummy driver prepared the rack for itself; with it gone nothing
    // runs the rack any more, so it is released as the player would release
    // it when its device stops.
    const bool dummyRan = dummyDriver != nullptr;
    stopDummyDriver();
    if (dummyRan)
        engine.rackEngine.releaseResources();
}
} // namespace zq
