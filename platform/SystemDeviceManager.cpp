/*
 * Builds the device manager's type list: the framework's ALSA type when one can be created, then
 * the JACK type.
 */
#include "platform/SystemDeviceManager.h"

#include "platform/JackDeviceType.h"

namespace zq::platform
{
void SystemDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA())
        types.add (alsa);
    types.add (new JackDeviceType());
}
} // namespace zq::platform
