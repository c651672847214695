#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace zq
{
// The channels the last set-up asked of the device, kept apart from the
// device manager's own set-up.
//
// The manager replaces the channels of its set-up (and of the settings it
// writes out) with those the device passes when it starts. A JACK device
// connects its ports as it opens and reads the connections back at once,
// but the server runs new connections only from its next cycle on: on a
// loaded machine that read finds some channels, or all, unconnected, and
// the manager then keeps the fewer channels as if they had been chosen.
// This keeps what was asked, so the device can be opened with it again and
// the stored set-up keeps it.
//
// It mirrors the manager's rule for a side left to the default: the first
// channels, as many as the last side chosen explicitly had, or the count the
// device was first asked for. Message thread only.
class DeviceChannelRequest
{
public:
    explicit DeviceChannelRequest (int defaultChannels);

    // The program applied this set-up itself; the manager holds its result.
    void takeAsked (const juce::AudioDeviceManager::AudioDeviceSetup& asked, juce::AudioDeviceManager& manager);

    // Another part of the program (the audio settings pages) applied a
    // set-up: the manager's settings read differently from those taken last.
    // Its set-up is then what was asked (as far as the manager still tells
    // it). True when that happened.
    bool followManager (juce::AudioDeviceManager& manager);

    // The device passes every channel asked for that it has a port for.
    bool isPassedBy (juce::AudioIODevice& device) const;

    // The set-up with the channels asked for in place of those the device
    // happened to pass.
    juce::AudioDeviceManager::AudioDeviceSetup appliedTo (juce::AudioDeviceManager::AudioDeviceSetup setup) const;

    // The manager's settings with the channels asked for, as long as they
    // are the settings taken last; null stays null.
    std::unique_ptr<juce::XmlElement> writtenInto (std::unique_ptr<juce::XmlElement> state) const;

    // The channels a side left to the default opens, by the manager's rule.
    juce::BigInteger defaultChannels (bool input) const;

    // What was asked and what the device passes, channel numbers from 1,
    // for the log.
    juce::String describeShortfall (juce::AudioIODevice& device) const;

private:
    struct Side
    {
        bool useDefault = true;
        juce::BigInteger channels;
        int defaultCount = 0;

        void take (bool useDefaultChannels, const juce::BigInteger& chosen, bool named);
    };

    void take (const juce::AudioDeviceManager::AudioDeviceSetup& asked);
    static juce::String describeChannels (const juce::BigInteger& channels);
    static juce::String settingsText (const juce::XmlElement* state);

    Side inputs, outputs;
    juce::String settingsTaken;
};
} // namespace zq
