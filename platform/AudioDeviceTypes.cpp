#include "platform/AudioDeviceTypes.h"

#include "platform/JackDeviceType.h"

namespace zq::platform
{
juce::String AudioDeviceTypes::proAudioTypeName() const
{
    return jackTypeName;
}

void AudioDeviceTypes::addDeviceTypes (juce::AudioDeviceManager& deviceManager)
{
    if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA())
        deviceManager.addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (alsa));
    deviceManager.addAudioDeviceType (std::make_unique<JackDeviceType>());
}
} // namespace zq::platform
