#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace zq::platform
{
// A device whose block size belongs to the audio server it is a client of
// (JACK): asked for another size, or opened again with one, it asks the
// server for it, and the server answers later. Taken, every client, this device among them, is
// started anew at the new size, as for a change made outside; refused, or
// said yes to while the server runs on at its own size, the device tells it
// here. A device whose block size is its own to set has none of this.
class ServerBlockSize
{
public:
    virtual ~ServerBlockSize() = default;

    // What the device has of this, or null.
    static ServerBlockSize* of (juce::AudioIODevice* device);

    // Asks the server for this size while the device runs on at its own: no
    // reopen, so the rack is prepared only for the size the server then
    // runs. False when the device sets its own block size, or is out of
    // reach: nothing was asked then. Message thread.
    virtual bool askForBlockSize (int size) = 0;

    // The size asked of the server and not answered yet; 0 when none is out.
    // Message thread.
    virtual int blockSizeAsked() const = 0;

    // The size asked that the server did not take, once, since the last
    // look; 0 when none. Message thread.
    virtual int takeBlockSizeRefused() = 0;
};
} // namespace zq::platform
