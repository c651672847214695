// The parallel scan pool with real scanner children, and its results recorded
// in the catalogue.

#include "ScannerTestSupport.h"

#include "harness/CapturedLog.h"
#include "scanning/ParallelSubprocessScanPool.h"
#include "scanning/PluginScanManager.h"
#include "scanning/ScanResultRecorder.h"

#include <map>
#include <mutex>

namespace zq::test
{
namespace
{
using Pool = ParallelSubprocessScanPool;

// What one run handed out, by file.
struct RunRecord
{
    // Holds what the pool handed out for one file. deliveries counts every callback for that file,
    // so a file reported twice shows up as 2.
    struct Entry
    {
        bool ok = false;
        juce::StringArray names;
        int deliveries = 0;
    };

    // Guards byFile and the counters, because the pool may call the callbacks from different
    // threads.
    std::mutex mutex;
    std::map<juce::String, Entry> byFile;
    int progressCalls = 0;
    int lastTotal = 0;

    // The returned lambda captures this, so the record must outlive the pool run. Names are
    // cleared before refilling, so the last delivery for a file wins.
    Pool::ResultCallback resultCallback()
    {
        return [this] (const Pool::Result& result)
        {
            std::lock_guard<std::mutex> guard (mutex);
            auto& entry = byFile[result.file];
            entry.ok = result.ok;
            entry.names.clear();
            for (auto* d : result.descriptions)
                entry.names.add (d->name);
            ++entry.deliveries;
        };
    }

    // Each progress call must satisfy 0 <= done <= total. The counters let tests check the number
    // of calls and the final total.
    Pool::ProgressCallback progressCallback()
    {
        return [this] (int done, int total, const juce::String&)
        {
            std::lock_guard<std::mutex> guard (mutex);
            EXPECT_GE (done, 0);
            EXPECT_LE (done, total);
            ++progressCalls;
            lastTotal = total;
        };
    }
};

// The catalogue is built without a settings file, so nothing recorded here is written to disk.
class ScanPool : public ScannerTest
{
protected:
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<PluginScanManager> catalogue = std::make_unique<PluginScanManager> (formats, nullptr);
};

// The table expects about half the hardware threads, at least 2 and at most 8. For example, 6
// gives 3, 3 gives 2, 40 gives 8 and 17 gives 8. A count of 0 gives 4.
TEST (ScanPoolWorkers, CountFollowsTheHardwareThreads)
{
    const struct { unsigned threads; int workers; } cases[] = {
        { 16, 8 }, { 2, 2 }, { 40, 8 }, { 0, 4 }, { 1, 2 }, { 3, 2 }, { 6, 3 }, { 17, 8 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Pool::workerCountForConcurrency (c.threads), c.workers) << c.threads;
}

TEST_F (ScanPool, ScansGoodAndBadFilesReplacingCrashedAndHungChildren)
{
    BundleFolder bundles;
    const auto crash = bundles.faultyCopy ("crash", "construct:null");
    const auto hang = bundles.faultyCopy ("hang", "construct:hang");
    const auto empty = bundles.emptyBundle ("Empty.vst3");
    const std::map<juce::String, juce::String> good {
        { bundles.linkTo ("ZQ Test Gain", "gain"), "ZQ Test Gain" },
        { bundles.linkTo ("ZQ Test Latency", "latency"), "ZQ Test Latency" },
        { bundles.linkTo ("ZQ Test Midi", "midi"), "ZQ Test Midi" },
        { bundles.linkTo ("ZQ Test Tempo", "tempo"), "ZQ Test Tempo" },
        { bundles.linkTo ("ZQ Test Sidechain", "sidechain"), "ZQ Test Sidechain" },
    };

    // The bad files come first, so both children fail before the good files:
    // every good file is then scanned by a replacement.
    juce::StringArray files { crash, hang };
    // A std::map iterates by file path, so the good files go in path order after the two bad ones.
    for (const auto& [file, name] : good)
        files.add (file);
    // The empty bundle goes in at index 4, between the good files: crash, hang, good, good, empty,
    // good, and so on.
    files.insert (4, empty);

    CapturedLog log;
    // The catalogue is empty here, so no key is known and every plug-in found counts as new.
    ScanResultRecorder recorder (*catalogue, ScanResultRecorder::keysOfKnownTypes (*catalogue));
    RunRecord record;
    {
        Pool pool (2);
        // A 4 s limit per file lets the hanging copy fail in time without slowing the good files.
        pool.setPerFileTimeoutMs (4000);
        ASSERT_EQ (pool.getNumWorkers(), 2);

        // One result callback feeds both the RunRecord and the recorder. No stop predicate is
        // given, so the run goes through every file.
        const auto summary = pool.run ("VST3", files,
                                       [&] (const Pool::Result& r) { record.resultCallback() (r); recorder.record (r); },
                                       {}, record.progressCallback());
        // Failed files count as delivered too, so every file gets exactly one result and none is
        // left unscanned.
        EXPECT_EQ (summary.delivered, files.size());
        EXPECT_EQ (summary.notScanned, 0);
        EXPECT_FALSE (summary.scannerUnavailable);
    }
    // The pool is destroyed at the end of the block above, so by now it must have ended every
    // child, including the replacements.
    EXPECT_TRUE (childProcessesOfThisProcess().empty()) << "no child outlives the pool";

    ASSERT_EQ ((int) record.byFile.size(), files.size());
    // One progress call per file, and the last one reports the full total.
    EXPECT_EQ (record.progressCalls, files.size());
    EXPECT_EQ (record.lastTotal, files.size());
    for (const auto& [file, entry] : record.byFile)
        EXPECT_EQ (entry.deliveries, 1) << file;

    EXPECT_FALSE (record.byFile[crash].ok);
    EXPECT_FALSE (record.byFile[hang].ok);
    EXPECT_TRUE (record.byFile[empty].ok);
    EXPECT_TRUE (record.byFile[empty].names.isEmpty());
    for (const auto& [file, name] : good)
    {
        EXPECT_TRUE (record.byFile[file].ok) << file;
        EXPECT_EQ (record.byFile[file].names, juce::StringArray (name)) << file;
    }

    // The catalogue: good plug-ins added (new ones outside the built-in folder
    // go to the catalogue, excluded from My list), bad files blacklisted with
    // the failure line, an empty bundle counted as failed.
    EXPECT_EQ (recorder.getOkCount(), (int) good.size());
    // Three failures: the crashing copy, the hanging copy and the empty bundle.
    EXPECT_EQ (recorder.getFailedCount(), 3);
    EXPECT_EQ (catalogue->getKnownPluginList().getNumTypes(), (int) good.size());
    // Every type the scan added is new, so each must be excluded.
    for (const auto& type : catalogue->getKnownPluginList().getTypes())
        EXPECT_TRUE (catalogue->isExcluded (type)) << type.name;

    const auto blacklist = catalogue->getBlacklistedFiles();
    EXPECT_EQ (blacklist.size(), 3);
    // Each failed file is named with why it failed.
    const std::pair<juce::String, juce::String> failures[] = {
        { crash, "the scanner process ended while scanning it (the plug-in crashed it)" },
        { hang, "no answer in time (the scanner hung on it)" },
        { empty, "no VST3 plug-in found in it" },
    };
    for (const auto& [bad, reason] : failures)
    {
        EXPECT_TRUE (blacklist.contains (bad)) << bad;
        // Each failure line appears exactly once in the captured log and also in the catalogue's
        // scan log.
        EXPECT_EQ (log.countContaining (ScanResultRecorder::failureLine (bad, reason)), 1) << bad << "\n" << log.text();
        EXPECT_TRUE (catalogue->getScanLog().contains (ScanResultRecorder::failureLine (bad, reason)));
    }
    // Exactly three failure lines in all, so no good file was blamed.
    EXPECT_EQ (log.countContaining (ScanResultRecorder::failedLinePrefix), 3);
}

TEST_F (ScanPool, CrashOnAChildThatAnsweredBeforeIsStillTheFilesFault)
{
    // One child: Gain first, then the crashing copy on the same (reused)
    // child; the crash is retried once on a fresh child and then blamed.
    BundleFolder bundles;
    const auto gain = bundles.linkTo ("ZQ Test Gain", "gain");
    const auto crash = bundles.faultyCopy ("crash", "construct:null");
    const auto latency = bundles.linkTo ("ZQ Test Latency", "latency");

    RunRecord record;
    {
        Pool pool (1);
        // One worker, with no stop predicate and no progress callback.
        pool.run ("VST3", { gain, crash, latency }, record.resultCallback(), {}, {});
    }
    EXPECT_TRUE (record.byFile[gain].ok);
    EXPECT_FALSE (record.byFile[crash].ok);
    EXPECT_TRUE (record.byFile[latency].ok);
    // Latency comes after the crash, so it is scanned by the child that replaced the crashed one
    // and must still report its own plug-in.
    EXPECT_EQ (record.byFile[latency].names, juce::StringArray ("ZQ Test Latency"));
    EXPECT_TRUE (childProcessesOfThisProcess().empty());
}

TEST_F (ScanPool, FewerFilesThanChildren)
{
    RunRecord record;
    const juce::StringArray files { testPluginBundle ("ZQ Test Gain").getFullPathName(),
                                    testPluginBundle ("ZQ Test Midi").getFullPathName(),
                                    testPluginBundle ("ZQ Test Synth").getFullPathName() };
    {
        Pool pool (8);
        // The pool keeps all 8 workers even though only three files are given.
        EXPECT_EQ (pool.getNumWorkers(), 8);
        const auto summary = pool.run ("VST3", files, record.resultCallback(), {}, {});
        EXPECT_EQ (summary.delivered, 3);
    }
    EXPECT_EQ (record.byFile.size(), 3u);
    for (const auto& file : files)
        EXPECT_TRUE (record.byFile[file].ok);
    EXPECT_TRUE (childProcessesOfThisProcess().empty());

    // Nothing to scan: no callback at all.
    Pool idle (2);
    // Reuses the same record, so unchanged counts prove that an empty file list produces no
    // callback of either kind.
    const auto summary = idle.run ("VST3", {}, record.resultCallback(), {}, record.progressCallback());
    EXPECT_EQ (summary.delivered, 0);
    EXPECT_EQ (record.progressCalls, 0);
    EXPECT_EQ (record.byFile.size(), 3u);
}

TEST_F (ScanPool, InstrumentsAreBlacklistedWithoutTheFailureLine)
{
    CapturedLog log;
    ScanResultRecorder recorder (*catalogue, {});
    const auto synth = testPluginBundle ("ZQ Test Synth").getFullPathName();
    {
        Pool pool (1);
        // The recorder starts with no known keys, so the synth would be a new plug-in if it were
        // not skipped.
        pool.run ("VST3", { synth }, [&] (const Pool::Result& r) { recorder.record (r); }, {}, {});
    }
    EXPECT_EQ (recorder.getFailedCount(), 0) << "an instrument is skipped, not failed";
    EXPECT_EQ (recorder.getInstrumentsSkippedCount(), 1);
    EXPECT_EQ (catalogue->getKnownPluginList().getNumTypes(), 0);
    EXPECT_TRUE (catalogue->getBlacklistedFiles().contains (synth));
    EXPECT_FALSE (log.contains ("FAILED"));
}

TEST_F (ScanPool, KnownTypesKeepTheirExclusionState)
{
    const auto gain = describeTestPlugin ("ZQ Test Gain");
    catalogue->getKnownPluginList().addType (gain);
    catalogue->setExcluded (gain, false); // the user put it in My list

    // The known keys include Gain, so its rescan must keep the user's choice instead of excluding
    // it as new.
    ScanResultRecorder recorder (*catalogue, ScanResultRecorder::keysOfKnownTypes (*catalogue));
    {
        Pool pool (1);
        pool.run ("VST3", { gain.fileOrIdentifier, testPluginBundle ("ZQ Test Midi").getFullPathName() },
                  [&] (const Pool::Result& r) { recorder.record (r); }, {}, {});
    }
    EXPECT_EQ (recorder.getOkCount(), 2);
    EXPECT_FALSE (catalogue->isExcluded (gain));
    EXPECT_TRUE (catalogue->isExcluded (describeTestPlugin ("ZQ Test Midi")));
}

TEST_F (ScanPool, StopEndsEveryThreadAndQueuedFilesGetNoResult)
{
    BundleFolder bundles;
    juce::StringArray files { bundles.faultyCopy ("hang", "construct:hang") };
    for (int i = 0; i < 6; ++i)
        files.add (bundles.linkTo ("ZQ Test Gain", "gain" + juce::String (i)));

    std::atomic<bool> stop { false };
    RunRecord record;
    Pool::RunSummary summary;
    {
        Pool pool (2);
        // The first result sets stop, so the pool must end early and hand back the files still
        // queued as not scanned.
        summary = pool.run ("VST3", files,
                            [&] (const Pool::Result& r) { record.resultCallback() (r); stop = true; },
                            [&] { return stop.load(); }, {});
    }
    EXPECT_GE (summary.delivered, 1);
    EXPECT_LT (summary.delivered, files.size());
    // Every file is either delivered or counted as not scanned; none is lost or counted twice.
    EXPECT_EQ (summary.delivered + summary.notScanned, files.size());
    EXPECT_FALSE (summary.scannerUnavailable);
    EXPECT_EQ (record.byFile.count (files[0]), 0u) << "the hung file in hand gets no result";
    EXPECT_TRUE (childProcessesOfThisProcess().empty());
}

TEST_F (ScanPool, ChildrenThatCannotStartBlameNoFile)
{
    BundleFolder bundles;
    const juce::StringArray files { testPluginBundle ("ZQ Test Gain").getFullPathName(),
                                    bundles.faultyCopy ("crash", "construct:null") };

    // A program that is missing, and one that starts but never joins the link.
    for (const auto& executable : { juce::File ("/nonexistent/ZQCorvane"), juce::File ("/bin/true") })
    {
        SCOPED_TRACE (executable.getFullPathName().toStdString());
        // The scanner program is a global setting. It is pointed at a missing program and then at
        // one that exits at once.
        PluginScannerCoordinator::setScannerExecutable (executable);

        CapturedLog log;
        ScanResultRecorder recorder (*catalogue, {});
        Pool pool (2);
        juce::StringArray lines;
        pool.setLogSink ([&] (const juce::String& line) { lines.add (line); });
        const auto summary = pool.run ("VST3", files, [&] (const Pool::Result& r) { recorder.record (r); }, {}, {});

        EXPECT_TRUE (summary.scannerUnavailable);
        EXPECT_EQ (summary.delivered, 0);
        EXPECT_EQ (summary.notScanned, files.size());
        // The whole run logs a single line built from the file count, rather than one line per
        // file.
        EXPECT_EQ (lines, juce::StringArray (Pool::scannerUnavailableLine (files.size())));
        // Since no child ever started, no file is blacklisted and no failure line is written.
        EXPECT_TRUE (catalogue->getBlacklistedFiles().isEmpty());
        EXPECT_FALSE (log.contains ("FAILED"));
    }

    // Restores the real scanner program so that later tests in this process start working
    // children.
    PluginScannerCoordinator::setScannerExecutable (programFile());
    EXPECT_TRUE (childProcessesOfThisProcess().empty());
}
} // namespace
} // namespace zq::test
