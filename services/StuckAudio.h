#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace zq
{
// A change the message thread makes is refused while an audio block is
// stuck inside a plug-in's process call: such a block holds the locks of the
// audio road (the rack's, the device manager's callback lock) for as long as
// it stays, and waiting for one of them would stop the window for good.
// Message thread only.
class StuckAudio
{
public:
    // How long a change waits for the block that holds a lock before that
    // block counts as stuck.
    static constexpr int patienceMs = 500;

    // Logs that the change (what: "Adding a channel") was not made and, when
    // tell is set, tells the engineer on the notice board.
    static void refuse (const juce::String& what, bool tell);

    // Whether the device manager's audio callback lets the message thread in
    // within patienceMs (the test tone and a change of MIDI output take its
    // lock with a plain wait); refuses what, telling the engineer, if not.
    static bool callbackLetsIn (juce::AudioDeviceManager& manager, const juce::String& what);
};
} // namespace zq
