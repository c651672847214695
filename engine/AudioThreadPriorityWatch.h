#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace zq
{
// The audio callback thread's real-time scheduling after the run-time limit
// dropped it to normal scheduling (a plug-in call stuck on it ran too long):
// it says so until the thread has real-time scheduling again, and gives it
// back once that is safe, that is once the device has called back steadily
// for a while, so the stuck call is over.
//
// The thread takes its scheduling back itself, at the end of a block (the
// device's last callback calls regainIfAsked): it waits for the next block
// right after, and that wait is what clears the kernel's count of its
// run time. Where the system refuses it, the desktop's real-time service is
// asked for it by thread id on the message thread.
class AudioThreadPriorityWatch
{
public:
    // Seconds (ticks) of steady callbacks after a drop before the scheduling
    // is given back.
    static constexpr int steadyTicksBeforeRegain = 2;

    AudioThreadPriorityWatch() = default;

    // Message thread, once a second: the threads the run-time limit dropped
    // since the last tick, the audio callback thread's kernel id (0 while
    // unknown) and the device's block count.
    void tick (const std::vector<uint32_t>& droppedThreadIds, uint32_t audioThreadId, juce::int32 callbackCount);

    // Audio thread, at the end of a block: takes time-critical scheduling
    // back when the message thread asked for it. No lock, no allocation, no log.
    void regainIfAsked() noexcept;

    // Message thread: the audio thread was dropped and has not got real-time
    // scheduling back yet.
    bool isAudioThreadWithoutRealtime() const noexcept { return withoutRealtime; }

private:
    enum class Regain : int
    {
        none,    // not asked, or its outcome was seen
        asked,   // the audio thread will try at the end of its next block
        trying,  // it is trying now
        granted,
        refused
    };

    void startWatching (uint32_t threadId);
    void noteDrop();
    bool checkRegained();

    uint32_t watchedThread = 0;
    bool withoutRealtime = false;
    int steadyTicks = 0;
    juce::int32 lastCallbackCount = 0;
    std::atomic<Regain> regain { Regain::none };

    JUCE_DECLARE_NON_COPYABLE (AudioThreadPriorityWatch)
};
} // namespace zq
