#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace zq::platform
{
// The framework's device manager with this system's device types: the
// framework's ALSA type and the rack's own JACK type, which makes every call
// that may wait on the server away from the caller's thread
// (JackDeviceType). They are created where the framework creates its own,
// on first use while no type was added, so the manager lists, scans and
// picks the type with devices exactly as it does with its own.
class SystemDeviceManager final : public juce::AudioDeviceManager
{
public:
    SystemDeviceManager() = default;

    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;

private:
    JUCE_DECLARE_NON_COPYABLE (SystemDeviceManager)
};
} // namespace zq::platform
