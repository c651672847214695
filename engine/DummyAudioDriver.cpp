#include "engine/DummyAudioDriver.h"

#include "engine/RackEngine.h"
#include "platform/RealtimeKit.h"
#include "platform/ThreadControl.h"

namespace zq
{
DummyAudioDriver::DummyAudioDriver (RackEngine& rack, int coreToUse, double rate, int samplesPerBlock,
                                                 int channels, std::shared_ptr<platform::StuckBlockCount> stuckBlocks)
    : juce::Thread (threadName),
      processor (&rack),
      core (coreToUse),
      sampleRate (rate),
      blockSize (samplesPerBlock),
      numChannels (channels),
      stuckMark (stuckBlocks != nullptr ? std::move (stuckBlocks) : std::make_shared<platform::StuckBlockCount>())
{
}

bool DummyAudioDriver::markIfStuck (juce::uint32 patienceMs)
{
    const auto began = stuckMark.blockBeganAt();
    if (began == 0 || juce::Time::getMillisecondCounter() - began < patienceMs)
        return false;
    return stuckMark.set ([this, began] { return stuckMark.blockBeganAt() == began; });
}

DummyAudioDriver::~DummyAudioDriver()
{
    stopPatiently (stopTimeoutMs);
}

// Before the first block, so the bus round trip delays nothing that plays.
void DummyAudioDriver::askRealtimeService()
{
    const auto threadId = platform::ThreadControl::currentThreadId();
    const auto grant = platform::ThreadControl::get().requestTimeCriticalFromService (threadId);
    juce::MessageManager::callAsync ([line = platform::RealtimeKit::describe (threadId, grant)] {
        juce::Logger::writeToLog (juce::String::fromUTF8 (line.data(), (int) line.size()));
    });
}

void DummyAudioDriver::run()
{
    // The system refuses a thread name longer than 15 characters as a
    // whole; the shortened name still shows in the thread lists.
    juce::Thread::setCurrentThreadName (juce::String (threadName).substring (0, 15));

    // Failures leave the thread unpinned or at its priority; it runs anyway.
    auto& threads = platform::ThreadControl::get();
    threads.pinCurrentThreadToCore (core);
    if (! threads.setCurrentThreadTimeCritical().ok)
        askRealtimeService();

    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    buffer.clear();
    juce::MidiBuffer midi;

    // Absolute deadlines keep the block rate steady; a schedule more than
    // five blocks behind starts again from now rather than racing to catch
    // up. At least 1 ms of sleep per block, so it can never spin.
    const auto ticksPerSecond = juce::Time::getHighResolutionTicksPerSecond();
    const auto ticksPerBlock = juce::jmax ((juce::int64) 1,
                                           (juce::int64) ((double) ticksPerSecond * blockSize / sampleRate));
    auto deadline = juce::Time::getHighResolutionTicks() + ticksPerBlock;

    while (! threadShouldExit())
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();
        midi.clear();

        stuckMark.blockBegins();
        processor->processBlock (buffer, midi);
        stuckMark.blockEnds();

        const auto now = juce::Time::getHighResolutionTicks();
        deadline = (now > deadline + 5 * ticksPerBlock ? now : deadline) + ticksPerBlock;
        const auto waitMs = deadline > now ? (int) ((deadline - now) * 1000 / ticksPerSecond) : 1;
        wait (juce::jmax (1, waitMs));
    }
}

// Stops the dummy driver's thread without ever killing it: the framework
// kills a thread that outlives stopThread's time-out, which on this system
// aborts the process, and a thread killed inside a block would leave the
// engine lock held. A block that takes longer than the time-out (a plug-in
// that stalls) is waited for, and the log says so.
void DummyAudioDriver::stopPatiently (int timeoutMs)
{
    signalThreadShouldExit();
    notify();
    if (waitForThreadToExit (timeoutMs))
        return;

    juce::Logger::writeToLog ("[AUDIO] Dummy driver still inside a block after " + juce::String (timeoutMs)
                              + " ms - waiting for it to finish.");
    waitForThreadToExit (-1);
}
} // namespace zq
