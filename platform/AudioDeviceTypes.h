#pragma once

#include "platform/Replaceable.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace zq::platform
{
// Which of the framework's audio device types is the pro-audio one, the only
// kind of interface the rack runs on. On this system that is JACK: the
// server owns the hardware, its sample rate and its block size, and the rack
// is one of its clients.
//
// Tests swap in a fake through ScopedReplacement: another type name (one
// that does not exist, to see the engine start without any), or device types
// of their own that behave as no real server can be made to.
class AudioDeviceTypes : public Replaceable<AudioDeviceTypes>
{
public:
    static constexpr const char* jackTypeName = "JACK";

    AudioDeviceTypes() = default;
    virtual ~AudioDeviceTypes() = default;

    // The name of the pro-audio device type; the engine picks the available
    // type whose name contains it.
    virtual juce::String proAudioTypeName() const;

    // Called on a new device manager before it lists its types. The system
    // adds nothing (the manager creates its own types on first use: see
    // SystemDeviceManager); a type added here takes their place, as the
    // manager creates its own only while it has none.
    virtual void addDeviceTypes (juce::AudioDeviceManager& deviceManager);

private:
    AudioDeviceTypes (const AudioDeviceTypes&) = delete;
    AudioDeviceTypes& operator= (const AudioDeviceTypes&) = delete;
};
} // namespace zq::platform
