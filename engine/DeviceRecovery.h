#pragma once

#include "engine/AudioThreadPriorityWatch.h"
#include "engine/DummyAudioDriver.h"
#include "engine/HeartbeatCallback.h"
#include "platform/StuckBlockCount.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>

namespace zq
{
class AudioEngine;

// The audio engine's watch over its device and its recovery when the device
// is lost. The heartbeat counts blocks; the engine's timer and its reaction
// to device changes hand them on here, where the count and the device's
// presence are compared; a lost device's set-up is saved and polled for,
// and meanwhile a silent driver thread keeps the plug-ins running. The
// start-up grace and the settling after every start of the device are kept
// here too. Message thread, apart from the heartbeat, which the device's
// thread calls once per block.
//
// It belongs to the engine and acts on the engine's device, rack and
// device set-up, which it reaches through its owner.
class DeviceRecovery
{
public:
    static constexpr int heartbeatPeriodMs = 1000;

    DeviceRecovery (AudioEngine& owner, AudioThreadPriorityWatch& priorityWatch) noexcept;
    ~DeviceRecovery();

    // The audio callback that counts the device's blocks and starts.
    juce::AudioIODeviceCallback& getHeartbeat() noexcept { return heartbeat; }
    juce::int32 getCallbackCount() const noexcept { return callbackCount.load (std::memory_order_relaxed); }

    // Begins watching the device the engine has just attached to: the
    // start-up grace runs from now.
    void beginWatching();
    // The engine's timer tick: a stuck dummy block is told, and once the
    // grace is over the heartbeat is checked or the device polled for.
    void tick();
    // The device manager announced a change.
    void handleDeviceChange();
    // A stall is counted from now: at the start of the watch, at a loss
    // and a recovery, and while a device short of its channels calls back
    // no block, which is no loss.
    void restartStallWatch();

    void enterDeviceRecovery();
    void onDeviceRecovered();

    bool isRecovering() const noexcept { return recovering; }
    // Whether nothing reaches the outputs: the device is lost, absent after
    // the grace, or its blocks have stood still as long as the heartbeat
    // takes for a loss. The last is measured at each call, not at the
    // heartbeat's one-second tick, so a read-out that asks every quarter
    // second tells a stall as soon as it is one. Message thread.
    bool isAudioDown();
    bool hasDeviceSettled();
    bool isDummyDriverRunning() const noexcept { return dummyDriver != nullptr && dummyDriver->isThreadRunning(); }
    int getRecoveryAttempts() const noexcept { return recoveryAttempts; }
    int getPollIntervalSeconds() const noexcept { return pollIntervalSec; }
    const juce::AudioDeviceManager::AudioDeviceSetup& getSavedSetup() const noexcept { return savedSetup; }

    // Asks the dummy driver's thread to end and waits up to timeoutMs for
    // it; false when a block keeps it inside (it ends once the block
    // returns). True when none runs.
    bool pauseDummyDriver (int timeoutMs = DummyAudioDriver::stopTimeoutMs);
    void stopDummyDriver();
    // The engine is taken down: the dummy driver stops, and the rack it
    // prepared for itself is released, as the player would release it when
    // its device stops.
    void stopForTakeDown();

private:
    AudioEngine& engine;

    bool deviceAlive = false;
    bool recovering = false;
    int recoveryAttempts = 0;
    juce::uint32 graceEndMs = 0;
    juce::AudioDeviceManager::AudioDeviceSetup savedSetup;
    juce::String savedDeviceTypeName;
    std::atomic<juce::int32> callbackCount { 0 };
    juce::int32 lastCallbackCount = 0;
    juce::int32 stalledTicks = 0;
    // The block count when isAudioDown last looked, and when it last moved.
    juce::int32 countAtLastLook = 0;
    juce::uint32 countMovedAtMs = 0;
    std::atomic<juce::int32> deviceStarts { 0 };
    juce::int32 deviceStartsSeen = 0;
    HeartbeatCallback heartbeat;
    std::unique_ptr<DummyAudioDriver> dummyDriver; // the silent driver while the device is lost
    juce::int32 pollIntervalSec = 3;
    juce::int32 recoverySeconds = 0;
    // Set once the grace period has been seen to end: the millisecond
    // counter wraps, and a difference from graceEndMs turns negative again
    // some 24.8 days later.
    bool graceOver = false;
    // After every start the device gets its grace too.
    bool settling = false;
    juce::uint32 settledFromMs = 0;

    void beginSettling();
    void startDummyDriver();
    // The rack's JACK type's count of stuck blocks, or null.
    std::shared_ptr<platform::StuckBlockCount> stuckBlockCount();
    void watchDummyBlock();
    void resumeDummyDriver();
    void prepareRackForDummyDriver (double sampleRate, int blockSize);
    bool isInGracePeriod (juce::uint32 now);
    void checkHeartbeat();
    bool blocksStandStill (juce::uint32 now);
    void pollForDevice();
    juce::AudioIODeviceType* findRecoveryDeviceType();
    bool reopenWith (const juce::AudioDeviceManager::AudioDeviceSetup& setup, juce::String& error);
    juce::String savedDeviceName() const;

    JUCE_DECLARE_NON_COPYABLE (DeviceRecovery)
};
} // namespace zq
