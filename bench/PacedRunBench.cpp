// The rack in real time: a private jackd (dummy backend) calls the rack
// engine through the framework's audio device manager ("JACK" device) and
// the rack player, as the program does, with the audio thread affinity
// setter as the device's first callback. For every block size the run lasts
// a chosen time; at its end the engine's own statistics are printed: blocks
// over the deadline and above 80 %, the load histogram of the run, the block
// time percentiles of the last 1024 blocks, the worker pool's stalls and the
// server's xruns.
//
//   zq_pacedrunbench [options]
//     --block 64,32           block sizes in samples (48 kHz), one run each
//     --seconds 20            length of each run (after 2 s of settling)
//     --channels 32           rack channels, 5 slots each
//     --width 1               1 mono, 2 stereo channels
//     --plugin heavy          none, gain, heavy or the path of a VST3 bundle
//     --stages 16             biquad stages of the heavy plug-in
//     --dispatch pool         pool (worker pool), inline (audio thread only), or
//                             alternate: two racks alike on one device, the
//                             device's blocks going to the inline one and the
//                             pool one in turns (--slice-ms each), so both see
//                             the same load of the machine and their ratio is
//                             measured side by side
//     --slice-ms 500          length of one turn of the alternate dispatch
//     --spin 2000             the workers' spin count before they sleep (0: they
//                             sleep at once); the pool's own unless chosen
//     --server-realtime 0     1: the private server runs with real-time
//                             scheduling, so its periods come evenly also on a
//                             busy machine (the tests run it without)
//     --first-claims 1        tasks the first two workers take per wake-up, as
//                             the diagnostics page sets it (0: unlimited); the
//                             pool's own unless chosen
//
// Beside the engine's figures it prints how often the workers went to sleep
// per block and the CPU time the whole process used (in cores, over the run),
// which shows whether idle workers give their cores back between blocks.
// The private server runs without real-time scheduling (as the tests run it)
// unless asked, so its own period jitter is part of what is measured.

#include "BenchSupport.h"

#include "engine/AudioThreadAffinitySetter.h"
#include "engine/RackPlayer.h"
#include "harness/PrivateSharedMemoryFolder.h"
#include "harness/JackServer.h"
#include "harness/TestHome.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <sys/resource.h>

namespace
{
using namespace zq::bench;

struct Options
{
    std::vector<int> blockSizes { 64, 32 };
    int seconds = 20;
    int channels = 32;
    int width = 1;
    juce::String plugin = "heavy";
    enum class Dispatch { pool, inline_, alternate };
    Dispatch dispatch = Dispatch::pool;
    int sliceMs = 500;
    int spinCount = -1; // the pool's own unless chosen
    int firstClaims = -1; // the pool's own unless chosen; 0: unlimited
    bool realtimeServer = false;
};

void printUsage()
{
    std::printf ("usage: zq_pacedrunbench [--block 64,32] [--seconds 20] [--channels 32] [--width 1]\n"
                 "                        [--plugin heavy|gain|none|<bundle.vst3>] [--stages 16]\n"
                 "                        [--dispatch pool|inline|alternate] [--slice-ms 500] [--spin 2000]\n"
                 "                        [--first-claims 1] [--server-realtime 0|1]\n");
}

bool parseOptions (int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String arg (argv[i]);
        const juce::String value (argv[i + 1]);

        if (arg == "--block")
            options.blockSizes = parseIntList (value);
        else if (arg == "--seconds")
            options.seconds = juce::jmax (1, value.getIntValue());
        else if (arg == "--channels")
            options.channels = juce::jlimit (1, 64, value.getIntValue());
        else if (arg == "--width")
            options.width = value.getIntValue() == 2 ? 2 : 1;
        else if (arg == "--plugin")
            options.plugin = value;
        else if (arg == "--stages")
            setenv ("ZQ_TEST_HEAVY_STAGES", value.toRawUTF8(), 1);
        else if (arg == "--dispatch" && value == "pool")
            options.dispatch = Options::Dispatch::pool;
        else if (arg == "--dispatch" && value == "inline")
            options.dispatch = Options::Dispatch::inline_;
        else if (arg == "--dispatch" && value == "alternate")
            options.dispatch = Options::Dispatch::alternate;
        else if (arg == "--slice-ms")
            options.sliceMs = juce::jmax (20, value.getIntValue());
        else if (arg == "--spin")
            options.spinCount = juce::jmax (0, value.getIntValue());
        else if (arg == "--server-realtime")
            options.realtimeServer = value.getIntValue() != 0;
        else if (arg == "--first-claims")
            options.firstClaims = juce::jmax (0, value.getIntValue());
        else
            return false;
    }
    return argc % 2 == 1 && ! options.blockSizes.empty();
}

// CPU time of the whole process (every thread, user and system), seconds.
double processCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1.0e-6; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

// A per-worker count of the pool summed over its workers (0 without a pool).
uint64_t sumOverWorkers (const zq::RackEngine& engine, uint64_t (zq::WorkerPool::*count) (int) const noexcept)
{
    uint64_t sum = 0;
    if (engine.workerPool != nullptr)
        for (int w = 0; w < engine.workerPool->getNumWorkers(); ++w)
            sum += (engine.workerPool.get()->*count) (w);
    return sum;
}

uint64_t totalWorkerSleeps (const zq::RackEngine& engine)
{
    return sumOverWorkers (engine, &zq::WorkerPool::getWorkerSleeps);
}

// Batches the workers found while spinning, not woken from sleep by them.
uint64_t totalWorkerSpinPickUps (const zq::RackEngine& engine)
{
    return sumOverWorkers (engine, &zq::WorkerPool::getWorkerSpinPickUps);
}

// The longest spin any worker made since the spin count was set.
int longestWorkerSpin (const zq::RackEngine& engine)
{
    int longest = 0;
    if (engine.workerPool != nullptr)
        for (int w = 0; w < engine.workerPool->getNumWorkers(); ++w)
            longest = juce::jmax (longest, engine.workerPool->getWorkerLongestSpin (w));
    return longest;
}

void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// The rack of a run on the opened device: every channel with its five slots
// filled; null when a plug-in could not be made or inserted.
std::unique_ptr<zq::RackEngine> makePacedRack (const Options& options, const ChainPlugin& plugin,
                                               juce::AudioIODevice& device, juce::AudioPluginFormatManager& formats,
                                               zq::RackEngine::Dispatch dispatch)
{
    auto engine = std::make_unique<zq::RackEngine> (formats, dispatch);
    engine->numPhysicalInputs = device.getActiveInputChannels().countNumberOfSetBits();
    engine->numPhysicalOutputs = device.getActiveOutputChannels().countNumberOfSetBits();
    engine->prepareToPlay (device.getCurrentSampleRate(), device.getCurrentBufferSizeSamples());

    for (int c = 0; c < options.channels; ++c)
    {
        engine->addChannel (options.width);
        if (plugin.isEmpty())
            continue;
        for (int s = 0; s < zq::ChannelGraph::numSlots; ++s)
        {
            auto instance = makeSlotInstance (*plugin.description, options.width, device.getCurrentBufferSizeSamples());
            if (instance == nullptr || ! engine->channels.back()->insertPluginInstance (s, std::move (instance), *plugin.description))
                return nullptr;
        }
    }

    if (auto* pool = engine->workerPool.get())
    {
        if (options.spinCount >= 0)
            pool->setSpinCount (options.spinCount);
        if (options.firstClaims >= 0)
            for (const int w : { 0, 1 })
                pool->setMaxTasksPerClaim (w, options.firstClaims == 0 ? zq::WorkerPool::unlimitedTasksPerClaim
                                                                       : options.firstClaims);
    }
    return engine;
}

// Opens the JACK device of the private server, all channels in and out.
juce::AudioIODevice* openJackDevice (juce::AudioDeviceManager& devices, int physical)
{
    devices.setCurrentAudioDeviceType ("JACK", true);
    if (const auto error = devices.initialise (physical, physical, nullptr, false); error.isNotEmpty())
    {
        std::fprintf (stderr, "cannot open the JACK device: %s\n", error.toRawUTF8());
        return nullptr;
    }

    auto* device = devices.getCurrentAudioDevice();
    if (device == nullptr)
        std::fprintf (stderr, "no JACK device\n");
    return device;
}

// Plays one of two racks per device block, the one the message thread chose
// last, and keeps each block's duration as the playing rack's engine measured
// it, in room made before the run (the audio thread allocates nothing). The
// first blocks after a change of rack are left out: they measure the change.
class AlternatingPlayer final : public juce::AudioIODeviceCallback
{
public:
    static constexpr int blocksLeftOutAfterAChange = 8;

    AlternatingPlayer (zq::RackEngine& first, zq::RackEngine& second, size_t maxBlocksPerRack)
        : engines { &first, &second }
    {
        for (size_t i = 0; i < 2; ++i)
        {
            players[i].setProcessor (engines[i]);
            durations[i].reserve (maxBlocksPerRack);
        }
    }

    ~AlternatingPlayer() override
    {
        for (auto& player : players)
            player.setProcessor (nullptr);
    }

    void play (int rack) noexcept
    {
        blocksToLeaveOut.store (blocksLeftOutAfterAChange);
        playing.store (rack);
    }

    void setRecording (bool shouldRecord) noexcept { recording.store (shouldRecord); }
    const std::vector<juce::int64>& getDurations (int rack) const noexcept { return durations[(size_t) rack]; }

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override
    {
        const auto rack = (size_t) playing.load();
        players[rack].audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, context);

        if (blocksToLeaveOut.load() > 0)
        {
            blocksToLeaveOut.fetch_sub (1);
            return;
        }

        auto& kept = durations[rack];
        if (recording.load() && kept.size() < kept.capacity())
        {
            const auto& engine = *engines[rack];
            const auto newest = (engine.blockTiming.ringIndex.load() - 1) & zq::BlockTimingStatistics::timingRingMask;
            kept.push_back (engine.blockTiming.blockTicks[newest].load());
        }
    }

    void audioDeviceAboutToStart (juce::AudioIODevice* device) override
    {
        for (auto& player : players)
            player.audioDeviceAboutToStart (device);
    }

    void audioDeviceStopped() override
    {
        for (auto& player : players)
            player.audioDeviceStopped();
    }

private:
    std::array<zq::RackEngine*, 2> engines;
    std::array<zq::RackPlayer, 2> players;
    std::array<std::vector<juce::int64>, 2> durations;
    std::atomic<int> playing { 0 };
    std::atomic<int> blocksToLeaveOut { 0 };
    std::atomic<bool> recording { false };
};

// The channel tasks' smoothed costs summed: the work of one block, wherever
// it ran, in microseconds.
double summedTaskCostMicros (const zq::RackEngine& engine)
{
    double sum = 0.0;
    for (const auto& cost : engine.taskCostMs)
        sum += (double) cost.load();
    return sum * 1000.0;
}

double percentileMicros (std::vector<juce::int64> ticks, double fraction)
{
    if (ticks.empty())
        return 0.0;
    std::sort (ticks.begin(), ticks.end());
    const auto index = juce::jmin (ticks.size() - 1, (size_t) ((double) ticks.size() * fraction));
    return juce::Time::highResolutionTicksToSeconds (ticks[index]) * 1.0e6;
}

// What one rack of the alternate run gathered over its turns.
struct TurnTotals
{
    double cpuSeconds = 0.0, wallMs = 0.0;
    uint64_t sleeps = 0, spinPickUps = 0;
};

// The inline rack and the pool rack on one device, in turns; the ratio of
// their block times is what this run is for.
bool runAlternating (const Options& options, const ChainPlugin& plugin, juce::AudioDeviceManager& devices,
                     juce::AudioIODevice* device, juce::AudioPluginFormatManager& formats)
{
    const int blockSize = device->getCurrentBufferSizeSamples();
    auto inlineRack = makePacedRack (options, plugin, *device, formats, zq::RackEngine::Dispatch::audioThreadOnly);
    auto poolRack = makePacedRack (options, plugin, *device, formats, zq::RackEngine::Dispatch::workerPool);
    if (inlineRack == nullptr || poolRack == nullptr)
        return false;

    constexpr int inlineTurn = 0, poolTurn = 1;
    const double rate = device->getCurrentSampleRate();
    const auto maxBlocks = (size_t) ((double) options.seconds * rate / juce::jmax (1, blockSize)) + 1024;

    zq::AudioThreadAffinitySetter affinitySetter;
    affinitySetter.setAudioCore (juce::jmax (0, poolRack->audioCore));
    AlternatingPlayer player (*inlineRack, *poolRack, maxBlocks);
    devices.addAudioCallback (&affinitySetter);
    devices.addAudioCallback (&player);

    // Settle both racks, then record whole turns.
    for (const int turn : { inlineTurn, poolTurn })
    {
        player.play (turn);
        pumpMessages (1000);
    }

    const auto xrunsBefore = device->getXRunCount();
    const std::array<juce::uint64, 2> blocksBefore { inlineRack->blockTiming.totalBlocks.load(),
                                                     poolRack->blockTiming.totalBlocks.load() };
    const std::array<juce::uint64, 2> overBefore { inlineRack->blockTiming.overDeadlineBlocks.load(),
                                                   poolRack->blockTiming.overDeadlineBlocks.load() };
    const auto stallsBefore = poolRack->workerPool->getStallCount();
    std::array<TurnTotals, 2> totals;

    player.setRecording (true);
    const int turns = juce::jmax (2, (options.seconds * 1000 / options.sliceMs + 1) / 2 * 2);
    for (int t = 0; t < turns; ++t)
    {
        const int turn = t % 2;
        player.play (turn);
        const auto cpu = processCpuSeconds();
        const auto wall = juce::Time::getMillisecondCounterHiRes();
        const auto sleeps = totalWorkerSleeps (*poolRack);
        const auto pickUps = totalWorkerSpinPickUps (*poolRack);
        pumpMessages (options.sliceMs);
        totals[(size_t) turn].spinPickUps += totalWorkerSpinPickUps (*poolRack) - pickUps;
        totals[(size_t) turn].cpuSeconds += processCpuSeconds() - cpu;
        totals[(size_t) turn].wallMs += juce::Time::getMillisecondCounterHiRes() - wall;
        totals[(size_t) turn].sleeps += totalWorkerSleeps (*poolRack) - sleeps;
    }
    player.setRecording (false);

    const auto xruns = device->getXRunCount() - xrunsBefore;
    const auto stalls = poolRack->workerPool->getStallCount() - stallsBefore;
    const std::array<juce::uint64, 2> blocks { inlineRack->blockTiming.totalBlocks.load() - blocksBefore[0],
                                               poolRack->blockTiming.totalBlocks.load() - blocksBefore[1] };
    const std::array<juce::uint64, 2> over { inlineRack->blockTiming.overDeadlineBlocks.load() - overBefore[0],
                                             poolRack->blockTiming.overDeadlineBlocks.load() - overBefore[1] };
    const int workers = poolRack->workerPool->getNumWorkers();
    const int spinCount = poolRack->workerPool->getSpinCount();
    const int threadsUsed = juce::jmin (options.channels, workers + 1);
    const std::array<double, 2> taskCosts { summedTaskCostMicros (*inlineRack), summedTaskCostMicros (*poolRack) };

    devices.removeAudioCallback (&player);
    devices.removeAudioCallback (&affinitySetter);
    devices.closeAudioDevice();

    const std::array<double, 2> p50 { percentileMicros (player.getDurations (inlineTurn), 0.5),
                                      percentileMicros (player.getDurations (poolTurn), 0.5) };
    const std::array<double, 2> p99 { percentileMicros (player.getDurations (inlineTurn), 0.99),
                                      percentileMicros (player.getDurations (poolTurn), 0.99) };
    std::array<double, 2> cores {};
    for (size_t i = 0; i < 2; ++i)
        cores[i] = totals[i].wallMs > 0.0 ? totals[i].cpuSeconds * 1000.0 / totals[i].wallMs : 0.0;
    const double sleepsPerBlock = blocks[1] > 0 ? (double) totals[1].sleeps / (double) blocks[1] : 0.0;
    const double pickUpsPerBlock = blocks[1] > 0 ? (double) totals[1].spinPickUps / (double) blocks[1] : 0.0;
    const double ideal = p50[0] / threadsUsed;

    std::printf ("\nblock %d samples (deadline %.0f us), %d %s channels x 5 %s, inline and pool in turns of %d ms, "
                 "%d s at %g Hz\n",
                 blockSize, 1.0e6 * blockSize / rate, options.channels, options.width == 1 ? "mono" : "stereo",
                 plugin.label.toRawUTF8(), options.sliceMs, options.seconds, rate);
    for (size_t i = 0; i < 2; ++i)
        std::printf ("  %-6s blocks %llu, p50 %.1f us, p99 %.1f us, over the deadline %llu, process CPU %.2f cores, "
                     "channel tasks %.1f us per block%s\n",
                     i == 0 ? "inline" : "pool", (unsigned long long) blocks[i], p50[i], p99[i],
                     (unsigned long long) over[i], cores[i], taskCosts[i],
                     i == 0 ? "" : juce::String::formatted (", worker sleeps per block %.2f, batches found spinning per block %.2f",
                                                           sleepsPerBlock, pickUpsPerBlock).toRawUTF8());
    std::printf ("  %d threads (%d workers, spin count %d): ideal %.1f us; pool p50 %.2fx the ideal, p99 %.2fx; "
                 "server xruns %d, pool stalls %llu\n",
                 threadsUsed, workers, spinCount, ideal, p50[1] / ideal, p99[1] / ideal, xruns,
                 (unsigned long long) stalls);
    std::printf ("alternate block=%d N=%d width=%d plugin=%s threads=%d inline_us_p50=%.1f inline_us_p99=%.1f "
                 "inline_over=%llu inline_cores=%.2f pool_us_p50=%.1f pool_us_p99=%.1f pool_over=%llu pool_cores=%.2f "
                 "sleeps_per_block=%.2f spin_pickups_per_block=%.2f p50_vs_ideal=%.2f p99_vs_ideal=%.2f spin=%d\n",
                 blockSize, options.channels, options.width, plugin.label.toRawUTF8(), threadsUsed, p50[0], p99[0],
                 (unsigned long long) over[0], cores[0], p50[1], p99[1], (unsigned long long) over[1], cores[1],
                 sleepsPerBlock, pickUpsPerBlock, p50[1] / ideal, p99[1] / ideal, spinCount);
    std::fflush (stdout);
    return true;
}

// One run at one block size; false when the device or the rack could not be
// set up.
bool runAtBlockSize (const Options& options, const ChainPlugin& plugin, int blockSize,
                     juce::AudioPluginFormatManager& formats)
{
    const int physical = options.channels * options.width;
    zq::test::JackServer server ((int) sampleRate, blockSize, physical, options.realtimeServer);

    juce::AudioDeviceManager devices;
    auto* device = openJackDevice (devices, physical);
    if (device == nullptr)
        return false;

    if (options.dispatch == Options::Dispatch::alternate)
        return runAlternating (options, plugin, devices, device, formats);

    const bool pool = options.dispatch == Options::Dispatch::pool;
    auto rack = makePacedRack (options, plugin, *device, formats,
                               pool ? zq::RackEngine::Dispatch::workerPool : zq::RackEngine::Dispatch::audioThreadOnly);
    if (rack == nullptr)
        return false;
    auto& engine = *rack;

    zq::AudioThreadAffinitySetter affinitySetter;
    affinitySetter.setAudioCore (juce::jmax (0, engine.audioCore));
    zq::RackPlayer player;
    player.setProcessor (&engine);
    devices.addAudioCallback (&affinitySetter);
    devices.addAudioCallback (&player);

    // Settle (the first blocks after a start come late on this machine), then
    // count from a clean window.
    pumpMessages (2000);
    engine.startBenchmarkWindow();
    const auto xrunsBefore = device->getXRunCount();
    const auto stallsBefore = engine.workerPool != nullptr ? engine.workerPool->getStallCount() : 0;
    const auto sleepsBefore = totalWorkerSleeps (engine);
    const auto cpuBefore = processCpuSeconds();
    const auto wallBefore = juce::Time::getMillisecondCounterHiRes();
    pumpMessages (options.seconds * 1000);
    engine.stopBenchmarkWindow();
    const double cores = (processCpuSeconds() - cpuBefore) * 1000.0 / (juce::Time::getMillisecondCounterHiRes() - wallBefore);
    const auto sleeps = totalWorkerSleeps (engine) - sleepsBefore;
    const int workers = engine.workerPool != nullptr ? engine.workerPool->getNumWorkers() : 0;
    const int spinCount = engine.workerPool != nullptr ? engine.workerPool->getSpinCount() : 0;
    const int longestSpin = longestWorkerSpin (engine);

    const auto xruns = device->getXRunCount() - xrunsBefore;
    const auto stalls = (engine.workerPool != nullptr ? engine.workerPool->getStallCount() : 0) - stallsBefore;
    const auto summary = engine.getLoadHistogramSummary();
    const auto stats = engine.getTimingStats();
    const juce::uint64 total = engine.blockTiming.totalBlocks.load();
    const juce::uint64 over = engine.blockTiming.overDeadlineBlocks.load();
    const juce::uint64 over80 = engine.blockTiming.over80Blocks.load();
    const double rate = device->getCurrentSampleRate();

    devices.removeAudioCallback (&player);
    devices.removeAudioCallback (&affinitySetter);
    player.setProcessor (nullptr);
    devices.closeAudioDevice();

    const double deadlineUs = stats.budgetMs * 1000.0;
    std::printf ("\nblock %d samples (deadline %.0f us), %d %s channels x 5 %s, %s, %d s at %g Hz\n", blockSize,
                 deadlineUs, options.channels, options.width == 1 ? "mono" : "stereo", plugin.label.toRawUTF8(),
                 pool ? "worker pool" : "audio thread only", options.seconds, rate);
    std::printf ("  blocks %llu, over the deadline %llu (%.3f%%), above 80%% %llu, server xruns %d, pool stalls %llu\n",
                 (unsigned long long) total, (unsigned long long) over,
                 total > 0 ? 100.0 * (double) over / (double) total : 0.0, (unsigned long long) over80, xruns,
                 (unsigned long long) stalls);
    std::printf ("  load of the run (histogram, %% of the deadline): mean %.1f, p50 %.0f, p95 %.0f, p99 %.0f, max %.0f, "
                 "blocks at or over 100%%: %llu\n",
                 summary.meanPercent, summary.p50Percent, summary.p95Percent, summary.p99Percent, summary.maxPercent,
                 (unsigned long long) summary.blocksAtOrOver100);
    std::printf ("  last %d blocks: p50 %.1f us, p95 %.1f us, p99 %.1f us, max %.1f us, mean %.1f us\n",
                 stats.sampleCount, stats.p50Ms * 1000.0, stats.p95Ms * 1000.0, stats.p99Ms * 1000.0,
                 stats.maxMs * 1000.0, stats.meanMs * 1000.0);
    std::printf ("  %d workers, spin count %d (longest spin %d): worker sleeps per block %.2f; process CPU %.2f cores "
                 "over the run\n",
                 workers, spinCount, longestSpin, total > 0 ? (double) sleeps / (double) total : 0.0, cores);
    std::printf ("paced block=%d N=%d width=%d plugin=%s dispatch=%s blocks=%llu over_deadline=%llu over80=%llu "
                 "xruns=%d stalls=%llu load_p50=%.0f load_p99=%.0f load_max=%.0f us_p50=%.1f us_p99=%.1f spin=%d "
                 "sleeps_per_block=%.2f cpu_cores=%.2f\n",
                 blockSize, options.channels, options.width, plugin.label.toRawUTF8(), pool ? "pool" : "inline",
                 (unsigned long long) total, (unsigned long long) over, (unsigned long long) over80, xruns,
                 (unsigned long long) stalls, summary.p50Percent, summary.p99Percent, summary.maxPercent,
                 stats.p50Ms * 1000.0, stats.p99Ms * 1000.0, spinCount,
                 total > 0 ? (double) sleeps / (double) total : 0.0, cores);
    std::fflush (stdout);
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    // Its JACK server and clients live in a /dev/shm of the bench's own,
    // clear of other servers' files, as the tests' do.
    zq::test::PrivateSharedMemoryFolder::enter();
    Options options;
    if (! parseOptions (argc, argv, options))
    {
        printUsage();
        return 2;
    }

    zq::test::TestHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    SilentLogger silence;
    juce::AudioPluginFormatManager formats;

    ChainPlugin plugin;
    juce::String error;
    if (! resolveChainPlugin (options.plugin, plugin, error))
    {
        std::fprintf (stderr, "%s\n", error.toRawUTF8());
        return 1;
    }

    std::printf ("Paced rack run on a private jackd: %d logical processors, load average before: %s\n",
                 juce::SystemStats::getNumCpus(), loadAverage().c_str());
    std::fflush (stdout); // the private server is forked: nothing may be left to print twice

    for (const int blockSize : options.blockSizes)
        if (! runAtBlockSize (options, plugin, blockSize, formats))
            return 1;

    std::printf ("\nload average after: %s\n", loadAverage().c_str());
    return 0;
}
