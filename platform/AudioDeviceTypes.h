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

    // Called on a new device manager before it lists its types, which take
    // the place of the framework's own (it creates them only while a manager
    // has none). The system adds the framework's ALSA type and its own JACK
    // type, which makes every call that may wait on the server away from
    // the caller's thread (JackDeviceType).
    virtual void addDeviceTypes (juce::AudioDeviceManager& deviceManager);

private:
    AudioDeviceTypes (const AudioDeviceTypes&) = delete;
    AudioDeviceTypes& operator= (const AudioDeviceTypes&) = delete;
};
} // namespace zq::platform
