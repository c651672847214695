#pragma once

#include "engine/AudioThreadAffinitySetter.h"
#include "engine/AudioThreadPriorityWatch.h"
#include "engine/DeviceChannelRequest.h"
#include "engine/DeviceRecovery.h"
#include "engine/DummyAudioDriver.h"
#include "engine/HeartbeatCallback.h"
#include "engine/MidiLearnManager.h"
#include "engine/PerformanceMode.h"
#include "engine/PluginUserDefaults.h"
#include "engine/RackEngine.h"
#include "engine/RackPlayer.h"
#include "engine/SessionManager.h"
#include "engine/SnapshotManager.h"
#include "engine/StoredDeviceSetup.h"
#include "engine/WatchdogSettings.h"
#include "platform/JackServerKind.h"
#include "platform/StuckBlockCount.h"
#include "platform/SystemDeviceManager.h"
#include "scanning/PluginScanManager.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>
#include <memory>

namespace zq
{
// The one aggregate behind the audio side. It owns the device manager, the
// plug-in format manager, the rack engine, every manager of the rack, the
// audio callbacks the device drives and the state of device-loss recovery.
// It opens the one pro-audio device, keeps its block size within 32..256
// samples, keeps the device state in the user settings and reacts to device
// changes and to Live/Config switches.
//
// The user interface holds a pointer to the engine and reaches every manager
// through it. Everything here runs on the message thread, apart from the
// audio callbacks, which the device thread calls once per block.
class AudioEngine : public juce::ChangeListener,
                    public juce::Timer
{
public:
    static constexpr const char* deviceStateKey = "audioDeviceState";
    static constexpr int minBufferSize = 32;
    static constexpr int maxBufferSize = 256;
    // The channels asked of the device: as many as the rack engine's buses.
    static constexpr int channelsNeeded = RackEngine::deviceBusChannels;

    // settingsStore may be null: the device state is then neither read nor
    // written and the managers keep their settings in memory. The device is
    // opened before the constructor returns.
    explicit AudioEngine (juce::ApplicationProperties* settingsStore);
    ~AudioEngine() override;

    // How long taking the engine down waits for a block to leave the
    // device's callback, or the dummy driver's, before it counts as stuck.
    static constexpr int stuckBlockBoundMs = 2000;

    // Deletes the engine, as the quit does, unless a block has not left the
    // device's callback or the dummy driver within stuckBlockBoundMs: a
    // plug-in that never returns from its process call holds the device
    // manager's callback lock and the rack's, and runs inside the rack, so
    // deleting the engine would wait for it for ever or pull the rack from
    // under it. Such an engine is left to that block, with its device state
    // and the plug-in catalogue saved first (logged), and false tells the
    // caller that the process has to end without deleting it, with the exit
    // code it has. Message thread.
    static bool takeDown (std::unique_ptr<AudioEngine>& engine);

    //==============================================================================
    // Construction steps.

    // Adds the one plug-in format, VST3, and hands the format manager on. It
    // runs among the member initialisers, before the catalogue is built, so
    // that the catalogue's start-up check of the built-in folder can scan.
    juce::AudioPluginFormatManager& registerVst3Format();

    // Selects the pro-audio device type and opens the device from the saved
    // state, or the type's default device.
    void initialiseAudioDevice();

    //==============================================================================
    // Device set-up; also for the device-loss recovery and the session's
    // device resolution.

    // Keeps the current device's block size within 32..256: asks for the
    // nearest limit once per out-of-range value, logs what the driver kept
    // and shows a notice when it kept an out-of-range size; the notice goes
    // once the size is back within the limits. A JACK server is asked while
    // the device runs on and answers later (platform::ServerBlockSize): the
    // size it takes comes as a device change, one it does not take on the
    // timer. A device that offers no other size is asked nothing. In Live Mode nothing is
    // asked (the change is a gap in the sound): a notice says the request
    // waits, and it is made when Config Mode returns.
    void enforceBufferSizeLimits();

    // Tells the rack engine the device's active channel counts and logs rack
    // channels that lie beyond them (they are kept, and stay silent).
    void updateDeviceChannelCounts();

    // Stores the device manager's explicitly applied settings under
    // "audioDeviceState" and saves the settings file when it changed.
    void saveDeviceState();

    // A copy of the device manager's last explicitly applied settings (the
    // "DEVICESETUP" element), or null when none was ever applied.
    std::unique_ptr<juce::XmlElement> createDeviceStateXml() const;

    // The stored "audioDeviceState" as the device manager is given it at
    // start-up; null (logged) when there is none or it is no device set-up.
    static std::unique_ptr<juce::XmlElement> readSavedDeviceState (juce::PropertiesFile* settings);

    // The interface name stored in a device-state element, or in its first
    // "DEVICESETUP" child; empty when it names none.
    static juce::String getDeviceNameFromXml (const juce::XmlElement& state);

    // Opens the interface, sample rate and block size a session was saved
    // with (its "DEVICESETUP" element, or an element holding one) on the
    // pro-audio device type. Returns the error text, empty on success. A
    // rate or size the driver does not take is logged as kept by it; a size
    // outside 32..256 goes through enforceBufferSizeLimits.
    juce::String applySessionDeviceSetup (const juce::XmlElement& deviceSetup);

    // In Live Mode the running device is locked: a session opened then does
    // not restart it. When the session's set-up (interface, sample rate,
    // block size, channel ticks) differs from what runs, that is said in the log and in a
    // notice, and the set-up is kept until Config Mode returns; it is then
    // handed to the session manager's device callback again, as when the
    // session opened, if that session is still the open one; a save
    // meanwhile writes it, not the running device. The notice names the
    // channels ticked otherwise. A set-up that matches is only logged.
    void holdSessionDeviceSetupUntilConfigMode (const juce::XmlElement& deviceSetup);
    // The set-up held for Config Mode, or null.
    const juce::XmlElement* getHeldSessionDeviceSetup() const noexcept { return heldSessionDeviceSetup.get(); }

    // Where the user sets the server's block size, as the notices of a size
    // out of range or not taken say it: PipeWire's JACK and jackd are set up
    // in different places.
    static juce::String serverBlockSizeAdvice (platform::JackServerKind::Kind kind);

    // A sample rate as the device lines write it: up to six significant
    // digits, no fixed decimals (48000, 44100, 88200).
    static juce::String formatSampleRate (double rate);

    //==============================================================================
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void timerCallback() override;

    // Blocks the device has called back for so far (the heartbeat's count).
    juce::int32 getCallbackCount() const noexcept { return recovery.getCallbackCount(); }

    //==============================================================================
    // Device-loss recovery (message thread).

    // Starts a recovery: saves the device set-up, closes the device and lets
    // the dummy driver run the rack on silence. Nothing when one runs.
    void enterDeviceRecovery() { recovery.enterDeviceRecovery(); }

    // Ends a recovery once a device is back: the dummy driver stops and the
    // device's block size and channels are checked again.
    void onDeviceRecovered() { recovery.onDeviceRecovered(); }

    bool isRecovering() const noexcept { return recovery.isRecovering(); }
    // The rack is not heard: a recovery runs, or, once the start-up grace
    // is over, there is no device, it stopped by itself (a JACK server
    // that died) or its blocks have stood still for two seconds (a server
    // that stopped answering), each before the heartbeat starts the
    // recovery.
    bool isAudioDown() { return recovery.isAudioDown(); }
    // The device has run long enough for its dropouts to be the rack's: the
    // first blocks after every start of the device (at start-up, after a
    // recovery, after any restart) are late for reasons of their own, for
    // the same grace period.
    bool hasDeviceSettled() { return recovery.hasDeviceSettled(); }
    // The audio thread runs without real-time scheduling since the run-time
    // limit dropped it (a plug-in call ran too long on it), until it gets it
    // back. Message thread.
    bool isAudioThreadWithoutRealtime() const noexcept { return priorityWatch.isAudioThreadWithoutRealtime(); }
    // For tests of what the user is shown meanwhile.
    AudioThreadPriorityWatch& getAudioThreadPriorityWatch() noexcept { return priorityWatch; }
    bool isDummyDriverRunning() const noexcept { return recovery.isDummyDriverRunning(); }
    int getRecoveryAttempts() const noexcept { return recovery.getRecoveryAttempts(); }
    int getPollIntervalSeconds() const noexcept { return recovery.getPollIntervalSeconds(); }
    // The set-up the recovery reopens (replaced by a fallback that worked).
    const juce::AudioDeviceManager::AudioDeviceSetup& getSavedSetup() const noexcept { return recovery.getSavedSetup(); }

    // The heartbeat and the silent driver while the device is lost, under
    // the names they have always had here.
    using HeartbeatCallback = zq::HeartbeatCallback;
    using DummyAudioDriver = zq::DummyAudioDriver;

    //==============================================================================
    // The owned objects, in construction order; destruction runs in reverse,
    // so every manager goes before the rack engine that points at it and
    // the device manager goes last.
    juce::ApplicationProperties* const properties; // not owned; may be null
    platform::SystemDeviceManager deviceManager;
    juce::AudioPluginFormatManager formatManager;
    RackEngine rackEngine;
    PluginScanManager scanManager;
    PluginUserDefaults userDefaults;
    WatchdogSettings watchdogSettings;
    PerformanceMode performanceMode;
    SnapshotManager snapshotManager;
    MidiLearnManager midiLearnManager;
    // The device set-up as a session stores it, announcing its changes.
    StoredDeviceSetup storedDeviceSetup;
    // Listens to the rack, the snapshots and the device set-up, so it comes
    // after them and goes before them.
    SessionManager sessionManager;

private:
    // The first audio callback: sets up the device's thread on the first
    // block after every start.
    AudioThreadAffinitySetter affinitySetter;
    RackPlayer player;

    std::atomic<bool> bufferAlertShown { false };
    // A notice of a block size out of range is up.
    bool bufferNoticeUp = false;
    // The limit asked of a server that answers later, and the size it ran
    // then; 0 when none is out.
    int bufferLimitAsked = 0;
    int bufferLimitAskedFrom = 0;

    // A session's device set-up held back in Live Mode, and the session it
    // came with.
    std::unique_ptr<juce::XmlElement> heldSessionDeviceSetup;
    juce::File heldSessionFile;
    void applyHeldSessionDeviceSetup();
    int lastBufferSize = -1;
    // An out-of-range block size seen in Live Mode, whose request waits for
    // Config Mode.
    bool bufferRequestWaitsForConfig = false;
    void holdBufferRequestUntilConfigMode (int current, int requested);
    void askHeldBufferRequest();

    AudioThreadPriorityWatch priorityWatch;
    // The heartbeat and the device-loss recovery with its saved set-up and
    // the silent driver; it acts on the members above, through this engine.
    friend class DeviceRecovery;
    DeviceRecovery recovery { *this, priorityWatch };

    // A scan ended in Live Mode: the missing plug-ins are tried when Config
    // Mode begins.
    bool missingRetryDue = false;

    // The channels the last set-up asked for, and the device opened again
    // with them when it started passing fewer (its connections ran late).
    DeviceChannelRequest channelRequest { channelsNeeded };
    int channelReopens = 0;
    bool channelsFoundShort = false;
    bool channelShortfallLogged = false;
    // Whether the device has passed every channel asked for since the
    // program last opened it or changed what it asks.
    bool everyChannelPassedSinceOpen = false;
    void checkDeviceChannels();
    void resetChannelReopens();
    void reopenWithChannelsAsked (juce::AudioIODevice& device);

    void attachToDevice();
    void detachFromDevice();
    // Whether every block has left the device's callback and the dummy
    // driver (which is stopped) within boundMs.
    bool blocksLeaveWithin (int boundMs);
    bool isDeviceRunning() const;
    // A set-up the program applies by itself, not the user: no edit of the
    // session's. Returns the device manager's error text.
    juce::String applyDeviceSetupItself (const juce::AudioDeviceManager::AudioDeviceSetup& setup);
    // The same, for the channels asked of a device that passed fewer: that
    // is no new request.
    juce::String openDeviceSetupItself (const juce::AudioDeviceManager::AudioDeviceSetup& setup);
    juce::String savedDeviceName() const;
    void handlePerformanceModeChange();
    // After a scan: the plug-ins the channels miss may be found now. None
    // loads by itself on stage: in Live Mode they wait for Config Mode.
    void retryMissingPluginsAfterScan();
    // What the session manager reaches through the engine.
    SessionManager::Services sessionServices();
    void warnNoProAudioType();
    void selectProAudioType();
    void logRateOrSizeKeptByDriver (double requestedRate, int requestedSize);
    void warnBufferKept (int requested, int kept);
    void warnBufferNotOffered (int current);
    void showBufferNotice (int current, const juce::String& whatTheProgramDid);
    void withdrawBufferNotice();
    // A block size the server did not take (the limit's or a pick's), told
    // on the timer.
    void tellBlockSizeRefused();
    static juce::PropertiesFile* userSettingsOf (juce::ApplicationProperties* store);

    JUCE_DECLARE_NON_COPYABLE (AudioEngine)
};
} // namespace zq
