#include "platform/AudioDeviceTypes.h"

namespace zq::platform
{
juce::String AudioDeviceTypes::proAudioTypeName() const
{
    return jackTypeName;
}

void AudioDeviceTypes::addDeviceTypes (juce::AudioDeviceManager& deviceManager)
{
    // The framework would also build ALSA, which the rack never opens; with
    // JACK as the manager's only type, nothing offers another one.
    deviceManager.addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (
        juce::AudioIODeviceType::createAudioIODeviceType_JACK()));
}
} // namespace zq::platform
