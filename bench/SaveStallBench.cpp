// How long the audio callback waits for the rack's lock while the session is
// saved and a snapshot is updated, with a heavy plug-in bypassed in a slot
// and a parameter change waiting in it, so that every save first hands the
// plug-in its change with one silent block, a change waiting in a plug-in
// that plays as well, and a playing plug-in whose state is megabytes large
// (as a convolution reverb's with its impulse or a sample player's), whose
// state every save and update reads and encodes. The kit's heavy plug-in
// keeps its cascade running in bypass, as plug-ins with a soft bypass do, so
// that block costs what a block of its processing costs.
//
//   zq_savestallbench [options]
//     --block 128            block size in samples (48 kHz)
//     --stages 1024          biquad stages of the heavy plug-in
//     --state-mb 4           megabytes of state of the large-state plug-in
//     --saves 100            saves, each after a change of the plug-ins' gains
//     --updates 100          snapshot updates after the saves, each after a
//                            change of the gains too
//     --pause 20             milliseconds of message loop between two of them
//     --server-realtime 0    1: the private server runs with real-time
//                            scheduling, so its periods come evenly also on a
//                            busy machine
//
// A private jackd (dummy backend) calls the rack through the framework's
// JACK device and the program's rack player, as the program plays. Each
// callback first takes the rack's lock, as the player does, and the time it
// waits for it is the figure; the whole callback's time is printed beside
// it. The message thread changes the gains and saves the session through the
// session manager, again and again, and then updates a snapshot as often.
// Beforehand the rack plays as long with neither: what the measurement shows
// then is the machine's own scheduling noise, the floor of the figure.

#include "BenchSupport.h"

#include "engine/RackPlayer.h"
#include "engine/SessionManager.h"
#include "engine/SnapshotManager.h"
#include "harness/PrivateSharedMemoryFolder.h"
#include "harness/JackServer.h"
#include "harness/JuceJackDevice.h"
#include "harness/TestHome.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

namespace
{
using namespace zq::bench;
using Clock = std::chrono::steady_clock;

struct Options
{
    int blockSize = 128;
    int stages = 1024;
    double stateMegabytes = 4.0;
    int saves = 100;
    int updates = 100;
    int pauseMs = 20;
    bool realtimeServer = false;
};

void printUsage()
{
    std::printf ("usage: zq_savestallbench [--block 128] [--stages 1024] [--state-mb 4] [--saves 100] [--updates 100] "
                 "[--pause 20] [--server-realtime 0]\n");
}

bool parseOptions (int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const auto next = [&] { return i + 1 < argc ? juce::String (argv[++i]).getIntValue() : 0; };
        if (arg == "--block")
            options.blockSize = next();
        else if (arg == "--stages")
            options.stages = next();
        else if (arg == "--state-mb")
            options.stateMegabytes = i + 1 < argc ? juce::String (argv[++i]).getDoubleValue() : -1.0;
        else if (arg == "--saves")
            options.saves = next();
        else if (arg == "--updates")
            options.updates = next();
        else if (arg == "--pause")
            options.pauseMs = next();
        else if (arg == "--server-realtime")
            options.realtimeServer = next() != 0;
        else
            return false;
    }
    return options.blockSize >= 16 && options.blockSize <= 4096 && options.stages >= 0 && options.saves >= 0
           && options.updates >= 0 && options.saves + options.updates > 0 && options.stateMegabytes >= 0.0
           && options.stateMegabytes <= 512.0 && options.pauseMs >= 0;
}

double millisecondsBetween (Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli> (to - from).count();
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& processor, const juce::String& name)
{
    for (auto* parameter : processor.getParameters())
        if (parameter->getName (64) == name)
            return parameter;
    return nullptr;
}

// What one silent block of the bypassed heavy plug-in costs by itself: the
// wait the callback had when the rack's lock was held across it.
double medianSilentBlockMs (const juce::PluginDescription& heavy, const Options& options)
{
    auto plugin = makeSlotInstance (heavy, 2, options.blockSize);
    if (plugin == nullptr)
        return -1.0;
    if (auto* bypass = plugin->getBypassParameter())
        bypass->setValueNotifyingHost (1.0f);

    juce::AudioBuffer<float> block (juce::jmax (2, plugin->getTotalNumOutputChannels()), options.blockSize);
    juce::MidiBuffer noMidi;
    std::vector<double> times;
    for (int i = 0; i < 21; ++i)
    {
        block.clear();
        const auto start = Clock::now();
        plugin->processBlock (block, noMidi);
        times.push_back (millisecondsBetween (start, Clock::now()));
    }
    std::sort (times.begin(), times.end());
    return times[times.size() / 2];
}

// What the message thread does while a block is timed.
enum Phase
{
    quiet,
    saving,
    updating,
    numPhases
};

const char* const phaseNames[numPhases] = { "with no save", "while saving", "while updating a snapshot" };

// The device's callback as the program plays it, through the rack player,
// timed: how long each block waited for the rack's lock, and how long the
// whole callback took, apart for each phase. The room is made before the
// device starts: the audio thread allocates nothing.
class TimedPlayer final : public juce::AudioIODeviceCallback
{
public:
    static constexpr size_t maxBlocks = 1 << 20;

    explicit TimedPlayer (zq::RackEngine& rackEngine) : engine (rackEngine)
    {
        player.setProcessor (&engine);
        for (int p = 0; p < numPhases; ++p)
        {
            waits[p].reserve (maxBlocks);
            callbacks[p].reserve (maxBlocks);
        }
    }

    ~TimedPlayer() override { player.setProcessor (nullptr); }

    void setPhase (Phase now) noexcept { phase.store (now); }
    void setRecording (bool shouldRecord) noexcept { recording.store (shouldRecord); }

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override
    {
        const auto asked = Clock::now();
        // The rack's lock is re-entrant: the player takes it again at once.
        const juce::ScopedLock lock (engine.getCallbackLock());
        const auto got = Clock::now();
        player.audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, context);
        const auto done = Clock::now();

        if (! recording.load())
            return;
        const int now = phase.load();
        if (waits[now].size() < waits[now].capacity())
        {
            waits[now].push_back (millisecondsBetween (asked, got));
            callbacks[now].push_back (millisecondsBetween (asked, done));
        }
    }

    void audioDeviceAboutToStart (juce::AudioIODevice* device) override { player.audioDeviceAboutToStart (device); }
    void audioDeviceStopped() override { player.audioDeviceStopped(); }

    // Read once the device is stopped.
    std::vector<double> waits[numPhases], callbacks[numPhases];

private:
    zq::RackEngine& engine;
    zq::RackPlayer player;
    std::atomic<int> phase { quiet };
    std::atomic<bool> recording { false };
};

void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

double percentile (std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    return values[(size_t) std::min ((double) values.size() - 1, p * (double) (values.size() - 1))];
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

    // The heavy plug-in reads its stage count when it is made, the
    // large-state one the size of its state.
    setenv ("ZQ_TEST_HEAVY_STAGES", juce::String (options.stages).toRawUTF8(), 1);
    const auto stateBytes = (juce::int64) (options.stateMegabytes * 1024.0 * 1024.0);
    setenv ("ZQ_TEST_STATE_BYTES", juce::String (stateBytes).toRawUTF8(), 1);
    zq::test::TestHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    SilentLogger silence;
    juce::AudioPluginFormatManager formats;

    ChainPlugin heavy, gain, large;
    juce::String error;
    if (! resolveChainPlugin ("heavy", heavy, error) || ! resolveChainPlugin ("gain", gain, error)
        || ! resolveChainPlugin (zq::test::testPluginBundle (zq::test::largeStatePlugin).getFullPathName(), large, error))
    {
        std::fprintf (stderr, "%s\n", error.toRawUTF8());
        return 1;
    }

    constexpr int physical = 2;
    zq::test::JackServer server ((int) sampleRate, options.blockSize, physical, options.realtimeServer);
    juce::AudioDeviceManager devices;
    devices.setCurrentAudioDeviceType ("JACK", true);
    if (const auto openError = devices.initialise (physical, physical, nullptr, false); openError.isNotEmpty())
    {
        std::fprintf (stderr, "cannot open the JACK device: %s\n", openError.toRawUTF8());
        return 1;
    }
    auto* device = devices.getCurrentAudioDevice();
    if (device == nullptr || ! zq::test::JuceJackDevice::waitUntilItPassesItsChannels (devices, physical, physical))
    {
        std::fprintf (stderr, "the JACK device does not pass its channels\n");
        return 1;
    }
    const int blockSize = device->getCurrentBufferSizeSamples();
    const double rate = device->getCurrentSampleRate();

    // One stereo channel: the heavy plug-in bypassed in slot 1, the
    // large-state plug-in playing in slot 3, the gain plug-in playing in the
    // other three.
    auto engine = std::make_unique<zq::RackEngine> (formats);
    engine->numPhysicalInputs = physical;
    engine->numPhysicalOutputs = physical;
    engine->prepareToPlay (rate, blockSize);
    engine->addChannel (2);
    auto& channel = *engine->channels.front();
    for (int s = 0; s < zq::ChannelGraph::numSlots; ++s)
    {
        const auto& plugin = s == 0 ? heavy : s == 2 ? large : gain;
        if (! channel.insertPluginInstance (s, makeSlotInstance (*plugin.description, 2, blockSize),
                                            *plugin.description))
        {
            std::fprintf (stderr, "cannot fill slot %d\n", s + 1);
            return 1;
        }
    }
    auto* heavyPlugin = channel.getSlotNode (0)->getProcessor();
    auto* heavyGain = parameterNamed (*heavyPlugin, "Gain");
    auto* playingGain = parameterNamed (*channel.getSlotNode (1)->getProcessor(), "Gain");
    auto* largeGain = parameterNamed (*channel.getSlotNode (2)->getProcessor(), "Gain");
    if (heavyGain == nullptr || playingGain == nullptr || largeGain == nullptr)
    {
        std::fprintf (stderr, "the heavy, the large-state or the gain plug-in has no Gain parameter\n");
        return 1;
    }
    channel.slots[0].bypassed = true;
    channel.applySlotBypass (0);

    zq::SnapshotManager snapshots (*engine);
    zq::SessionManager::Services services;
    services.rackEngine = engine.get();
    services.snapshotManager = &snapshots;
    zq::SessionManager sessions (services, nullptr);
    if (! sessions.saveSessionAs ("Stall", juce::File (home.path()).getChildFile ("sessions")))
    {
        std::fprintf (stderr, "the session could not be created\n");
        return 1;
    }
    snapshots.captureSnapshot ("Stall");

    Options measured = options;
    measured.blockSize = blockSize;
    const double periodMs = 1000.0 * blockSize / rate;
    const double silentMs = medianSilentBlockMs (*heavy.description, measured);
    std::printf ("Saves and snapshot updates with the kit's heavy plug-in bypassed (%d stages) and a change waiting in "
                 "it, and a playing plug-in with %.2f MB of state, on a private jackd (%s scheduling): block %d samples "
                 "at %g Hz (period %.3f ms, a quarter %.3f ms)\n",
                 options.stages, (double) stateBytes / (1024.0 * 1024.0), options.realtimeServer ? "real-time" : "normal",
                 blockSize, rate, periodMs, periodMs / 4.0);
    std::printf ("load average before: %s\n", loadAverage().c_str());
    std::printf ("one silent block of the bypassed heavy plug-in: %.3f ms (median of 21)\n", silentMs);
    std::fflush (stdout);

    TimedPlayer timed (*engine);
    devices.addAudioCallback (&timed);
    // The first blocks after a start come late on a loaded machine.
    pumpMessages (2000);
    const auto xrunsBefore = device->getXRunCount();
    timed.setRecording (true);
    pumpMessages ((options.saves + options.updates) * options.pauseMs);

    auto changeGains = [&, random = juce::Random (7)]() mutable
    {
        heavyGain->setValueNotifyingHost (0.2f + 0.1f * random.nextFloat());
        playingGain->setValueNotifyingHost (0.4f + 0.1f * random.nextFloat());
        largeGain->setValueNotifyingHost (0.4f + 0.1f * random.nextFloat());
    };

    timed.setPhase (saving);
    int written = 0;
    double longestSaveMs = 0.0;
    for (int i = 0; i < options.saves; ++i)
    {
        changeGains();
        const auto start = Clock::now();
        written += sessions.saveSession() ? 1 : 0;
        longestSaveMs = std::max (longestSaveMs, millisecondsBetween (start, Clock::now()));
        pumpMessages (options.pauseMs);
    }

    timed.setPhase (updating);
    double longestUpdateMs = 0.0;
    for (int i = 0; i < options.updates; ++i)
    {
        changeGains();
        const auto start = Clock::now();
        snapshots.updateSnapshot (0);
        longestUpdateMs = std::max (longestUpdateMs, millisecondsBetween (start, Clock::now()));
        pumpMessages (options.pauseMs);
    }
    timed.setRecording (false);
    const auto xruns = device->getXRunCount() - xrunsBefore;
    devices.removeAudioCallback (&timed);
    devices.closeAudioDevice();

    std::printf ("saves written: %d of %d, longest save %.3f ms; snapshot updates: %d, longest %.3f ms; "
                 "server xruns during the run: %d\n",
                 written, options.saves, longestSaveMs, options.updates, longestUpdateMs, xruns);
    const auto printTimes = [&] (const char* what, const char* when, const std::vector<double>& times)
    {
        const auto over = std::count_if (times.begin(), times.end(), [&] (double ms) { return ms > periodMs / 4.0; });
        std::printf ("%s %s (%zu blocks): longest %.3f ms, 99.9th percentile %.3f ms, median %.4f ms; "
                     "over a quarter period: %lld\n",
                     what, when, times.size(), percentile (times, 1.0), percentile (times, 0.999),
                     percentile (times, 0.5), (long long) over);
    };
    for (int p = 0; p < numPhases; ++p)
        printTimes ("wait for the rack's lock", phaseNames[p], timed.waits[p]);
    for (int p = 0; p < numPhases; ++p)
        printTimes ("whole callback", phaseNames[p], timed.callbacks[p]);
    std::printf ("load average after: %s\n", loadAverage().c_str());
    return 0;
}
