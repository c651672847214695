#include "harness/JuceJackDevice.h"

namespace zq::test
{
namespace
{
// The channels asked for that the device has a port for.
juce::BigInteger withPorts (juce::BigInteger asked, int ports)
{
    asked.setRange (ports, juce::jmax (0, asked.getHighestBit() + 1 - ports), false);
    return asked;
}

bool includes (const juce::BigInteger& active, const juce::BigInteger& wanted)
{
    return (active & wanted) == wanted;
}
} // namespace

bool JuceJackDevice::passesItsChannels (juce::AudioDeviceManager& devices)
{
    auto* device = devices.getCurrentAudioDevice();
    if (device == nullptr)
        return false;

    const auto setup = devices.getAudioDeviceSetup();
    return includes (device->getActiveInputChannels(), withPorts (setup.inputChannels, device->getInputChannelNames().size()))
        && includes (device->getActiveOutputChannels(), withPorts (setup.outputChannels, device->getOutputChannelNames().size()));
}

bool JuceJackDevice::waitUntilItPassesItsChannels (juce::AudioDeviceManager& devices, double timeoutSeconds)
{
    constexpr double restartAfterMs = 5000.0;
    const double start = juce::Time::getMillisecondCounterHiRes();
    double restartAt = start + restartAfterMs;

    while (! passesItsChannels (devices))
    {
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (now - start > timeoutSeconds * 1000.0)
            return false;
        if (now > restartAt)
        {
            devices.closeAudioDevice();
            devices.restartLastAudioDevice();
            restartAt = now + restartAfterMs;
        }
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }
    return true;
}
} // namespace zq::test
