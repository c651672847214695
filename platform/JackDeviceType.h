#pragma once

#include "platform/JackDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>
#include <mutex>

namespace zq::platform
{
// The JACK device type the rack runs on: the rack's own client with fixed
// ports (JackDevice, JackClient), with every call that may wait on the
// server made on one device call thread (see DeviceCallThread). Its devices
// are the server's hardware side only (JackClient::listInterfaces, asked in a
// child process: JackScanChild): another program's client is no audio
// interface. A scan or an opening waits there a
// bounded time at most and, while an earlier call to the server has not
// returned in its bound, is refused at once: a scan then lists nothing and
// no device is made, as when no server runs. While a block of the rack's
// audio is stuck (see StuckBlockCount), the device it makes opens nothing
// and says why.
//
// A scan never queues behind another call (a close still out may be one
// that will never return): it is asked in the background instead, and
// lists what the last scan that returned listed; the next scan lists what
// that one found.
class JackDeviceType final : public juce::AudioIODeviceType
{
public:
    JackDeviceType();
    ~JackDeviceType() override;

    // Whether the type's device call thread is inside a call to the server
    // or has one waiting for its turn: whatever is asked of the server now
    // would wait behind it. False for any other type. Says in the log when a
    // call hung and when it came back (DeviceCallThread::isHung).
    static bool isWaitingOnTheServer (juce::AudioIODeviceType* type);

    // The rack's audio threads whose block is stuck, counted for this type,
    // whose devices open nothing while any is (see JackDevice). Null for any
    // other type.
    static std::shared_ptr<StuckBlockCount> stuckBlocksOf (juce::AudioIODeviceType* type);

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames = false) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

private:
    struct Names
    {
        juce::StringArray inputs, outputs;
    };
    // Lists the devices: on the call thread.
    static Names scanOnCallThread();

    // A scan asked in the background, shared with the call thread, which
    // may still hold it after this type is gone.
    struct BackgroundScan
    {
        std::mutex mutex;
        bool asked = false, answered = false;
        Names names;
    };
    void askInTheBackground();
    void takeBackgroundAnswer();

    std::shared_ptr<BackgroundScan> backgroundScan;
    std::shared_ptr<DeviceCallThread> calls;
    std::shared_ptr<StuckBlockCount> stuckBlocks;
    juce::StringArray inputNames, outputNames;

    JUCE_DECLARE_NON_COPYABLE (JackDeviceType)
};
} // namespace zq::platform
