/*
 * Waits for the framework's JACK device to pass the channels a test asked for. It runs the message
 * loop so the device can take in the server's connection notices, and reopens the device with the
 * asked channels while it passes fewer.
 */
#include "harness/JuceJackDevice.h"

namespace zq::test
{
namespace
{
// The first count channels, as many as there are ports for.
juce::BigInteger firstChannels (int count, int ports)
{
    juce::BigInteger channels;
    // Sets bits 0 up to the smaller of the two counts: 8 asked of 2 ports gives channels 0 and 1,
    // and 0 asked gives none.
    channels.setRange (0, juce::jmin (count, ports), true);
    return channels;
}

bool includes (const juce::BigInteger& active, const juce::BigInteger& wanted)
{
    // True when every wanted bit is active; extra active channels do not matter.
    return (active & wanted) == wanted;
}

// The manager's set-up with the channels asked for, not those it took over
// from the device at its last start.
juce::AudioDeviceManager::AudioDeviceSetup askedFor (juce::AudioDeviceManager& devices, int inputs, int outputs)
{
    auto setup = devices.getAudioDeviceSetup();
    auto* device = devices.getCurrentAudioDevice();
    // With the default flags set, the manager would ignore these channel bits.
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
    setup.inputChannels = firstChannels (inputs, device->getInputChannelNames().size());
    setup.outputChannels = firstChannels (outputs, device->getOutputChannelNames().size());
    return setup;
}
} // namespace

bool JuceJackDevice::passesItsChannels (juce::AudioDeviceManager& devices, int inputs, int outputs)
{
    auto* device = devices.getCurrentAudioDevice();
    if (device == nullptr)
        return false;

    return includes (device->getActiveInputChannels(), firstChannels (inputs, device->getInputChannelNames().size()))
        && includes (device->getActiveOutputChannels(), firstChannels (outputs, device->getOutputChannelNames().size()));
}

bool JuceJackDevice::waitUntilItPassesItsChannels (juce::AudioDeviceManager& devices, int inputs, int outputs,
                                                   double timeoutSeconds)
{
    constexpr double reopenAfterMs = 5000.0;
    const double start = juce::Time::getMillisecondCounterHiRes();
    double reopenAt = start + reopenAfterMs;

    while (! passesItsChannels (devices, inputs, outputs))
    {
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (now - start > timeoutSeconds * 1000.0)
            return false;
        // Every 5 s, the set-up is taken from the open device before it closes, since askedFor
        // reads its channel names. The device is then opened again as the chosen device.
        if (now > reopenAt && devices.getCurrentAudioDevice() != nullptr)
        {
            auto setup = askedFor (devices, inputs, outputs);
            devices.closeAudioDevice();
            devices.setAudioDeviceSetup (setup, true);
            reopenAt = now + reopenAfterMs;
        }
        // Runs the message loop for 10 ms, where the device handles the server's notices of its
        // connections.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }
    return true;
}
} // namespace zq::test
