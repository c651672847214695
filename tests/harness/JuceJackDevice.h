#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace zq::test
{
// The framework's JACK device, for tests that open it themselves.
//
// When the device opens it connects its ports to the server's and reads the
// connections back at once. The server takes a new connection into the
// graph it runs only at the start of a cycle after every client finished
// the last one, so on a loaded machine that read can come too early and
// find some or all of the channels unconnected: the device then passes
// fewer channels, or calls no callback at all, until the server's notices
// of the connections reach the message thread. There it reads them again
// and, seeing more channels, stops and restarts its callbacks: a second
// start that the callbacks are told of.
//
// The device manager cannot tell what was asked for meanwhile: at every
// start of the device it replaces the channels of its set-up with those the
// device passes at that moment, so after an early read its set-up holds the
// fewer channels (or none) too, and restarting the last device opens those.
struct JuceJackDevice
{
    // Runs the message loop until the manager's current device passes its
    // first inputs and outputs (as many as asked for and it has ports for).
    // Should the device still pass fewer after some seconds (its second read
    // came early too), it is opened again with those channels. False if that
    // did not happen within the time-out.
    static bool waitUntilItPassesItsChannels (juce::AudioDeviceManager& devices, int inputs, int outputs,
                                              double timeoutSeconds = 30.0);

    // Whether the current device passes its first inputs and outputs.
    static bool passesItsChannels (juce::AudioDeviceManager& devices, int inputs, int outputs);
};
} // namespace zq::test
