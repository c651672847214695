#pragma once

#include "platform/JackDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace zq::platform
{
// The JACK device type the rack runs on: the framework's own, with every
// call that may wait on the server made on one device call thread (see
// DeviceCallThread and JackDevice). A scan or an opening waits there a
// bounded time at most and, while an earlier call to the server has not
// returned, is refused at once: a scan then lists nothing and no device is
// made, as when no server runs.
class JackDeviceType final : public juce::AudioIODeviceType
{
public:
    JackDeviceType();
    ~JackDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames = false) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

    // Tells this type's listeners (the device manager) that a device's
    // connections changed. Message thread.
    void tellListenersTheDevicesChanged() { callDeviceChangeListeners(); }

private:
    std::shared_ptr<DeviceCallThread> calls;
    std::shared_ptr<JackDevice::ListChange> listChange;
    juce::StringArray inputNames, outputNames;

    JUCE_DECLARE_NON_COPYABLE (JackDeviceType)
};
} // namespace zq::platform
