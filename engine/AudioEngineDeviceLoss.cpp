#include "engine/AudioEngine.h"

#include "services/Alerts.h"
#include "services/LogText.h"
#include "services/MidiDeviceChoices.h"
#include "engine/ChannelGraph.h"
#include "engine/EngineEditLock.h"
#include "engine/MemoryLocking.h"
#include "engine/RackChannel.h"
#include "services/SettingsFileGuard.h"
#include "services/SettingsFileWriter.h"
#include "services/StoredNumber.h"
#include "services/StoredXml.h"
#include "services/StuckAudio.h"
#include "platform/AudioDeviceTypes.h"
#include "platform/JackDeviceType.h"
#include "platform/MillisecondClock.h"
#include "platform/RealtimeRunLimit.h"
#include "platform/ThreadControl.h"

#include <sstream>
#include <utility>
#include <vector>

namespace zq
{
bool AudioEngine::blocksLeaveWithin (int boundMs)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) boundMs;
    if (! recovery.pauseDummyDriver (boundMs))
        return false;

    // The device's thread holds this lock for as long as a block is inside
    // any of the engine's callbacks, and every removal of one takes it.
    auto& callbackLock = deviceManager.getAudioCallbackLock();
    for (;;)
    {
        if (callbackLock.tryEnter())
        {
            callbackLock.exit();
            return true;
        }
        if (juce::Time::getMillisecondCounter() >= until)
            return false;
        juce::Thread::sleep (1);
    }
}

void AudioEngine::attachToDevice()
{
    player.setProcessor (&rackEngine);
    affinitySetter.setAudioCore (juce::jmax (0, rackEngine.audioCore));

    // The framework hands the device's real output buffers to the first
    // callback and mixes the others in: the affinity setter goes first, so
    // it runs first in every block.
    deviceManager.addAudioCallback (&affinitySetter);
    deviceManager.addAudioCallback (&player);
    deviceManager.addAudioCallback (&recovery.getHeartbeat());

    // Every enabled MIDI input reaches the rack and the learned actions.
    deviceManager.addMidiInputDeviceCallback ({}, &player);
    deviceManager.addMidiInputDeviceCallback ({}, &midiLearnManager);

    deviceManager.addChangeListener (this);
    performanceMode.addChangeListener (this);

    scanManager.setLiveModeLock (performanceMode.isLive());

    recovery.beginWatching();
    startTimer (DeviceRecovery::heartbeatPeriodMs);
}

// Undoes attachToDevice in the shutdown order; safe to run on a partly
// attached engine.
void AudioEngine::detachFromDevice()
{
    stopTimer();
    recovery.stopForTakeDown();

    deviceManager.removeChangeListener (this);
    performanceMode.removeChangeListener (this);

    deviceManager.removeMidiInputDeviceCallback ({}, &midiLearnManager);
    deviceManager.removeMidiInputDeviceCallback ({}, &player);

    deviceManager.removeAudioCallback (&recovery.getHeartbeat());
    deviceManager.removeAudioCallback (&player);
    deviceManager.removeAudioCallback (&affinitySetter);

    // Learned actions reach the user interface, which is gone by now.
    midiLearnManager.onAction = nullptr;
    player.setProcessor (nullptr);
}

void AudioEngine::timerCallback()
{
    // The handler that dropped a real-time thread that ran too long may not
    // write; its record is told here.
    const auto runLimit = platform::RealtimeRunLimit::takeReport();
    for (const auto& line : runLimit.lines)
        juce::Logger::writeToLog (juce::String::fromUTF8 (line.data(), (int) line.size()));
    priorityWatch.tick (runLimit.droppedThreadIds, affinitySetter.getCallbackThreadId(), recovery.getCallbackCount());
    checkDeviceChannels();
    tellBlockSizeRefused();
    recovery.tick();
}

juce::String AudioEngine::applyDeviceSetupItself (const juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    const auto error = openDeviceSetupItself (setup);
    resetChannelReopens();
    return error;
}

juce::String AudioEngine::openDeviceSetupItself (const juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    const StoredDeviceSetup::ScopedProgramChange programChange (storedDeviceSetup);
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    channelRequest.takeAsked (setup, deviceManager);
    return error;
}
} // namespace zq
