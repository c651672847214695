// The audio path allocates nothing: this binary replaces the C allocator
// (every operator new ends there too) and counts the allocations and releases
// made on a thread while it is inside RackEngine::processBlock, with plug-ins
// in the slots, sidechains routed, meters, mute ramps, latency padding,
// non-finite clearing and MIDI all running, the block statistics with
// instrumentation, a benchmark window, click detection and every test signal
// in turn, and the block size changing between callbacks.
//
// Each counted call is charged to the code that asked for the memory: the
// innermost stack frame that lies in this program (the host) or in a plug-in
// module. Plug-ins are not ours to fix (the test kit's framework wrapper copies
// a small vector per bus and block), so only the host's count must be zero.

#include "../RackTestSupport.h"
#include "engine/RackPlayer.h"

#include <cerrno>
#include <cstdint>
#include <execinfo.h>
#include <link.h>
#include <set>
#include <thread>

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void __libc_free (void*);
}

namespace
{
struct ModuleRange
{
    std::uintptr_t begin = 0, end = 0;
    bool plugin = false;
};

ModuleRange modules[256];
int moduleCount = 0;

thread_local bool countingThisThread = false;
thread_local bool insideHook = false;

struct Counts
{
    std::atomic<long> host { 0 };
    std::atomic<long> plugin { 0 };
};

Counts allocations, releases;

int addModule (dl_phdr_info* info, size_t, void*)
{
    if (moduleCount >= (int) std::size (modules))
        return 1;

    ModuleRange range;
    range.begin = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        range.begin = std::min<std::uintptr_t> (range.begin, info->dlpi_addr + header.p_vaddr);
        range.end = std::max<std::uintptr_t> (range.end, info->dlpi_addr + header.p_vaddr + header.p_memsz);
    }

    const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    range.plugin = name.find (".vst3/") != std::string::npos;
    const bool host = name.empty(); // the program itself comes first, without a name
    if (range.plugin || host)
        modules[moduleCount++] = range;
    return 0;
}

// Takes the address ranges of the program and of every loaded plug-in module.
void mapModules()
{
    moduleCount = 0;
    dl_iterate_phdr (addModule, nullptr);
    void* frames[4];
    backtrace (frames, 4); // loads the unwinder now, not inside a counted call
}

// Break here in a debugger to see which host code allocated.
__attribute__ ((noinline)) void hostCharged()
{
    asm volatile ("");
}

void charge (Counts& counts)
{
    if (! countingThisThread || insideHook)
        return;

    insideHook = true;
    void* frames[64];
    const int depth = backtrace (frames, 64);
    bool pluginAsked = false;

    // Frame 0 is this function and frame 1 the allocator replacement: both
    // live in the program. The first frame after them that lies in the
    // program or in a plug-in module is the code that asked.
    for (int f = 2; f < depth; ++f)
    {
        const auto address = reinterpret_cast<std::uintptr_t> (frames[f]);
        const ModuleRange* owner = nullptr;
        for (int m = 0; m < moduleCount && owner == nullptr; ++m)
            if (address >= modules[m].begin && address < modules[m].end)
                owner = &modules[m];
        if (owner != nullptr)
        {
            pluginAsked = owner->plugin;
            break;
        }
    }

    if (! pluginAsked)
        hostCharged();
    (pluginAsked ? counts.plugin : counts.host).fetch_add (1, std::memory_order_relaxed);
    insideHook = false;
}

struct ScopedAllocationCount
{
    ScopedAllocationCount() { countingThisThread = true; }
    ~ScopedAllocationCount() { countingThisThread = false; }
};
} // namespace

extern "C" void* malloc (size_t size) noexcept
{
    charge (allocations);
    return __libc_malloc (size);
}

extern "C" void* calloc (size_t count, size_t size) noexcept
{
    charge (allocations);
    return __libc_calloc (count, size);
}

extern "C" void* realloc (void* old, size_t size) noexcept
{
    charge (allocations);
    return __libc_realloc (old, size);
}

extern "C" void* memalign (size_t alignment, size_t size) noexcept
{
    charge (allocations);
    return __libc_memalign (alignment, size);
}

extern "C" void* aligned_alloc (size_t alignment, size_t size) noexcept
{
    charge (allocations);
    return __libc_memalign (alignment, size);
}

extern "C" int posix_memalign (void** result, size_t alignment, size_t size) noexcept
{
    charge (allocations);
    void* memory = __libc_memalign (alignment, size);
    if (memory == nullptr)
        return ENOMEM;
    *result = memory;
    return 0;
}

extern "C" void free (void* memory) noexcept
{
    if (memory != nullptr)
        charge (releases);
    __libc_free (memory);
}

namespace zq::test
{
namespace
{
TEST (AllocationCounter, ChargesTheHostOnTheCountingThreadOnly)
{
    mapModules();
    const auto before = allocations.host.load();
    const auto releasedBefore = releases.host.load();
    {
        ScopedAllocationCount counting;
        void* memory = ::operator new (64);
        ::operator delete (memory);
    }
    EXPECT_EQ (allocations.host.load(), before + 1);
    EXPECT_EQ (releases.host.load(), releasedBefore + 1);

    std::thread other ([] { ::operator delete (::operator new (64)); });
    other.join();
    EXPECT_EQ (allocations.host.load(), before + 1);
}

class AudioThreadAllocation : public RackFixture {};

TEST_F (AudioThreadAllocation, BlockRoadAllocatesNothingWithALoadedRack)
{
    makeEngine (8, 8, 48000.0, 256);
    engine->addChannel (2); // 0: inputs 0-1, gain, sidechain (input tap of 2), latency
    engine->addChannel (2); // 1: inputs 2-3, sidechain (output tap of 0), NaN then gain
    engine->addChannel (1); // 2: input 4, aux outputs all on, tempo
    engine->addChannel (1); // 3: input 5, MIDI plug-in, gains
    engine->addChannel (2); // 4: inputs 6-7, empty

    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 1, "ZQ Test Sidechain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 4, "ZQ Test Latency"));
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 0, "ZQ Test Sidechain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 2, "ZQ Test NaN"));
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 3, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 2, 0, "ZQ Test AuxOut", { true, true, false }));
    ASSERT_TRUE (insertTestPlugin (*engine, 2, 1, "ZQ Test Tempo"));
    ASSERT_TRUE (insertTestPlugin (*engine, 3, 0, "ZQ Test Midi"));
    for (int s = 1; s < 5; ++s)
        ASSERT_TRUE (insertTestPlugin (*engine, 3, s, "ZQ Test Gain"));

    ASSERT_EQ (channel (0).setSidechainSource (1, { 2, RackChannel::tapInput }), "");
    ASSERT_EQ (channel (1).setSidechainSource (0, { 0, RackChannel::tapOutput }), "");
    channel (0).graph->setLatencyReserve (300);
    channel (4).graph->setLatencyReserve (1000);
    channel (2).graph->crossfadeRemaining[0] = 5000;

    std::atomic<bool> nanDetection { true };
    engine->setNanInfDetectionFlag (&nanDetection);
    engine->setMuteEnabled (true);
    engine->instrumentationEnabled = true;

    // Device buffers and MIDI for every block size, made before the run.
    const int sizes[] = { 256, 128, 64, 512, 32, 200, 1000 };
    std::vector<juce::AudioBuffer<float>> devices;
    std::vector<juce::MidiBuffer> midis;
    for (int size : sizes)
    {
        devices.emplace_back (8, size);
        midis.emplace_back();
        midis.back().addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90), 0);
        midis.back().addEvent (juce::MidiMessage::controllerEvent (1, 1, 20), size / 2);
        midis.back().addEvent (juce::MidiMessage::noteOff (1, 60), size - 1);
    }

    // One pass over every block size first. The framework's VST3 host keeps a
    // per-instance list of the events it hands to a plug-in, which grows to
    // the largest burst the first time a plug-in receives MIDI; after that it
    // is reused. Everything else is ready from insertion on.
    for (size_t which = 0; which < devices.size(); ++which)
        engine->processBlock (devices[which], midis[which]);

    // The measuring side switched on only now, so that nothing it does could
    // hide in the warm-up pass.
    engine->blockTiming.clickDetectEnabled = true;
    engine->startBenchmarkWindow();
    const auto ringBefore = engine->blockTiming.ringIndex.load();
    std::set<juce::uint32> signalsHeard;

    mapModules();
    const auto hostAllocationsBefore = allocations.host.load();
    const auto hostReleasesBefore = releases.host.load();
    const auto pluginAllocationsBefore = allocations.plugin.load();

    constexpr int blocks = 3000;
    double heard = 0.0;
    CapturedLog log; // the block road writes no log

    std::thread audio ([&] {
        for (int b = 0; b < blocks; ++b)
        {
            const size_t which = (size_t) b % devices.size();
            auto& device = devices[which];
            for (int ch = 0; ch < device.getNumChannels(); ++ch)
                for (int i = 0; i < device.getNumSamples(); ++i)
                    device.setSample (ch, i, testSignal (ch, i + b));

            // What the message thread does between blocks, without any lock
            // the block road would wait for.
            channel (b % 5).setMuted ((b / 7) % 2 == 0);
            engine->tempoPlayHead.tempoBpm.store (100.0f + (float) (b % 50), std::memory_order_release);
            engine->lptEnabled = (b / 500) % 2 == 0;
            nanDetection = (b / 300) % 2 == 0;
            // Off, pink noise, sine, impulses, and a value past the list.
            engine->testSignal = (juce::uint32) ((b / 100) % 5);
            signalsHeard.insert (engine->testSignal.load());
            engine->blockTiming.clickDetectEnabled = (b / 400) % 4 != 3;
            if (b % 1000 == 999)
            {
                engine->stopBenchmarkWindow();
                engine->startBenchmarkWindow();
            }

            {
                ScopedAllocationCount counting;
                engine->processBlock (device, midis[which]);
            }
            heard += device.getMagnitude (0, device.getNumSamples());
        }
    });
    audio.join();

    EXPECT_EQ (allocations.host.load() - hostAllocationsBefore, 0) << "host allocations in " << blocks << " blocks";
    EXPECT_EQ (releases.host.load() - hostReleasesBefore, 0) << "host releases in " << blocks << " blocks";
    RecordProperty ("pluginAllocations", (int) (allocations.plugin.load() - pluginAllocationsBefore));
    std::cout << "allocations made by the plug-ins themselves: "
              << allocations.plugin.load() - pluginAllocationsBefore << " in " << blocks << " blocks\n";
    EXPECT_TRUE (log.lines().empty()) << log.text();
    EXPECT_GT (heard, 0.0);
    EXPECT_GT (channel (0).graph->getOutputMeter()->peak[0].load(), 0.0f);
    EXPECT_GT (statsOf ("ZQ Test Midi")->midiEvents.load(), 0);

    // The statistics saw every block (longer ones in several chunks).
    EXPECT_EQ (signalsHeard.size(), 5u);
    EXPECT_GE (engine->blockTiming.ringIndex.load() - ringBefore, (juce::uint32) blocks);
    EXPECT_GT (engine->blockTiming.benchmarkBlocks.load(), 0u);
    EXPECT_GT (engine->getTimingStats().sampleCount, 0);
    EXPECT_GT (engine->getLoadHistogramSummary().totalBlocks, 0u);
    engine->setNanInfDetectionFlag (nullptr);
}

// The device callback of a large interface: 64 channels in and out, blocks
// of the announced size and a longer one played in slices, MIDI arriving
// from an input between blocks.
TEST_F (AudioThreadAllocation, PlayerOfALargeDeviceAllocatesNothing)
{
    constexpr int deviceChannels = 64, blockSize = 64;
    makeEngine (deviceChannels, deviceChannels, 48000.0, blockSize);
    for (int c = 0; c < 8; ++c)
    {
        engine->addChannel (2);
        ASSERT_TRUE (insertTestPlugin (*engine, c, 0, c == 1 ? "ZQ Test Midi" : "ZQ Test Gain"));
    }

    RackPlayer player;
    player.setProcessor (engine.get());
    player.prepareForDevice (48000.0, blockSize, deviceChannels, deviceChannels);

    juce::AudioBuffer<float> inputs (deviceChannels, blockSize * 2), outputs (deviceChannels, blockSize * 2);
    for (int ch = 0; ch < deviceChannels; ++ch)
        for (int i = 0; i < inputs.getNumSamples(); ++i)
            inputs.setSample (ch, i, testSignal (ch, i));
    const juce::AudioIODeviceCallbackContext context {};
    const auto callback = [&] (int numSamples) {
        player.audioDeviceIOCallbackWithContext (inputs.getArrayOfReadPointers(), deviceChannels,
                                                 outputs.getArrayOfWritePointers(), deviceChannels, numSamples, context);
    };
    // Stamped as an input stamps them, in seconds of the millisecond counter.
    const auto note = [] {
        auto message = juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90);
        message.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);
        return message;
    };

    // The first MIDI a plug-in receives sizes the framework's event list.
    player.handleIncomingMidiMessage (nullptr, note());
    callback (blockSize);
    callback (blockSize * 2);

    mapModules();
    const auto hostAllocationsBefore = allocations.host.load();
    const auto hostReleasesBefore = releases.host.load();
    constexpr int blocks = 2000;
    double heard = 0.0;
    std::thread audio ([&] {
        for (int b = 0; b < blocks; ++b)
        {
            if (b % 10 == 0)
                player.handleIncomingMidiMessage (nullptr, note());
            {
                ScopedAllocationCount counting;
                callback (b % 100 == 99 ? blockSize * 2 : blockSize);
            }
            heard += outputs.getMagnitude (0, blockSize);
        }
    });
    audio.join();

    EXPECT_EQ (allocations.host.load() - hostAllocationsBefore, 0) << "host allocations in " << blocks << " callbacks";
    EXPECT_EQ (releases.host.load() - hostReleasesBefore, 0) << "host releases in " << blocks << " callbacks";
    EXPECT_GT (heard, 0.0);
    EXPECT_GT (statsOf ("ZQ Test Midi")->midiEvents.load(), 0);
    player.setProcessor (nullptr);
}
} // namespace
} // namespace zq::test
