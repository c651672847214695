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
//     --dispatch pool         pool (worker pool) or inline (audio thread only)
//     --spin 2000             the workers' spin count before they sleep (0: they
//                             sleep at once); the pool's own unless chosen
//
// Beside the engine's figures it prints how often the workers went to sleep
// per block and the CPU time the whole process used (in cores, over the run),
// which shows whether idle workers give their cores back between blocks.
// The private server runs without real-time scheduling (as the tests run it),
// so its own period jitter is part of what is measured.

#include "BenchSupport.h"

#include "engine/AudioThreadAffinitySetter.h"
#include "engine/RackPlayer.h"
#include "harness/JackServer.h"
#include "harness/TestHome.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>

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
    bool pool = true;
    int spinCount = -1; // the pool's own unless chosen
};

void printUsage()
{
    std::printf ("usage: zq_pacedrunbench [--block 64,32] [--seconds 20] [--channels 32] [--width 1]\n"
                 "                        [--plugin heavy|gain|none|<bundle.vst3>] [--stages 16]\n"
                 "                        [--dispatch pool|inline] [--spin 2000]\n");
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
        else if (arg == "--dispatch" && (value == "pool" || value == "inline"))
            options.pool = value == "pool";
        else if (arg == "--spin")
            options.spinCount = juce::jmax (0, value.getIntValue());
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

uint64_t totalWorkerSleeps (const zq::RackEngine& engine)
{
    uint64_t sum = 0;
    if (engine.workerPool != nullptr)
        for (int w = 0; w < engine.workerPool->getNumWorkers(); ++w)
            sum += engine.workerPool->getWorkerSleeps (w);
    return sum;
}

void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// One run at one block size; false when the device or the rack could not be
// set up.
bool runAtBlockSize (const Options& options, const ChainPlugin& plugin, int blockSize,
                     juce::AudioPluginFormatManager& formats)
{
    const int physical = options.channels * options.width;
    zq::test::JackServer server ((int) sampleRate, blockSize, physical);

    juce::AudioDeviceManager devices;
    devices.setCurrentAudioDeviceType ("JACK", true);
    if (const auto error = devices.initialise (physical, physical, nullptr, false); error.isNotEmpty())
    {
        std::fprintf (stderr, "cannot open the JACK device: %s\n", error.toRawUTF8());
        return false;
    }

    auto* device = devices.getCurrentAudioDevice();
    if (device == nullptr)
    {
        std::fprintf (stderr, "no JACK device\n");
        return false;
    }

    zq::RackEngine engine (formats, options.pool ? zq::RackEngine::Dispatch::workerPool
                                                 : zq::RackEngine::Dispatch::audioThreadOnly);
    engine.numPhysicalInputs = device->getActiveInputChannels().countNumberOfSetBits();
    engine.numPhysicalOutputs = device->getActiveOutputChannels().countNumberOfSetBits();
    engine.prepareToPlay (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());

    for (int c = 0; c < options.channels; ++c)
    {
        engine.addChannel (options.width);
        if (plugin.isEmpty())
            continue;
        for (int s = 0; s < zq::ChannelGraph::numSlots; ++s)
        {
            auto instance = makeSlotInstance (*plugin.description, options.width, device->getCurrentBufferSizeSamples());
            if (instance == nullptr || ! engine.channels.back()->insertPluginInstance (s, std::move (instance), *plugin.description))
                return false;
        }
    }

    if (options.spinCount >= 0 && engine.workerPool != nullptr)
        engine.workerPool->setSpinCount (options.spinCount);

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

    const auto xruns = device->getXRunCount() - xrunsBefore;
    const auto stalls = (engine.workerPool != nullptr ? engine.workerPool->getStallCount() : 0) - stallsBefore;
    const auto summary = engine.getLoadHistogramSummary();
    const auto stats = engine.getTimingStats();
    const juce::uint64 total = engine.totalBlocks.load();
    const juce::uint64 over = engine.overDeadlineBlocks.load();
    const juce::uint64 over80 = engine.over80Blocks.load();
    const double rate = device->getCurrentSampleRate();

    devices.removeAudioCallback (&player);
    devices.removeAudioCallback (&affinitySetter);
    player.setProcessor (nullptr);
    devices.closeAudioDevice();

    const double deadlineUs = stats.budgetMs * 1000.0;
    std::printf ("\nblock %d samples (deadline %.0f us), %d %s channels x 5 %s, %s, %d s at %g Hz\n", blockSize,
                 deadlineUs, options.channels, options.width == 1 ? "mono" : "stereo", plugin.label.toRawUTF8(),
                 options.pool ? "worker pool" : "audio thread only", options.seconds, rate);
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
    std::printf ("  %d workers, spin count %d: worker sleeps per block %.2f; process CPU %.2f cores over the run\n",
                 workers, spinCount, total > 0 ? (double) sleeps / (double) total : 0.0, cores);
    std::printf ("paced block=%d N=%d width=%d plugin=%s dispatch=%s blocks=%llu over_deadline=%llu over80=%llu "
                 "xruns=%d stalls=%llu load_p50=%.0f load_p99=%.0f load_max=%.0f us_p50=%.1f us_p99=%.1f spin=%d "
                 "sleeps_per_block=%.2f cpu_cores=%.2f\n",
                 blockSize, options.channels, options.width, plugin.label.toRawUTF8(), options.pool ? "pool" : "inline",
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
