#include "engine/ChannelGraph.h"

#include "engine/ChannelMuteProcessor.h"
#include "engine/PeakMeterProcessor.h"
#include "platform/FastTicks.h"

#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE__)
 #include <xmmintrin.h>
#endif

namespace zq
{
namespace
{
constexpr float minus3dB = 0.70710677f;

bool nearlyZero (float value)
{
    return std::abs (value) <= 1.0e-6f;
}

// Eight samples per step: the loop body is branch-free, so the compiler turns
// it into one vector compare of the exponent bits.
bool containsNonFinite (const float* data, int numSamples)
{
    constexpr juce::uint32 exponentBits = 0x7f800000u;
    int i = 0;

    for (; i + 8 <= numSamples; i += 8)
    {
        juce::uint32 bits[8];
        std::memcpy (bits, data + i, sizeof (bits));
        juce::uint32 hits = 0;
        for (int j = 0; j < 8; ++j)
            hits |= ((bits[j] & exponentBits) == exponentBits) ? 1u : 0u;
        if (hits != 0)
            return true;
    }

    for (; i < numSamples; ++i)
    {
        juce::uint32 bits;
        std::memcpy (&bits, data + i, sizeof (bits));
        if ((bits & exponentBits) == exponentBits)
            return true;
    }
    return false;
}

void sumToMono (float* dest, const float* left, const float* right, int numSamples)
{
    juce::FloatVectorOperations::add (dest, left, right, numSamples);
    juce::FloatVectorOperations::multiply (dest, minus3dB, numSamples);
}

// Copies the chain's main channels into a plug-in's main input channels.
void copyMainInto (juce::AudioBuffer<float>& dest, int destChannels,
                   const juce::AudioBuffer<float>& source, int sourceChannels, int numSamples)
{
    if (destChannels == sourceChannels)
    {
        for (int ch = 0; ch < sourceChannels; ++ch)
            dest.copyFrom (ch, 0, source, ch, 0, numSamples);
    }
    else if (sourceChannels == 1 && destChannels == 2)
    {
        dest.copyFrom (0, 0, source, 0, 0, numSamples);
        dest.copyFrom (1, 0, source, 0, 0, numSamples);
    }
    else if (sourceChannels == 2 && destChannels == 1)
    {
        sumToMono (dest.getWritePointer (0), source.getReadPointer (0), source.getReadPointer (1), numSamples);
    }
    else
    {
        for (int ch = 0; ch < juce::jmin (sourceChannels, destChannels); ++ch)
            dest.copyFrom (ch, 0, source, ch, 0, numSamples);
    }
}
} // namespace

// One clock reading per processed slot: the end of one slot is the start of
// the next, so a slot's time also holds the few checks made before its
// plug-in runs. Readings of the monotonic clock, two per slot, were a good
// part of what a light slot cost the rack; the fast tick counter costs less
// than half of one.
// Flush-to-zero and denormals-are-zero for the chain, the previous mode back
// afterwards. The audio thread and the workers run with both set already, so
// the mode is only written when it lacks them: a write of the control
// register costs more than the read.
class ChannelGraph::NoDenormals
{
public:
    NoDenormals() noexcept : previous (read())
    {
        if ((previous & flushBits) != flushBits)
            write (previous | flushBits);
    }

    ~NoDenormals()
    {
        if ((previous & flushBits) != flushBits)
            write (previous);
    }

private:
   #if defined(__SSE__)
    static constexpr uint64_t flushBits = 0x8040; // FTZ and DAZ in MXCSR
    static uint64_t read() noexcept { return _mm_getcsr(); }
    static void write (uint64_t mode) noexcept { _mm_setcsr ((unsigned int) mode); }
   #elif defined(__aarch64__)
    static constexpr uint64_t flushBits = uint64_t (1) << 24; // FZ in FPCR
    static uint64_t read() noexcept { uint64_t mode; asm volatile ("mrs %0, fpcr" : "=r"(mode)); return mode; }
    static void write (uint64_t mode) noexcept { asm volatile ("msr fpcr, %0" : : "r"(mode)); }
   #else
    static constexpr uint64_t flushBits = 0;
    static uint64_t read() noexcept { return 0; }
    static void write (uint64_t) noexcept {}
   #endif

    const uint64_t previous;
};

struct ChannelGraph::SlotTiming
{
    bool enabled = false;
    juce::int64& mark; // the last reading of this block
    juce::int64 start = 0;
    juce::int64 end = 0;

    void begin()
    {
        if (enabled)
            start = mark;
    }

    void finish()
    {
        if (enabled)
            mark = end = platform::FastTicks::now();
    }
};

bool ChannelGraph::hasNonFiniteSamples (const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        if (containsNonFinite (buffer.getReadPointer (ch), buffer.getNumSamples()))
            return true;
    return false;
}

//==============================================================================
// The block road.

bool ChannelGraph::isSlotBypassed (int slot) const
{
    if (auto* bypass = slotRoad[(size_t) slot].bypass)
        return ! nearlyZero (bypass->getValue());
    return slotNodes[(size_t) slot]->userRequestedBypass();
}

// The layout the slot was inserted with, unless the plug-in's channel totals
// changed since: then it is read again, so the buffer the plug-in gets always
// fits every channel it has.
ChannelGraph::SlotBusInfo ChannelGraph::currentBusInfo (int slot, const juce::AudioProcessor& processor) const
{
    const auto& known = slotBusInfo[(size_t) slot];
    if (processor.getTotalNumInputChannels() == known.totalInputs
        && processor.getTotalNumOutputChannels() == known.totalOutputs)
        return known;
    return busInfoOf (processor);
}

void ChannelGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    lastBlockTicks = -1;
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1 || buffer.getNumChannels() < numChannels)
        return;

    const NoDenormals noDenormals;

    // The chain works on the main channels in place; the sidechain channels
    // behind them stay in the incoming buffer. Taking the write pointers
    // drops the buffer's cleared flag.
    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), numChannels, numSamples);

    const double rate = blockRate;
    const double blockSeconds = rate > 0.0 ? (double) numSamples / rate : 0.0;
    const bool nanCheck = nanInfSwitch != nullptr && nanInfSwitch->load (std::memory_order_relaxed);
    const bool timing = (slotTimingSwitch == nullptr || slotTimingSwitch->load (std::memory_order_relaxed))
                        && blockSeconds > 0.0;

    // Which slots run in this block and with which buses, read for all five
    // before the first one runs: these reads go to the plug-ins' parameter
    // and bus objects, which are rarely in the cache, and side by side their
    // misses overlap instead of each one waiting behind a plug-in call.
    std::array<SlotRun, numSlots> runs;
    for (int s = 0; s < numSlots; ++s)
        runs[(size_t) s] = slotRunFor (s);

    if (inputMeterProcessor != nullptr)
        inputMeterProcessor->processBlock (view, midi);

    // A slot's load in percent of the block per clock tick, worked out once.
    const double loadPerTick = timing ? 100.0 / (platform::FastTicks::ticksPerSecond() * blockSeconds) : 0.0;
    const juce::int64 firstMark = timing ? platform::FastTicks::now() : 0;
    juce::int64 timingMark = firstMark;
    for (int s = 0; s < numSlots; ++s)
    {
        if (runs[(size_t) s].processor == nullptr)
            continue;
        processSlot (s, runs[(size_t) s], buffer, view, midi, nanCheck, timing, timingMark, loadPerTick);
        slotBlocksRun[s].store (slotBlocksRun[s].load (std::memory_order_relaxed) + 1, std::memory_order_release);
        slotTenure[s].store (slotFree, std::memory_order_release);
    }
    lastBlockTicks = timing ? timingMark - firstMark : -1;

    applyLatencyPadding (view, numSamples);

    if (muteProcessor != nullptr)
        muteProcessor->processBlock (view, midi);
    if (outputMeterProcessor != nullptr)
        outputMeterProcessor->processBlock (view, midi);
    lastBlockEnd.store (platform::FastTicks::now(), std::memory_order_relaxed);
}

// An empty or bypassed slot gets no processor: it is skipped, and so is one
// the message thread holds off the block road. A slot that runs is the
// block's until processSlot has run it: the message thread cannot take it
// meanwhile, and the block never waits for the message thread.
ChannelGraph::SlotRun ChannelGraph::slotRunFor (int slot)
{
    auto* processor = slotRoad[(size_t) slot].processor;
    if (processor == nullptr)
        return {};
    int tenure = slotFree;
    if (! slotTenure[slot].compare_exchange_strong (tenure, slotInBlock, std::memory_order_acquire))
        return {};
    if (isSlotBypassed (slot))
    {
        slotTenure[slot].store (slotFree, std::memory_order_release);
        return {};
    }
    return { processor, currentBusInfo (slot, *processor) };
}

void ChannelGraph::processSlot (int slot, const SlotRun& run, juce::AudioBuffer<float>& buffer,
                                juce::AudioBuffer<float>& view, juce::MidiBuffer& midi, bool nanCheck, bool timing,
                                juce::int64& timingMark, double loadPerTick)
{
    auto* processor = run.processor;
    const int numSamples = view.getNumSamples();
    processor->setPlayHead (blockPlayHead);

    const int remaining = crossfadeRemaining[slot].load (std::memory_order_relaxed);
    const bool fading = remaining >= 1 && dryCopy.getNumSamples() >= numSamples;
    if (fading)
        for (int ch = 0; ch < juce::jmin (numChannels, dryCopy.getNumChannels()); ++ch)
            dryCopy.copyFrom (ch, 0, view, ch, 0, numSamples);

    const auto& bus = run.bus;
    const bool direct = bus.sidechainInputs < 1 && bus.mainInputs == numChannels
                        && bus.totalInputs == numChannels && bus.totalOutputs == numChannels
                        && bus.mainOutputs == numChannels;

    SlotTiming slotTiming { timing, timingMark };
    const bool ran = direct ? processDirect (*processor, view, midi, nanCheck, slotTiming)
                            : processAdapted (slot, *processor, bus, buffer, view, midi, nanCheck, slotTiming);
    if (! ran)
        return;

    if (timing)
    {
        const float load = (float) ((double) (slotTiming.end - slotTiming.start) * loadPerTick);
        const float average = slotLoadPercent[slot].load (std::memory_order_relaxed);
        slotLoadPercent[slot].store (average + (load - average) * 0.05f, std::memory_order_relaxed);
        const float peak = slotPeakLoadPercent[slot].load (std::memory_order_relaxed);
        slotPeakLoadPercent[slot].store (juce::jmax (peak * 0.998f, load), std::memory_order_relaxed);
    }

    if (fading)
        applySlotCrossfade (slot, remaining, view, numSamples);
}

bool ChannelGraph::processDirect (juce::AudioProcessor& processor, juce::AudioBuffer<float>& view,
                                  juce::MidiBuffer& midi, bool nanCheck, SlotTiming& timing)
{
    timing.begin();
    processor.processBlock (view, midi);
    timing.finish();

    if (nanCheck && ! view.hasBeenCleared() && hasNonFiniteSamples (view))
        view.clear();
    return true;
}

bool ChannelGraph::processAdapted (int slot, juce::AudioProcessor& processor, const SlotBusInfo& bus,
                                   juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& view,
                                   juce::MidiBuffer& midi, bool nanCheck, SlotTiming& timing)
{
    const int numSamples = view.getNumSamples();
    const int scratchChannels = juce::jmax (bus.totalInputs, bus.totalOutputs);

    // Sized on the message thread; a slot that does not fit passes its input.
    if (scratchChannels > scratchCapacityChannels || numSamples > scratchCapacitySamples)
        return false;

    slotScratch.setSize (scratchChannels, numSamples, false, false, true);
    slotScratch.clear();

    copyMainInto (slotScratch, bus.mainInputs, view, numChannels, numSamples);

    const int firstSidechain = numChannels + sidechainChannelsPerSlot * slot;
    for (int j = 0; j < juce::jmin (bus.sidechainInputs, sidechainChannelsPerSlot); ++j)
        if (firstSidechain + j < buffer.getNumChannels())
            slotScratch.copyFrom (bus.mainInputs + j, 0, buffer, firstSidechain + j, 0, numSamples);

    timing.begin();
    processor.processBlock (slotScratch, midi);
    timing.finish();

    const int mainOutputs = juce::jmin (bus.mainOutputs, slotScratch.getNumChannels());

    if (nanCheck)
    {
        bool nonFinite = false;
        for (int ch = 0; ch < mainOutputs && ! nonFinite; ++ch)
            nonFinite = containsNonFinite (slotScratch.getReadPointer (ch), numSamples);
        if (nonFinite)
            for (int ch = 0; ch < mainOutputs; ++ch)
                slotScratch.clear (ch, 0, numSamples);
    }

    copyMainInto (view, numChannels, slotScratch, mainOutputs, numSamples);
    return true;
}

void ChannelGraph::applySlotCrossfade (int slot, int remaining, juce::AudioBuffer<float>& view, int numSamples)
{
    const int fadeLength = juce::jmax (1, crossfadeLength);
    const int channels = juce::jmin (view.getNumChannels(), dryCopy.getNumChannels(), numChannels);

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* out = view.getWritePointer (ch);
        const auto* dry = dryCopy.getReadPointer (ch);

        for (int i = 0; i < numSamples; ++i)
        {
            const int untilFull = remaining - i;
            float gain = 1.0f;
            if (untilFull >= fadeLength)
                gain = 0.0f;
            else if (untilFull > 0)
                gain = 1.0f - (float) untilFull / (float) fadeLength;
            out[i] = dry[i] + gain * (out[i] - dry[i]);
        }
    }

    crossfadeRemaining[slot].store (juce::jmax (0, remaining - numSamples), std::memory_order_relaxed);
}

void ChannelGraph::applyLatencyPadding (juce::AudioBuffer<float>& view, int numSamples)
{
    const int delay = paddingDelay;
    const int ringLength = paddingRing.getNumSamples();

    // The capacity leaves room for one block of the prepared size, so a delay
    // clamped to the capacity always passes this test.
    if (delay < 1 || delay + numSamples > ringLength)
        return;

    const int channels = juce::jmin (numChannels, paddingRing.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
    {
        auto* ring = paddingRing.getWritePointer (ch);
        auto* samples = view.getWritePointer (ch);
        int write = paddingWritePos;

        for (int i = 0; i < numSamples; ++i)
        {
            int read = write - delay;
            if (read < 0)
                read += ringLength;

            const float delayed = ring[read];
            ring[write] = samples[i];
            samples[i] = delayed;

            if (++write == ringLength)
                write = 0;
        }
    }

    paddingWritePos = (paddingWritePos + numSamples) % ringLength;
}
} // namespace zq
