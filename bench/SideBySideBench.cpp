// The rack's block road side by side with what a straightforward JUCE host
// would do, in one run: the same chain of N channels x 5 plug-ins through
//   inline: the rack engine with every channel on the audio thread,
//   pool:   the rack engine with its worker pool (the audio thread helping),
//   graph:  one serial juce::AudioProcessorGraph (input node -> 5 plug-in
//           nodes in series per channel -> output node), driven as the
//           framework's processor player drives it (callback lock held, the
//           player's play head, which gives the plug-ins no tempo).
// The variants take turns (inline, pool, graph, inline, ...) so that whatever
// else the machine does falls on all of them alike; each has its own set of
// plug-in instances, made and prepared the same way.
//
//   zq_sidebysidebench [options]
//     --channels 8,32,64      rack channel counts
//     --block 32,64,128,256   block sizes in samples (48 kHz)
//     --width 1,2             mono and/or stereo channels
//     --plugin none,gain,heavy|<bundle.vst3>
//                             the plug-in in every slot: "none" (empty slots;
//                             the graph then only copies), "gain" (the kit's
//                             light plug-in), "heavy" (the kit's biquad
//                             cascade) or the path of any VST3 bundle
//     --blocks 3000           measured blocks per variant and case
//     --long                  five times as many measured blocks
//     --warmup 300            blocks per variant before measuring
//     --turn 1                blocks a variant runs before the next one's turn
//     --stages 16             biquad stages of the heavy plug-in
//     --variants inline,pool,graph
//     --unlimited-claims      lift the first two workers' one-task claim limit,
//                             as the diagnostics page can
//     --spin 2000             the workers' spin count before they sleep (0: they
//                             sleep at once, also between blocks), as the
//                             diagnostics page can set it
//     --graph-tempo           give the graph the rack's tempo play head (4/4,
//                             playing, 120 bpm) instead of the player's, so
//                             that both hand the plug-ins the same position
//
// The calling thread plays the audio thread: pinned to the engine's audio core
// at time-critical priority where the system allows it, denormals flushed.
// Times are wall-clock times of one processBlock call.

#include "BenchSupport.h"

#include "engine/CpuTopology.h"
#include "engine/TempoPlayHead.h"
#include "harness/TestHome.h"
#include "platform/ThreadControl.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{
using namespace zq::bench;
using Clock = std::chrono::steady_clock;

struct Options
{
    std::vector<int> channels { 8, 32, 64 };
    std::vector<int> blockSizes { 32, 64, 128, 256 };
    std::vector<int> widths { 1, 2 };
    juce::StringArray plugins { "none", "gain", "heavy" };
    int blocks = 3000;
    int warmup = 300;
    int turn = 1;
    juce::StringArray variants { "inline", "pool", "graph" };
    bool unlimitedClaims = false;
    int spinCount = -1; // the pool's own unless chosen
    bool graphTempo = false;
};

void printUsage()
{
    std::printf ("usage: zq_sidebysidebench [--channels 8,32,64] [--block 32,64,128,256] [--width 1,2]\n"
                 "                          [--plugin none,gain,heavy|<bundle.vst3>] [--blocks 3000] [--long]\n"
                 "                          [--warmup 300] [--turn 1] [--stages 16]\n"
                 "                          [--variants inline,pool,graph] [--unlimited-claims] [--graph-tempo]\n"
                 "                          [--spin 2000]\n");
}

bool parseOptions (int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const bool hasValue = i + 1 < argc;
        const juce::String value = hasValue ? juce::String (argv[i + 1]) : juce::String();

        if (arg == "--long")
        {
            options.blocks *= 5;
            continue;
        }
        if (arg == "--unlimited-claims")
        {
            options.unlimitedClaims = true;
            continue;
        }
        if (arg == "--graph-tempo")
        {
            options.graphTempo = true;
            continue;
        }
        if (! hasValue)
            return false;
        ++i;

        if (arg == "--channels")
            options.channels = parseIntList (value);
        else if (arg == "--block")
            options.blockSizes = parseIntList (value);
        else if (arg == "--width")
            options.widths = parseIntList (value);
        else if (arg == "--plugin")
            options.plugins = juce::StringArray::fromTokens (value, ",", "");
        else if (arg == "--blocks")
            options.blocks = juce::jmax (10, value.getIntValue());
        else if (arg == "--warmup")
            options.warmup = juce::jmax (0, value.getIntValue());
        else if (arg == "--turn")
            options.turn = juce::jmax (1, value.getIntValue());
        else if (arg == "--variants")
            options.variants = juce::StringArray::fromTokens (value, ",", "");
        else if (arg == "--spin")
            options.spinCount = juce::jmax (0, value.getIntValue());
        else if (arg == "--stages")
            setenv ("ZQ_TEST_HEAVY_STAGES", value.toRawUTF8(), 1);
        else
            return false;
    }

    for (auto w : options.widths)
        if (w != 1 && w != 2)
            return false;
    return ! options.channels.empty() && ! options.blockSizes.empty() && ! options.widths.empty()
           && ! options.plugins.isEmpty();
}

//==============================================================================
class Variant
{
public:
    virtual ~Variant() = default;
    virtual const char* name() const = 0;
    virtual int threads() const = 0;
    virtual void prepare (int blockSize) = 0;
    virtual void process (juce::AudioBuffer<float>& device, juce::MidiBuffer& midi) = 0;

    std::vector<double> micros;
};

class RackVariant final : public Variant
{
public:
    RackVariant (std::unique_ptr<zq::RackEngine> e, const char* n) : engine (std::move (e)), label (n) {}

    const char* name() const override { return label; }

    int threads() const override
    {
        return 1 + (engine->workerPool != nullptr ? engine->workerPool->getNumWorkers() : 0);
    }

    void prepare (int blockSize) override { engine->prepareToPlay (sampleRate, blockSize); }

    void process (juce::AudioBuffer<float>& device, juce::MidiBuffer& midi) override
    {
        // The rack player holds the engine lock around every block.
        const juce::ScopedLock sl (engine->getCallbackLock());
        engine->processBlock (device, midi);
    }

    std::unique_ptr<zq::RackEngine> engine;
    const char* label;
};

// What the framework's processor player hands a processor that has no play
// head of its own: the position in samples and seconds.
class PlayerPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (samples);
        info.setTimeInSeconds ((double) samples / sampleRate);
        return info;
    }

    juce::int64 samples = 0;
};

// One framework graph for the whole rack, rendered serially by the framework
// as a processor player would drive it.
class GraphVariant final : public Variant
{
public:
    explicit GraphVariant (bool withTempo)
    {
        if (withTempo)
            graph.setPlayHead (&tempoPlayHead);
        else
            graph.setPlayHead (&playHead);
    }

    const char* name() const override { return "graph"; }
    int threads() const override { return 1; }

    bool build (int channels, int width, const ChainPlugin& plugin, int blockSize)
    {
        using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
        const int total = channels * width;

        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::discreteChannels (total));
        layout.outputBuses.add (juce::AudioChannelSet::discreteChannels (total));
        if (! graph.setBusesLayout (layout))
            graph.setPlayConfigDetails (total, total, sampleRate, blockSize);

        const auto input = graph.addNode (std::make_unique<IO> (IO::audioInputNode))->nodeID;
        const auto output = graph.addNode (std::make_unique<IO> (IO::audioOutputNode))->nodeID;

        auto instances = makeChainInstances (plugin, channels * zq::ChannelGraph::numSlots, width, blockSize);
        if (! plugin.isEmpty() && instances.empty())
            return false;
        size_t next = 0;

        for (int c = 0; c < channels; ++c)
        {
            auto previous = input;
            int previousFirst = c * width;

            if (! plugin.isEmpty())
            {
                for (int s = 0; s < zq::ChannelGraph::numSlots; ++s)
                {
                    auto instance = std::move (instances[next++]);
                    const int pluginInputs = instance->getMainBusNumInputChannels();
                    const auto node = graph.addNode (std::move (instance))->nodeID;

                    // A plug-in that kept two inputs on a mono channel hears
                    // the channel on both, as the rack feeds it.
                    for (int j = 0; j < juce::jmax (width, pluginInputs); ++j)
                        graph.addConnection ({ { previous, previousFirst + juce::jmin (j, width - 1) }, { node, j } });
                    previous = node;
                    previousFirst = 0;
                }
            }

            for (int j = 0; j < width; ++j)
                graph.addConnection ({ { previous, previousFirst + j }, { output, c * width + j } });
        }
        return true;
    }

    void prepare (int blockSize) override
    {
        graph.setRateAndBufferSizeDetails (sampleRate, blockSize);
        graph.prepareToPlay (sampleRate, blockSize);
    }

    void process (juce::AudioBuffer<float>& device, juce::MidiBuffer& midi) override
    {
        const juce::ScopedLock sl (graph.getCallbackLock());
        graph.processBlock (device, midi);
        playHead.samples += device.getNumSamples();
    }

    PlayerPlayHead playHead;
    zq::TempoPlayHead tempoPlayHead;
    juce::AudioProcessorGraph graph;
};

//==============================================================================
struct Figures
{
    double median = 0.0, p99 = 0.0, load = 0.0;
};

Figures figuresOf (std::vector<double> values, int blockSize)
{
    Figures f;
    if (values.empty())
        return f;
    std::sort (values.begin(), values.end());
    f.median = values[values.size() / 2];
    f.p99 = values[juce::jmin (values.size() - 1, (size_t) ((double) values.size() * 0.99))];
    f.load = f.median / (blockSize / sampleRate * 1.0e6);
    return f;
}

struct CaseResult
{
    int channels = 0, width = 0, blockSize = 0;
    juce::String plugin;
    Figures inlineRack, poolRack, graph;
    int poolThreads = 1;
};

// A fixed noise recording, read in turn by every variant so that all get the
// same input.
class NoiseSource
{
public:
    NoiseSource (int channels, int length) : noise (channels, length)
    {
        juce::Random random (42);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < length; ++i)
                noise.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
    }

    void fill (juce::AudioBuffer<float>& device, int blockIndex)
    {
        const int n = device.getNumSamples();
        const int start = (blockIndex * n) % (noise.getNumSamples() - n);
        for (int ch = 0; ch < device.getNumChannels(); ++ch)
            device.copyFrom (ch, 0, noise, ch, start, n);
    }

private:
    juce::AudioBuffer<float> noise;
};

void runInterleaved (std::vector<Variant*>& variants, int channels, int blockSize, const Options& options)
{
    juce::AudioBuffer<float> device (channels, blockSize);
    juce::MidiBuffer midi;
    NoiseSource source (channels, 8192);

    for (auto* v : variants)
    {
        v->micros.clear();
        v->micros.reserve ((size_t) options.blocks);
    }

    const int perVariant = options.warmup + options.blocks;
    for (int done = 0; done < perVariant; done += options.turn)
    {
        for (auto* v : variants)
        {
            for (int k = 0; k < options.turn && done + k < perVariant; ++k)
            {
                source.fill (device, done + k);
                midi.clear();
                const auto start = Clock::now();
                v->process (device, midi);
                const auto end = Clock::now();
                if (done + k >= options.warmup)
                    v->micros.push_back (std::chrono::duration<double, std::micro> (end - start).count());
            }
        }
    }
}

bool wasRun (const Figures& f)
{
    return f.median > 0.0;
}

// The ratio of two medians, or "-" when one of them was not measured.
std::string ratioText (const Figures& a, const Figures& b)
{
    if (! wasRun (a) || ! wasRun (b))
        return "-";
    char text[32];
    std::snprintf (text, sizeof (text), "%.3f", a.median / b.median);
    return text;
}

void printRow (const CaseResult& r)
{
    auto cell = [] (const Figures& f) {
        std::printf (" %9.1f %9.1f %6.1f%%", f.median, f.p99, f.load * 100.0);
    };
    std::printf ("%4d %-8s %5s %5d |", r.channels, r.plugin.toRawUTF8(), r.width == 1 ? "mono" : "st", r.blockSize);
    cell (r.inlineRack);
    std::printf (" |");
    cell (r.poolRack);
    std::printf (" |");
    cell (r.graph);
    std::printf (" | %6s %6s\n", ratioText (r.inlineRack, r.graph).c_str(), ratioText (r.poolRack, r.graph).c_str());
    std::fflush (stdout);
}

void printMachineLines (const CaseResult& r)
{
    const std::pair<const char*, const Figures*> variants[] = { { "inline", &r.inlineRack }, { "pool", &r.poolRack }, { "graph", &r.graph } };
    for (const auto& [name, f] : variants)
        if (wasRun (*f))
            std::printf ("rack N=%d plugin=%s block=%d width=%d variant=%s threads=%d us_per_block_median=%.2f "
                         "us_per_block_p99=%.2f load_median=%.4f\n",
                         r.channels, r.plugin.toRawUTF8(), r.blockSize, r.width, name,
                         std::string (name) == "pool" ? r.poolThreads : 1, f->median, f->p99, f->load);
}

juce::String caseName (const CaseResult& r)
{
    return juce::String (r.channels) + " x " + r.plugin + (r.width == 1 ? " mono" : " stereo") + " @"
           + juce::String (r.blockSize);
}

void printGoals (const std::vector<CaseResult>& results)
{
    // With empty slots the graph only copies, while the rack still meters
    // and mutes every channel: those cases are no comparison of chains.
    double worstInline = 0.0, worstPoolHeavy = 0.0;
    juce::String worstInlineCase, worstPoolCase;
    int inlineCases = 0, inlineMet = 0, poolCases = 0, poolMet = 0;
    for (const auto& r : results)
    {
        if (r.plugin != "none" && wasRun (r.inlineRack) && wasRun (r.graph))
        {
            const double ratio = r.inlineRack.median / r.graph.median;
            ++inlineCases;
            inlineMet += ratio <= 1.0 ? 1 : 0;
            if (ratio > worstInline)
            {
                worstInline = ratio;
                worstInlineCase = caseName (r);
            }
        }
        if (r.plugin == "heavy" && r.channels >= 32 && wasRun (r.poolRack) && wasRun (r.graph))
        {
            const double ratio = r.poolRack.median / r.graph.median;
            ++poolCases;
            poolMet += ratio <= 0.25 ? 1 : 0;
            if (ratio > worstPoolHeavy)
            {
                worstPoolHeavy = ratio;
                worstPoolCase = caseName (r);
            }
        }
    }

    std::printf ("\nGoals (ratios of medians from this run):\n");
    if (inlineCases > 0)
        std::printf ("  inline / graph <= 1.0, plug-in chains:       %d of %d cases, worst %.3f (%s)\n", inlineMet,
                     inlineCases, worstInline, worstInlineCase.toRawUTF8());
    if (poolCases > 0)
        std::printf ("  pool / graph <= 0.25, heavy, 32+ channels:   %d of %d cases, worst %.3f (%s)\n", poolMet,
                     poolCases, worstPoolHeavy, worstPoolCase.toRawUTF8());

    const double deadline = 32.0 / sampleRate * 1.0e6;
    for (const auto& r : results)
        if (r.plugin == "none" && r.blockSize == 32 && wasRun (r.inlineRack))
            std::printf ("  a channel of 5 empty slots at 32 samples, %2d %s: inline %.3f%%, pool %.3f%% of the deadline\n",
                         r.channels, r.width == 1 ? "mono  " : "stereo",
                         r.inlineRack.median / r.channels / deadline * 100.0,
                         r.poolRack.median / r.channels / deadline * 100.0);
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

    std::vector<ChainPlugin> plugins;
    for (const auto& choice : options.plugins)
    {
        ChainPlugin plugin;
        juce::String error;
        if (! resolveChainPlugin (choice.trim(), plugin, error))
        {
            std::fprintf (stderr, "%s\n", error.toRawUTF8());
            return 1;
        }
        plugins.push_back (std::move (plugin));
    }

    const auto cores = zq::CpuTopology::chooseCores (zq::CpuTopology::getOrderedCores(), juce::SystemStats::getNumCpus());
    auto& control = zq::platform::ThreadControl::get();
    const bool pinned = control.pinCurrentThreadToCore (cores.audioCore).ok;
    const bool realtime = control.setCurrentThreadTimeCritical().ok;
    juce::FloatVectorOperations::disableDenormalisedNumberSupport();

    std::printf ("Rack side by side: %d logical processors (%u hardware threads), audio thread on core %d "
                 "(pinned %d, time-critical %d), %d worker cores\n",
                 juce::SystemStats::getNumCpus(), std::thread::hardware_concurrency(), cores.audioCore,
                 pinned ? 1 : 0, realtime ? 1 : 0, (int) cores.workerCores.size());
    std::printf ("%d measured blocks per variant and case after %d warm-up blocks, turns of %d block(s), %g Hz, "
                 "5 slots per channel; heavy plug-in stages: %s\n",
                 options.blocks, options.warmup, options.turn, sampleRate,
                 std::getenv ("ZQ_TEST_HEAVY_STAGES") != nullptr ? std::getenv ("ZQ_TEST_HEAVY_STAGES") : "16 (default)");
    std::printf ("load average before: %s\n\n", loadAverage().c_str());
    std::printf ("times in us per block (median, 99th percentile), load = median / block duration\n");
    std::printf ("%4s %-8s %5s %5s | %9s %9s %7s | %9s %9s %7s | %9s %9s %7s | %6s %6s\n", "N", "plugin", "width",
                 "block", "inline", "p99", "load", "pool", "p99", "load", "graph", "p99", "load", "a/c", "b/c");

    std::vector<CaseResult> results;

    for (const auto& plugin : plugins)
    for (const int width : options.widths)
    for (const int channels : options.channels)
    {
        const int firstBlock = options.blockSizes.front();
        auto inlineEngine = makeRack (formats, zq::RackEngine::Dispatch::audioThreadOnly, channels, width, plugin, firstBlock);
        auto poolEngine = makeRack (formats, zq::RackEngine::Dispatch::workerPool, channels, width, plugin, firstBlock);
        auto graph = std::make_unique<GraphVariant> (options.graphTempo);
        if (inlineEngine == nullptr || poolEngine == nullptr || ! graph->build (channels, width, plugin, firstBlock))
        {
            std::fprintf (stderr, "cannot build the chains for %d x %s\n", channels, plugin.label.toRawUTF8());
            return 1;
        }

        if (options.unlimitedClaims && poolEngine->workerPool != nullptr)
            for (int w = 0; w < poolEngine->workerPool->getNumWorkers(); ++w)
                poolEngine->workerPool->setMaxTasksPerClaim (w, zq::WorkerPool::unlimitedTasksPerClaim);

        if (options.spinCount >= 0 && poolEngine->workerPool != nullptr)
            poolEngine->workerPool->setSpinCount (options.spinCount);

        RackVariant inlineRack (std::move (inlineEngine), "inline");
        RackVariant poolRack (std::move (poolEngine), "pool");
        std::vector<Variant*> variants;
        for (auto* v : std::initializer_list<Variant*> { &inlineRack, &poolRack, graph.get() })
            if (options.variants.contains (v->name()))
                variants.push_back (v);

        for (const int blockSize : options.blockSizes)
        {
            for (auto* v : variants)
                v->prepare (blockSize);

            runInterleaved (variants, channels * width, blockSize, options);

            CaseResult r;
            r.channels = channels;
            r.width = width;
            r.blockSize = blockSize;
            r.plugin = plugin.label;
            r.inlineRack = figuresOf (inlineRack.micros, blockSize);
            r.poolRack = figuresOf (poolRack.micros, blockSize);
            r.graph = figuresOf (graph->micros, blockSize);
            r.poolThreads = poolRack.threads();
            printRow (r);
            results.push_back (r);
        }
    }

    std::printf ("\n");
    for (const auto& r : results)
        printMachineLines (r);

    printGoals (results);
    std::printf ("\nload average after: %s\n", loadAverage().c_str());
    return 0;
}
