// A long run of the whole engine under the work of a show, to find what
// grows or degrades with time. A private jackd (dummy backend) calls the
// audio engine as the program opens it; the rack holds 64 channels of five
// kit plug-ins each, and while it plays:
//   - every 5 s a snapshot is recalled (three snapshots, in turn),
//   - every 10 s a plug-in editor is opened and, 5 s later, closed again
//     (on a private X server),
//   - every 20 s a channel is added with a plug-in and removed again,
//   - every 30 s the session is saved.
// Once a minute, and at the end, it prints the blocks over their deadline,
// the worker pool's stalls, the server's xruns, the resident memory, the
// open files and the threads; the end compares them with the start.
//
//   zq_soakbench [options]
//     --minutes 10      length of the run
//     --channels 64     rack channels (mono), five slots each
//     --block 64        the server's block size (48 kHz)
//     --plugin gain     gain, heavy or the path of a VST3 bundle
//     --only recall,editor,channel,save
//                       only these kinds of work (all four unless given), to
//                       tell which one a growth comes with
//     --tick-ms 1000    the length of the run's "second": shorter ticks do
//                       the same work more often (for a heap profile), and
//                       --minutes then counts ticks / 60
//
// RSS is printed twice: as the process holds it, and after malloc_trim has
// handed the allocator's free pages back, so heap that is only free but
// still mapped is not taken for growth.
//
// The private server runs without real-time scheduling, as the tests run
// it, so its own jitter is part of what is measured.

#include "BenchSupport.h"

#include "engine/AudioEngine.h"
#include "harness/PrivateSharedMemoryFolder.h"
#include "harness/JackServer.h"
#include "harness/TestHome.h"
#include "platform/JackScanChild.h"
#include "platform/KnownFolders.h"
#include "platform/XEventQueueDrain.h"
#include "ui/rack/PluginWindowList.h"
#include "harness/XvfbServer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <fstream>
#include <malloc.h>

namespace
{
using namespace zq::bench;

// Never called: the framework only asks whether a factory is set, and with
// one it installs its X error handlers (without them the first X error, a
// BadAtom say, would end the process).
juce::JUCEApplicationBase* noApplication()
{
    return nullptr;
}

struct Options
{
    int minutes = 10;
    int channels = 64;
    int blockSize = 64;
    int tickMs = 1000;
    juce::String plugin = "gain";
    juce::StringArray work { "recall", "editor", "channel", "save" };
};

bool parseOptions (int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String arg (argv[i]);
        const juce::String value (argv[i + 1]);
        if (arg == "--minutes")
            options.minutes = juce::jmax (1, value.getIntValue());
        else if (arg == "--channels")
            options.channels = juce::jlimit (1, 256, value.getIntValue());
        else if (arg == "--block")
            options.blockSize = juce::jlimit (16, 4096, value.getIntValue());
        else if (arg == "--plugin")
            options.plugin = value;
        else if (arg == "--tick-ms")
            options.tickMs = juce::jlimit (10, 1000, value.getIntValue());
        else if (arg == "--only")
            options.work = juce::StringArray::fromTokens (value, ",", "");
        else
            return false;
    }
    return argc % 2 == 1;
}

// What the process holds, read from /proc.
struct ProcessFigures
{
    long residentKiB = 0;
    long trimmedResidentKiB = 0;
    int threads = 0;
    int openFiles = 0;
};

long readResidentKiB (int* threads)
{
    long resident = 0;
    std::ifstream status ("/proc/self/status");
    std::string key;
    while (status >> key)
    {
        if (key == "VmRSS:")
            status >> resident;
        else if (key == "Threads:" && threads != nullptr)
            status >> *threads;
    }
    return resident;
}

ProcessFigures readProcessFigures()
{
    ProcessFigures figures;
    figures.residentKiB = readResidentKiB (&figures.threads);
    malloc_trim (0);
    figures.trimmedResidentKiB = readResidentKiB (nullptr);
    juce::File fds ("/proc/self/fd");
    figures.openFiles = fds.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles);
    return figures;
}

struct RunFigures
{
    juce::uint64 blocks = 0, overDeadline = 0;
    juce::uint64 poolStalls = 0;
    int serverXruns = 0;
    ProcessFigures process;
};

RunFigures readRunFigures (zq::AudioEngine& engine)
{
    RunFigures figures;
    auto& rack = engine.rackEngine;
    figures.blocks = rack.blockTiming.totalBlocks.load();
    figures.overDeadline = rack.blockTiming.overDeadlineBlocks.load();
    figures.poolStalls = rack.workerPool != nullptr ? rack.workerPool->getStallCount() : 0;
    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
        figures.serverXruns = device->getXRunCount();
    figures.process = readProcessFigures();
    return figures;
}

void printFigures (const char* when, double minutes, const RunFigures& f)
{
    std::printf ("%-6s %6.1f min  blocks %10llu  over deadline %7llu  pool stalls %5llu  server xruns %5d  "
                 "RSS %8ld KiB (trimmed %8ld)  threads %4d  open files %4d\n",
                 when, minutes, (unsigned long long) f.blocks, (unsigned long long) f.overDeadline,
                 (unsigned long long) f.poolStalls, f.serverXruns, f.process.residentKiB, f.process.trimmedResidentKiB, f.process.threads,
                 f.process.openFiles);
    std::fflush (stdout);
}

void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Sets the first parameter of every plug-in in the rack.
void setFirstParameters (zq::RackEngine& rack, float value)
{
    for (auto& channel : rack.channels)
        for (int s = 0; s < zq::ChannelGraph::numSlots; ++s)
            if (auto node = channel->getSlotNode (s))
                if (! node->getProcessor()->getParameters().isEmpty())
                    node->getProcessor()->getParameters()[0]->setValueNotifyingHost (value);
}

bool buildRack (zq::RackEngine& rack, const ChainPlugin& plugin, int channels, int blockSize)
{
    for (int c = 0; c < channels; ++c)
    {
        const int index = rack.addChannel (1);
        for (int s = 0; s < zq::ChannelGraph::numSlots; ++s)
            if (! rack.channels[(size_t) index]->insertPluginInstance (s, makeSlotInstance (*plugin.description, 1, blockSize),
                                                                       *plugin.description))
                return false;
    }
    return true;
}

class Soak
{
public:
    Soak (zq::AudioEngine& e, const ChainPlugin& p, const Options& o) : engine (e), plugin (p), options (o) {}

    // One step of the show's work, by the second of the run it falls on.
    void act (int second)
    {
        if (second % 5 == 0 && does ("recall"))
            engine.snapshotManager.recallSnapshot ((second / 5) % engine.snapshotManager.getNumSnapshots());
        if (second % 10 == 0 && does ("editor"))
            openEditor (second);
        if (second % 10 == 5 && does ("editor") && ! windows.windows.isEmpty())
            windows.closeWindowsForNode (openNode);
        if (second % 20 == 0 && does ("channel"))
            addAndRemoveChannel();
        if (second % 30 == 0 && does ("save") && ! engine.sessionManager.saveSession())
            ++failedSaves;
    }

    void closeEditors() { windows.closeAll(); }

    int failedSaves = 0;
    int editorsOpened = 0;

private:
    bool does (const char* kind) const { return options.work.contains (kind); }

    void openEditor (int second)
    {
        auto& rack = engine.rackEngine;
        auto& channel = *rack.channels[(size_t) ((second / 10) % (int) rack.channels.size())];
        if (auto node = channel.getSlotNode ((second / 20) % zq::ChannelGraph::numSlots))
        {
            openNode = node->nodeID;
            windows.showWindowFor (node, false, channel.getSlotPluginName (0));
            ++editorsOpened;
        }
    }

    void addAndRemoveChannel()
    {
        auto& rack = engine.rackEngine;
        const int index = rack.addChannel (1);
        rack.channels[(size_t) index]->insertPluginInstance (0, makeSlotInstance (*plugin.description, 1, options.blockSize),
                                                             *plugin.description);
        pumpMessages (200);
        rack.removeChannel (index);
    }

    zq::AudioEngine& engine;
    const ChainPlugin& plugin;
    const Options& options;
    zq::PluginWindowList windows;
    juce::AudioProcessorGraph::NodeID openNode;
};

int run (const Options& options)
{
    zq::test::TestHome home;
    zq::test::XvfbServer display;
    // The run holds the machine-wide JACK lock (where it has no /dev/shm of
    // its own) for its whole length, which may be far longer than a test's
    // longest hold; the setting up and the end get that much again.
    zq::test::JackServer::holdTheLockFor (options.minutes * 60.0 * options.tickMs / 1000.0
                                          + zq::test::JackServer::lockHoldSeconds());
    zq::test::JackServer server ((int) sampleRate, options.blockSize, 32);
    juce::ScopedJuceInitialiser_GUI gui;
    zq::platform::XEventQueueDrain xEvents; // as the program runs one

    ChainPlugin plugin;
    juce::String error;
    if (! resolveChainPlugin (options.plugin, plugin, error) || plugin.isEmpty())
    {
        std::fprintf (stderr, "%s\n", error.isEmpty() ? "a plug-in is needed" : error.toRawUTF8());
        return 1;
    }

    juce::PropertiesFile::Options settingsOptions;
    settingsOptions.applicationName = "ZQCorvane";
    settingsOptions.folderName = zq::KnownFolders::applicationData().getFullPathName();
    settingsOptions.filenameSuffix = ".settings";
    juce::ApplicationProperties settings;
    settings.setStorageParameters (settingsOptions);

    SilentLogger quiet;
    zq::AudioEngine engine (&settings);
    pumpMessages (500);
    auto* device = engine.deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
    {
        std::fprintf (stderr, "no JACK device\n");
        return 1;
    }

    const auto sessions = juce::File (zq::test::TestHome::path()).getChildFile ("Sessions");
    sessions.createDirectory();
    if (! engine.sessionManager.createSession ("Soak", sessions))
    {
        std::fprintf (stderr, "cannot create the session\n");
        return 1;
    }
    if (! buildRack (engine.rackEngine, plugin, options.channels, options.blockSize))
    {
        std::fprintf (stderr, "cannot fill the rack\n");
        return 1;
    }
    for (float value : { 0.2f, 0.5f, 0.8f })
    {
        setFirstParameters (engine.rackEngine, value);
        engine.snapshotManager.captureSnapshot();
    }
    pumpMessages (2000);

    std::printf ("# soak: %d channels x 5 %s at %d samples, %.0f Hz, %s, %d minutes of %d ms ticks, work %s, load %s\n",
                 options.channels, plugin.label.toRawUTF8(), device->getCurrentBufferSizeSamples(),
                 device->getCurrentSampleRate(),
                 engine.rackEngine.workerPool != nullptr ? "worker pool" : "audio thread only", options.minutes,
                 options.tickMs,
                 options.work.joinIntoString (",").toRawUTF8(), loadAverage().c_str());

    Soak soak (engine, plugin, options);
    const auto start = readRunFigures (engine);
    printFigures ("start", 0.0, start);

    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    const int totalSeconds = options.minutes * 60;
    for (int second = 1; second <= totalSeconds; ++second)
    {
        const auto due = startMs + second * (double) options.tickMs;
        while (juce::Time::getMillisecondCounterHiRes() < due)
            pumpMessages (juce::jmax (1, (int) (due - juce::Time::getMillisecondCounterHiRes())));
        soak.act (second);
        if (second % 60 == 0)
            printFigures ("", second / 60.0, readRunFigures (engine));
    }
    soak.closeEditors();
    pumpMessages (1000);

    const auto end = readRunFigures (engine);
    printFigures ("end", options.minutes, end);
    std::printf ("# over the run: over deadline %llu of %llu blocks, pool stalls %llu, server xruns %d, "
                 "RSS %+ld KiB (trimmed %+ld KiB), threads %+d, open files %+d, editors opened %d, failed saves %d\n",
                 (unsigned long long) (end.overDeadline - start.overDeadline),
                 (unsigned long long) (end.blocks - start.blocks),
                 (unsigned long long) (end.poolStalls - start.poolStalls), end.serverXruns - start.serverXruns,
                 end.process.residentKiB - start.process.residentKiB,
                 end.process.trimmedResidentKiB - start.process.trimmedResidentKiB, end.process.threads - start.process.threads,
                 end.process.openFiles - start.process.openFiles, soak.editorsOpened, soak.failedSaves);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    // The JACK device type's interface scan runs in a copy of this executable.
    if (zq::platform::JackScanChild::isCommandLine (argc, argv))
        return zq::platform::JackScanChild::run();
    // Its JACK server and clients live in a /dev/shm of the bench's own,
    // clear of other servers' files, as the tests' do.
    zq::test::PrivateSharedMemoryFolder::enter();
    juce::JUCEApplicationBase::createInstance = &noApplication;
    Options options;
    if (! parseOptions (argc, argv, options))
    {
        std::printf ("usage: zq_soakbench [--minutes 10] [--channels 64] [--block 64] [--plugin gain|heavy|<bundle.vst3>]\n"
                     "                    [--only recall,editor,channel,save] [--tick-ms 1000]\n");
        return 2;
    }
    return run (options);
}
