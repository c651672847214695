// Every file the program writes, written by the program's own writers in a
// short run (a scan with latency probes, loads, a learned MIDI mapping, a
// validated plug-in, a session with a snapshot and its backup, a channel
// preset, a plug-in default, a crash report, a device set-up, the start-up
// marker) and read back by
// the reader the program has for it: each is read, none refused. A check of a
// stored file that refuses what the program itself wrote would throw away a
// user's show.
//
// With ZQ_FUZZ_SEEDS_DIR set, the files are also copied there, one folder per
// reader of the fuzz target, as its seeds (scripts/fuzz-seeds.sh).

#include "../engine/AudioEngineTestSupport.h"
#include "harness/CapturedLog.h"
#include "harness/FakeAudioDevice.h"
#include "harness/TestHome.h"
#include "harness/TestPlugins.h"

#include "engine/AudioEngine.h"
#include "engine/RackChannel.h"
#include "scanning/ParallelSubprocessScanPool.h"
#include "scanning/PluginScanReply.h"
#include "services/AppLog.h"
#include "services/CrashReporter.h"
#include "services/SettingsFileGuard.h"
#include "services/StoredText.h"
#include "services/StoredXml.h"
#include "ui/rack/ChannelPresetFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

namespace zq::test
{
namespace
{
// One file the run wrote, and the fuzz readers it seeds.
struct Written
{
    juce::String name;
    juce::MemoryBlock bytes;
    juce::StringArray readers;
};

juce::MemoryBlock bytesOf (const juce::String& text)
{
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}

juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes;
}

// The probe's dead-man file lives only while a plug-in is measured: it is
// copied the moment it shows.
class DeadMansFileCatcher
{
public:
    DeadMansFileCatcher()
        : thread ([this]
          {
              const auto file = PluginScanManager::getProbeDeadMansFile();
              while (! stop.load())
              {
                  juce::MemoryBlock seen;
                  if (file.existsAsFile() && file.loadFileAsData (seen) && seen.getSize() > 0)
                  {
                      const std::lock_guard<std::mutex> lock (mutex);
                      caught = seen;
                  }
                  std::this_thread::sleep_for (std::chrono::microseconds (200));
              }
          })
    {
    }

    ~DeadMansFileCatcher()
    {
        stop = true;
        thread.join();
    }

    juce::MemoryBlock get()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return caught;
    }

private:
    std::atomic<bool> stop { false };
    std::mutex mutex;
    juce::MemoryBlock caught;
    std::thread thread;
};

// A folder of plug-in bundles to scan: links to two kit bundles, and a file
// that is no plug-in (a scan blacklists it).
juce::File bundleFolder()
{
    const auto folder = juce::File (TestHome::path()).getChildFile ("seed-bundles");
    folder.createDirectory();
    for (const auto* name : { "ZQ Test Gain", "ZQ Test Latency" })
        testPluginBundle (name).createSymbolicLink (folder.getChildFile (juce::String (name) + ".vst3"), true);
    folder.getChildFile ("Broken.vst3").replaceWithText ("not a plug-in");
    return folder;
}

class StoredFileRoundTrip : public ::testing::Test
{
protected:
    void SetUp() override
    {
        settings.options.millisecondsBeforeSaving = -1;
        settings.store.setStorageParameters (settings.options);
    }

    // Pumps the message loop until done() holds.
    static void pumpUntil (const std::function<bool()>& done, const char* what)
    {
        ASSERT_TRUE (runMessagesUntil (done, 120.0)) << what;
    }

    void add (const juce::String& name, juce::MemoryBlock bytes, juce::StringArray readers)
    {
        ASSERT_GT (bytes.getSize(), 0u) << name << " was not written";
        written.push_back ({ name, std::move (bytes), std::move (readers) });
    }

    void writeSeeds (const juce::File& root)
    {
        for (const auto& w : written)
            for (const auto& reader : w.readers)
            {
                const auto file = root.getChildFile (reader).getChildFile (w.name);
                file.getParentDirectory().createDirectory();
                // The settings check reads its input from the second byte on.
                if (reader == "settingscheck")
                {
                    juce::MemoryBlock withLead ("\0", 1);
                    withLead.append (w.bytes.getData(), w.bytes.getSize());
                    file.replaceWithData (withLead.getData(), withLead.getSize());
                }
                else
                {
                    file.replaceWithData (w.bytes.getData(), w.bytes.getSize());
                }
            }
    }

    juce::ScopedJuceInitialiser_GUI gui;
    EngineSettings settings;
    std::vector<Written> written;
};

TEST_F (StoredFileRoundTrip, EveryFileTheProgramWritesIsReadBackWhole)
{
    CapturedLog log;
    FakeDriver driver;
    FakeDeviceTypes types (driver);
    const platform::AudioDeviceTypes::ScopedReplacement replacement (types);
    const auto sessions = juce::File (TestHome::path()).getChildFile ("Seed Sessions");
    const auto presetFile = juce::File (TestHome::path()).getChildFile ("Vocal chain.zqcp");
    juce::PluginDescription gain, latency;

    {
        AudioEngine engine (&settings.store);
        auto& catalogue = engine.scanManager;

        // A scan of two kit plug-ins and a broken file, latencies measured.
        {
            DeadMansFileCatcher deadMan;
            catalogue.setLatencyProbeEnabled (true);
            bool scanned = false;
            catalogue.startScan ({ bundleFolder().getFullPathName() }, [&] (PluginScanManager::ScanProgress) { scanned = true; },
                                 false);
            pumpUntil ([&] { return scanned; }, "the scan did not end");
            add ("probe-deadmansfile.txt", deadMan.get(), { "deadman" });
        }
        for (const auto& type : catalogue.getKnownPluginList().getTypes())
        {
            (type.name == "ZQ Test Gain" ? gain : latency) = type;
            // What the scanner child answered for its file.
            juce::OwnedArray<juce::PluginDescription> found;
            found.add (new juce::PluginDescription (type));
            add ("reply-" + type.name.replaceCharacter (' ', '-') + ".xml", PluginScanReply::makeList (found),
                 { "scannerreply", "xml" });
            catalogue.setExcluded (type, false);
        }
        ASSERT_TRUE (gain.name.isNotEmpty() && latency.name.isNotEmpty()) << log.text();
        catalogue.setTimeBypassSeconds (latency, 0.25);
        add ("reply-probe-failed.xml", PluginScanReply::makeProbe (false, "createInstance returned null"), { "scannerreply" });

        // A validated plug-in enters the pre-flight cache.
        catalogue.setPreflightSubprocessEnabled (true);
        bool validated = false;
        catalogue.requestPreflight (gain, [&] (bool, const juce::String&) { validated = true; });
        pumpUntil ([&] { return validated; }, "no pre-flight answer");

        // A learned controller and a learned note.
        auto& midi = engine.midiLearnManager;
        midi.startLearning ("muteAll", -1);
        midi.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 7, 100));
        pumpUntil ([&] { return midi.getNumMappings() == 1; }, "the controller was not learned");
        midi.startLearning ("channelMute:0", -1);
        midi.handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOn (2, 60, (juce::uint8) 90));
        pumpUntil ([&] { return midi.getNumMappings() == 2; }, "the note was not learned");

        // A session (made empty), then a rack of two channels with plug-ins
        // and a snapshot, saved twice (a backup).
        ASSERT_TRUE (engine.sessionManager.createSession ("Seed Show", sessions)) << log.text();
        auto& rack = engine.rackEngine;
        rack.addChannel (2);
        rack.addChannel (1);
        int loaded = 0;
        rack.channels[0]->loadPluginIntoSlot (0, gain, [&] (const juce::String&) { ++loaded; }, false);
        rack.channels[0]->loadPluginIntoSlot (1, latency, [&] (const juce::String&) { ++loaded; }, false);
        rack.channels[1]->loadPluginIntoSlot (0, gain, [&] (const juce::String&) { ++loaded; }, false);
        pumpUntil ([&] { return loaded == 3 && rack.pendingLoadCount.load() == 0; }, "the plug-ins did not load");
        rack.channels[0]->setName ("Vocals");
        engine.snapshotManager.captureSnapshot ("Verse");
        ASSERT_TRUE (engine.sessionManager.saveSession()) << log.text();
        ASSERT_TRUE (engine.sessionManager.saveSession()) << log.text();

        const auto channel = rack.channels[0]->saveToXml();
        ASSERT_TRUE (ChannelPresetFile::write (*channel, presetFile));

        const auto node = rack.channels[0]->getSlotNode (0);
        ASSERT_NE (node, nullptr);
        auto* instance = dynamic_cast<juce::AudioPluginInstance*> (node->getProcessor());
        ASSERT_NE (instance, nullptr);
        ASSERT_TRUE (engine.userDefaults.saveDefault (gain, *instance, 640, 480));
        add ("plugin-default.xml", bytesOf (engine.userDefaults.getDefaultFile (gain)), { "userdefault", "xml" });

        // The set-up the user chose, which the engine saves as it ends.
        auto setup = engine.deviceManager.getAudioDeviceSetup();
        setup.bufferSize = 64;
        ASSERT_TRUE (engine.deviceManager.setAudioDeviceSetup (setup, true).isEmpty());

        writeCrashReport (nullptr);
    }
    settings.store.saveIfNeeded();
    settings.store.closeFiles();

    const auto session = sessions.getChildFile ("Seed Show").getChildFile (SessionManager::sessionFileName);
    add ("session.zqsn", bytesOf (session), { "session", "snapshot", "sessiondevice", "xml" });
    add ("session.zqsn.bak1", bytesOf (SessionManager::getBackupFile (session, 1)), { "session" });
    add ("Vocal chain.zqcp", bytesOf (presetFile), { "channelpreset", "xml" });
    add ("crash.log", bytesOf (getLogsFolder().getChildFile ("crash.log")), { "crashreport" });
    add ("last-open-session.txt", bytesOf (SessionManager::getLastOpenSessionFile()), { "lastopen" });

    const auto settingsFile = settings.options.getDefaultFile();
    add ("ZQCorvane.settings", bytesOf (settingsFile), { "settings", "settingscheck", "xml" });
    juce::PropertiesFile stored (settings.options);
    const std::map<juce::String, juce::String> values { { "knownPlugins", "catalogue" },
                                                        { "midiLearnMappings", "midi" },
                                                        { "preflightValidatedCache", "preflightcache" },
                                                        { AudioEngine::deviceStateKey, "devicestate" } };
    for (const auto& [key, reader] : values)
        add (key + ".xml", bytesOf (stored.getValue (key)), { reader, "xml" });
    for (const auto* key : { "pluginLatencies", "pluginTimeBypass", "excludedPlugins", "userBlacklistedPlugins" })
        add (juce::String (key) + ".xml", bytesOf (stored.getValue (key)), { "records" });

    // The start-up marker as a start writes it, and as an orderly end
    // completes it.
    const auto marker = getLogsFolder().getChildFile ("startup-marker.txt");
    CrashReporter::writeStartupMarker();
    add ("startup-marker.txt", bytesOf (marker), { "startmarker" });
    EXPECT_FALSE (CrashReporter::markerTellsOrderlyEnd (CrashReporter::readStartupMarker()));
    CrashReporter::markOrderlyEnd();
    add ("startup-marker-ended.txt", bytesOf (marker), { "startmarker" });
    EXPECT_TRUE (CrashReporter::markerTellsOrderlyEnd (CrashReporter::readStartupMarker()));

    // Read back by the program's own readers: nothing refused.
    EXPECT_EQ (SettingsFileGuard::setAsideIfUnsafe (settingsFile), SettingsFileGuard::Outcome::sound);
    for (const auto& w : written)
    {
        if (w.readers.contains ("xml"))
        {
            EXPECT_NE (StoredXml::parseText (juce::String::fromUTF8 ((const char*) w.bytes.getData(), (int) w.bytes.getSize()),
                                             w.name),
                       nullptr)
                << w.name;
        }
    }
    EXPECT_NE (ChannelPresetFile::read (presetFile).element, nullptr);
    EXPECT_GT (PluginUserDefaults().loadDefault (gain).state.getSize(), 0u);
    EXPECT_EQ (SessionManager::getCrashRecoveryCandidate(), session);
    for (const auto& w : written)
    {
        if (w.readers.contains ("scannerreply") && w.name != "reply-probe-failed.xml")
        {
            PluginScannerCoordinator::Exchange exchange;
            exchange.outcome = PluginScannerCoordinator::Outcome::replied;
            exchange.reply = PluginScanReply::parse (w.bytes);
            EXPECT_EQ (ParallelSubprocessScanPool::resultOf ("/plugin.vst3", exchange).descriptions.size(), 1) << w.name;
        }
    }
    EXPECT_FALSE (log.contains ("refused")) << log.text();

    if (const char* seeds = std::getenv ("ZQ_FUZZ_SEEDS_DIR"))
        writeSeeds (juce::File (juce::String (seeds)));
}
} // namespace
} // namespace zq::test
