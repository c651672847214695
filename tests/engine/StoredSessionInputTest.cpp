// Sessions made safe against what a file or a plug-in can do to them: a
// parameter changed on a bypassed plug-in reaches the saved session and the
// snapshots; a save holds the audio back for no plug-in call, nor for the
// encoding of a plug-in's state; a DOCTYPE
// naming a named pipe does not hang the open; a file of deeply nested
// elements is refused before parsing and left as it was.

#include "LoadRoadSupport.h"
#include "harness/NamedPipe.h"

#include "engine/SessionManager.h"
#include "engine/SnapshotManager.h"

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace zq::test
{
namespace
{
class StoredSessions : public LoadRoadFixture
{
protected:
    StoredSessions()
    {
        static int counter = 0;
        root = juce::File (TestHome::path()).getChildFile ("stored-sessions-" + juce::String (++counter));
        root.deleteRecursively();
        root.createDirectory();

        juce::PropertiesFile::Options options;
        options.applicationName = "StoredSessionsTest";
        options.filenameSuffix = ".settings";
        options.folderName = root.getChildFile ("settings").getFullPathName();
        options.millisecondsBeforeSaving = -1;
        store.setStorageParameters (options);

        SessionManager::Services services;
        services.rackEngine = engine.get();
        services.snapshotManager = &snapshots;
        services.performanceMode = &mode;
        sessions = std::make_unique<SessionManager> (services, &store);
        sessions->setSessionsFolder (root.getChildFile ("shows"));
    }

    ~StoredSessions() override { sessions.reset(); }

    juce::File sessionFile (const juce::String& name) const
    {
        return root.getChildFile ("shows").getChildFile (name).getChildFile ("session.zqsn");
    }

    static std::vector<juce::MemoryBlock> bytesOf (const juce::File& file)
    {
        std::vector<juce::MemoryBlock> contents;
        for (int n = 0; n <= 3; ++n)
        {
            const auto f = n == 0 ? file : SessionManager::getBackupFile (file, n);
            juce::MemoryBlock bytes;
            if (f.existsAsFile())
                f.loadFileAsData (bytes);
            contents.push_back (bytes);
        }
        return contents;
    }

    juce::AudioProcessorParameter& gainOfSlot (int c, int s)
    {
        return *processorIn (channel (c), s)->getParameters()[0];
    }

    juce::File root;
    juce::ApplicationProperties store;
    SnapshotManager snapshots { *engine };
    std::unique_ptr<SessionManager> sessions;
};

TEST_F (StoredSessions, AParameterChangedWhileBypassedSurvivesSaveReopenAndSnapshotRecall)
{
    ASSERT_TRUE (sessions->createSession ("Show", {}));
    engine->addChannel (2);
    ASSERT_EQ (load (channel (0), 0, known ("ZQ Test Deferred")).text, "");
    channel (0).slots[0].bypassed = true;
    channel (0).applySlotBypass (0);

    // No block reaches a bypassed slot: the plug-in has not taken the new
    // value when the rack is saved and captured.
    gainOfSlot (0, 0).setValueNotifyingHost (0.7f);
    settleMessageLoop();
    snapshots.captureSnapshot ("Verse");
    ASSERT_TRUE (sessions->saveSession()) << log.text();

    gainOfSlot (0, 0).setValueNotifyingHost (0.2f);
    settleMessageLoop();
    ASSERT_TRUE (snapshots.recallSnapshot (0));
    EXPECT_NEAR (gainOfSlot (0, 0).getValue(), 0.7f, 1.0e-4f) << "the snapshot holds the value set while bypassed";

    sessions->closeSession();
    ASSERT_TRUE (sessions->openSession (sessionFile ("Show"))) << log.text();
    ASSERT_TRUE (waitForPendingLoads());
    ASSERT_NE (channel (0).getSlotNode (0), nullptr) << log.text();
    EXPECT_TRUE (channel (0).slots[0].bypassed);
    EXPECT_NEAR (gainOfSlot (0, 0).getValue(), 0.7f, 1.0e-4f) << "the saved session holds it too";
}

// The silent block that hands a bypassed plug-in its waiting change runs on
// the message thread while the rack plays on: the audio callback takes the
// engine lock and plays whole blocks while the plug-in is still inside it.
TEST_F (StoredSessions, TheAudioPlaysOnWhileABypassedPlugInTakesItsChangeBeforeASave)
{
    ASSERT_TRUE (sessions->createSession ("Flush", {}));
    engine->addChannel (2);
    ASSERT_EQ (load (channel (0), 0, known ("ZQ Test Slow")).text, "");
    ASSERT_EQ (load (channel (0), 1, known ("ZQ Test Gain")).text, "");
    channel (0).slots[0].bypassed = true;
    channel (0).applySlotBypass (0);
    auto* stats = statsOf ("ZQ Test Slow");
    ASSERT_NE (stats, nullptr);

    // The change waiting is the plug-in's own delay, which it keeps paying
    // in bypass: its silent block lasts a second and a half.
    auto& delay = *processorIn (channel (0), 0)->getParameters()[2];
    delay.setValueNotifyingHost (1500.0f / 600000.0f);
    settleMessageLoop();

    std::atomic<bool> saved { false };
    std::atomic<int> blocksPlayedMeanwhile { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> device (8, blockSize);
        juce::MidiBuffer midi;
        while (! saved.load())
        {
            if (stats->bypassedBlocksRunning.load() > 0)
            {
                const juce::ScopedTryLock block (engine->getCallbackLock());
                if (block.isLocked() && stats->bypassedBlocksRunning.load() > 0)
                {
                    device.clear();
                    engine->processBlock (device, midi);
                    ++blocksPlayedMeanwhile;
                }
            }
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });
    const bool written = sessions->saveSession();
    saved = true;
    audio.join();

    ASSERT_TRUE (written) << log.text();
    EXPECT_GT (blocksPlayedMeanwhile.load(), 0) << "the audio callback waited for the bypassed plug-in's silent block";
    EXPECT_EQ (stats->bypassedBlocksRunning.load(), 0);

    // The plug-in took the change, and the session holds it.
    sessions->closeSession();
    ASSERT_TRUE (sessions->openSession (sessionFile ("Flush"))) << log.text();
    ASSERT_TRUE (waitForPendingLoads());
    ASSERT_NE (channel (0).getSlotNode (0), nullptr) << log.text();
    EXPECT_NEAR (processorIn (channel (0), 0)->getParameters()[2]->getValue(), 1500.0f / 600000.0f, 1.0e-6f);
    EXPECT_TRUE (channel (0).slots[0].bypassed);
}

// A plug-in on the audio path has its state read while the rack plays on:
// the audio callback takes the engine lock and plays whole blocks, through
// that very plug-in, while its state read is still under way.
TEST_F (StoredSessions, TheAudioPlaysOnWhileAPlayingPlugInsStateIsReadForASave)
{
    ASSERT_TRUE (sessions->createSession ("Reading", {}));
    engine->addChannel (2);
    ASSERT_EQ (load (channel (0), 0, known ("ZQ Test Faulty")).text, "");
    auto* stats = statsOf ("ZQ Test Faulty");
    ASSERT_NE (stats, nullptr);

    // Its state read keeps the processor busy until the plug-in has played
    // a few blocks (30 s when the audio waits for it); the count it raises
    // meanwhile shows the read is under way.
    setenv ("ZQ_TEST_FAULT", "getState:spinUntilPlayed", 1);
    std::atomic<bool> saved { false };
    std::atomic<int> blocksPlayedMeanwhile { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> device (8, blockSize);
        juce::MidiBuffer midi;
        auto lastCount = stats->sink.load();
        while (! saved.load())
        {
            const auto count = stats->sink.load();
            if (count != lastCount)
            {
                bool played = false;
                {
                    const juce::ScopedTryLock block (engine->getCallbackLock());
                    const auto processedBefore = stats->processCount.load();
                    if (block.isLocked())
                    {
                        device.clear();
                        engine->processBlock (device, midi);
                        played = stats->processCount.load() > processedBefore;
                    }
                }
                // The block played inside the read when the read still goes
                // on after it: on a loaded machine the reading thread may be
                // off the processor for the whole block.
                const auto afterBlock = stats->sink.load();
                while (played && ! saved.load() && stats->sink.load() == afterBlock)
                    std::this_thread::sleep_for (std::chrono::microseconds (100));
                if (played && stats->sink.load() != afterBlock)
                    ++blocksPlayedMeanwhile;
            }
            lastCount = count;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });
    const bool written = sessions->saveSession();
    saved = true;
    audio.join();
    setenv ("ZQ_TEST_FAULT", "", 1);

    ASSERT_TRUE (written) << log.text();
    EXPECT_GT (blocksPlayedMeanwhile.load(), 0) << "the audio callback waited for the plug-in's state read";
}

// Encoding a plug-in's state costs milliseconds per megabyte: once the
// plug-ins have given their states, writing the rack needs the engine lock no
// more, and the audio callback may hold it through the whole encoding. The
// callback here takes the lock while the large plug-in's state read is under
// way and holds it until the write is done (20 s at most, when the write
// waits for it).
TEST_F (StoredSessions, EveryRackWriteEncodesPlugInStatesWithoutTheAudioCallbacksLock)
{
    ASSERT_TRUE (sessions->createSession ("Large", {}));
    engine->addChannel (2);
    ASSERT_EQ (load (channel (0), 0, known (largeStatePlugin)).text, "");
    auto* stats = statsOf (largeStatePlugin);
    ASSERT_NE (stats, nullptr);
    gainOfSlot (0, 0).setValueNotifyingHost (0.3f);
    snapshots.captureSnapshot ("First");

    const std::pair<const char*, std::function<bool()>> writes[] = {
        { "session save", [&] { return sessions->saveSession(); } },
        { "snapshot capture", [&] { snapshots.captureSnapshot ({}); return snapshots.getNumSnapshots() == 2; } },
        { "snapshot update", [&] { snapshots.updateSnapshot (0); return true; } },
        { "slot drag", [&] { return channel (0).saveSlotToXml (0) != nullptr; } },
    };
    for (const auto& [what, write] : writes)
    {
        SCOPED_TRACE (what);
        ASSERT_TRUE (holdStateReadsInside (largeStatePlugin, true));
        const auto readsBefore = stats->getStateCount.load();
        std::atomic<bool> written { false }, lockHeldWhenWritten { false };
        std::thread audio ([&]
        {
            while (stats->getStateCount.load() == readsBefore && ! written.load())
                std::this_thread::sleep_for (std::chrono::microseconds (100));
            const juce::ScopedLock block (engine->getCallbackLock());
            holdStateReadsInside (largeStatePlugin, false);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);
            while (! written.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            lockHeldWhenWritten = written.load();
        });
        const bool done = write();
        written = true;
        audio.join();
        holdStateReadsInside (largeStatePlugin, false);

        EXPECT_TRUE (done) << log.text();
        EXPECT_GT (stats->getStateCount.load(), readsBefore);
        EXPECT_TRUE (lockHeldWhenWritten) << "the write waited for the audio callback's lock after the state was read";
    }

    // What was written while the callback held the lock is whole: the
    // session holds the megabytes, and brings the plug-in back with its state.
    EXPECT_GT (sessionFile ("Large").getSize(), (juce::int64) 4 << 20);
    sessions->closeSession();
    ASSERT_TRUE (sessions->openSession (sessionFile ("Large"))) << log.text();
    ASSERT_TRUE (waitForPendingLoads());
    ASSERT_NE (channel (0).getSlotNode (0), nullptr) << log.text();
    EXPECT_NEAR (gainOfSlot (0, 0).getValue(), 0.3f, 1.0e-4f);
}

TEST_F (StoredSessions, ADoctypeNamingANamedPipeIsRefusedAtOnceWithALogLine)
{
    const NamedPipe pipe (root.getChildFile ("pipe"));
    ASSERT_TRUE (pipe.created);
    const auto pipePath = pipe.file.getFullPathName();
    const juce::String doctypes[] = {
        "<!DOCTYPE Session SYSTEM \"" + pipePath + "\">",
        "<!DOCTYPE Session [<!ENTITY % ext SYSTEM \"" + pipePath + "\"> %ext;]>",
    };

    for (const auto& doctype : doctypes)
    {
        const auto file = root.getChildFile ("hostile").getChildFile ("session.zqsn");
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype
                              + "\n<Session schemaVersion=\"2\"><Rack schemaVersion=\"1\">"
                                "<Channel name=\"&ext;\" type=\"mono\"/></Rack></Session>");
        log.clear();

        // Should the open block on the pipe, the releaser lets it go after a
        // generous time and the test fails instead of hanging.
        PipeReleaser releaser (pipe, std::chrono::seconds (10));
        const bool opened = sessions->openSession (file);
        releaser.finish();

        EXPECT_FALSE (releaser.hadToRelease.load()) << "the open followed the DOCTYPE into the pipe: " << doctype;
        EXPECT_FALSE (opened) << log.text();
        EXPECT_TRUE (log.contains ("it holds a DOCTYPE with more than a name")) << log.text();
        EXPECT_TRUE (engine->channels.empty());
    }
}

TEST_F (StoredSessions, AHugeFileOfNestedElementsIsRefusedAndLeftAsItWas)
{
    ASSERT_TRUE (sessions->createSession ("Deep", {}));
    engine->addChannel (1);
    ASSERT_TRUE (sessions->saveSession());
    ASSERT_TRUE (sessions->saveSession());
    const auto file = sessionFile ("Deep");

    // 20 MB of ever deeper elements: far more than the parser's stack holds.
    juce::MemoryOutputStream nested;
    nested << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session schemaVersion=\"2\"><Rack>";
    while (nested.getDataSize() < 20 * 1024 * 1024)
        nested << "<Channel type=\"mono\">";
    ASSERT_TRUE (file.replaceWithData (nested.getData(), nested.getDataSize()));
    const auto before = bytesOf (file);
    ASSERT_GT (before[1].getSize(), 0u) << "a backup to keep";

    sessions->closeSession();
    engine->addChannel (2);
    log.clear();
    EXPECT_FALSE (sessions->openSession (file));

    EXPECT_TRUE (log.contains ("refused " + file.getFullPathName() + " - elements nested more than 64 deep")) << log.text();
    EXPECT_TRUE (log.contains ("SessionManager: failed to parse XML from " + file.getFullPathName())) << log.text();
    EXPECT_TRUE (bytesOf (file) == before) << "the file and its backups are untouched";
    ASSERT_EQ (engine->channels.size(), 1u) << "the rack stays as it was";
    EXPECT_EQ (channel (0).numChannels, 2);
}
} // namespace
} // namespace zq::test
