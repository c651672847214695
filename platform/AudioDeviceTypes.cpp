/*
 * Names JACK as the pro-audio type and adds no device types.
 */
#include "platform/AudioDeviceTypes.h"

namespace zq::platform
{
juce::String AudioDeviceTypes::proAudioTypeName() const
{
    return jackTypeName;
}

void AudioDeviceTypes::addDeviceTypes (juce::AudioDeviceManager&)
{
}
} // namespace zq::platform
