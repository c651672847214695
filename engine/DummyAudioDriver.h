#pragma once

#include "platform/StuckBlockCount.h"
#include <juce_core/juce_core.h>
#include <memory>

namespace zq
{
class RackEngine;

// Runs the rack on silence at the lost device's rate and block size, so
// the plug-ins keep receiving blocks (their tails, meters and internal
// clocks keep moving) until the device is back. It calls the rack
// engine's processBlock directly: that only tries the engine lock and
// gives a silent block when a structural change holds it.
class DummyAudioDriver final : public juce::Thread
{
public:
    static constexpr const char* threadName = "ZQ Dummy Audio Driver";
    // How long a stop waits for the block inside before it says so.
    static constexpr int stopTimeoutMs = 200;

    // stuckBlocks: where its block counts once it is stuck (null: a
    // count of its own).
    DummyAudioDriver (RackEngine& rack, int core, double sampleRate, int blockSize, int numChannels,
                      std::shared_ptr<platform::StuckBlockCount> stuckBlocks);
    ~DummyAudioDriver() override;

    void run() override;

    // Counts its block as stuck when it has been inside for patienceMs;
    // true the first time. Message thread.
    bool markIfStuck (juce::uint32 patienceMs);

    // Stops the thread without ever killing it (see the definition).
    void stopPatiently (int timeoutMs);

    RackEngine* const processor;
    const int core;
    const double sampleRate;
    const int blockSize;
    const int numChannels;

private:
    // Where the system refuses time-critical scheduling, the desktop's
    // real-time service may still grant it; the line saying what it did
    // is written on the message thread.
    void askRealtimeService();

    platform::StuckBlockCount::Mark stuckMark;

    JUCE_DECLARE_NON_COPYABLE (DummyAudioDriver)
};
} // namespace zq
