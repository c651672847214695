// Sessions: a show written to "session.zqsn" comes back with its channels,
// plug-in states, snapshots and audio interface set-up; every write keeps
// three older versions and a failed write keeps them all; auto-save writes
// only a changed session; the recent list, the dirty flag and the last-open
// file follow their rules; and a damaged or foreign file, a crash while
// reading and a create that cannot be written never leave an old session
// open over a rack it does not hold.

#include "LoadRoadSupport.h"

#include "services/Alerts.h"
#include "services/AppLog.h"
#include "services/CrashReporter.h"
#include "services/SettingsFileWriter.h"
#include "services/StoredFileWriter.h"
#include "services/StoredXml.h"
#include "engine/SessionManager.h"
#include "engine/SnapshotManager.h"
#include "platform/KnownFolders.h"
#include "harness/ChangeCounter.h"
#include "harness/SmallDisk.h"

#include <algorithm>
#include <map>
#include <cstdlib>

#include <sys/statvfs.h>

namespace zq::test
{
namespace
{
juce::String textOf (const juce::XmlElement& element)
{
    return element.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

// What lies at a path: the file's bytes, or a word for what else is there.
juce::String contentAt (const juce::File& file)
{
    if (file.isDirectory())
        return "<folder>";
    if (! file.existsAsFile())
        return "<missing>";
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes.toBase64Encoding();
}

// Every file in a folder, hidden ones included, by name: what lies there.
std::map<juce::String, juce::String> folderContents (const juce::File& folder)
{
    std::map<juce::String, juce::String> contents;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        contents[entry.getFile().getFileName()] = contentAt (entry.getFile());
    return contents;
}

// A device set-up of about this many bytes written out: makes a session of
// that size without plug-ins.
std::unique_ptr<juce::XmlElement> deviceStateOfSize (int bytes)
{
    auto state = std::make_unique<juce::XmlElement> ("DEVICESETUP");
    state->setAttribute ("deviceType", juce::String::repeatedString ("x", bytes));
    return state;
}

class Sessions : public LoadRoadFixture
{
protected:
    Sessions()
    {
        static int counter = 0;
        root = juce::File (TestHome::path()).getChildFile ("sessions-test-" + juce::String (++counter));
        root.deleteRecursively();
        root.createDirectory();

        juce::PropertiesFile::Options options;
        options.applicationName = "SessionsTest";
        options.filenameSuffix = ".settings";
        options.folderName = root.getChildFile ("settings").getFullPathName();
        store.setStorageParameters (SettingsFileWriter::savedOnlyHere (options));

        sessions = makeManager (&store);
        sessions->setSessionsFolder (shows());
        sessions->addChangeListener (&messages);
        SessionManager::clearLastOpenSessionFile();
        engine->onChannelListReplaced = [this]
        {
            ++announcements;
            if (duringReplacement)
                duringReplacement();
        };
    }

    ~Sessions() override
    {
        sessions->removeChangeListener (&messages);
        sessions.reset();
    }

    std::unique_ptr<SessionManager> makeManager (juce::ApplicationProperties* settingsStore)
    {
        SessionManager::Services services;
        services.rackEngine = engine.get();
        services.snapshotManager = &snapshots;
        services.performanceMode = &mode;
        services.createDeviceStateXml = [this]
        {
            return deviceState != nullptr ? std::make_unique<juce::XmlElement> (*deviceState) : nullptr;
        };
        services.deviceSetup = &deviceSetup;
        return std::make_unique<SessionManager> (services, settingsStore);
    }

    juce::File shows() const { return root.getChildFile ("shows"); }
    juce::File sessionFile (const juce::String& name) const
    {
        return shows().getChildFile (name).getChildFile ("session.zqsn");
    }

    // A stereo channel with two plug-ins in non-default states, one of them
    // bypassed, and a mono channel with a name and a route.
    void buildRack()
    {
        engine->addChannel (2);
        engine->addChannel (1);
        const auto gain = known ("ZQ Test Gain");
        auto& first = channel (0);
        ASSERT_EQ (load (first, 0, gain).text, "");
        processorIn (first, 0)->getParameters()[0]->setValueNotifyingHost (0.3f);
        ASSERT_EQ (load (first, 2, known ("ZQ Test Latency")).text, "");
        processorIn (first, 2)->getParameters()[0]->setValueNotifyingHost (0.6f);
        first.slots[2].bypassed = true;
        first.applySlotBypass (2);

        auto& second = channel (1);
        second.setName ("Bass");
        ASSERT_EQ (load (second, 1, gain).text, "");
        processorIn (second, 1)->getParameters()[0]->setValueNotifyingHost (0.9f);
        ASSERT_EQ (first.setSidechainSource (4, { 1, RackChannel::tapInput }), "");
    }

    juce::String rackText() { return textOf (*engine->saveToXml()); }

    // The name of the first channel a session file holds: tells the versions
    // of a file apart.
    static juce::String versionIn (const juce::File& file)
    {
        const auto document = juce::parseXML (file);
        if (document == nullptr)
            return "<unreadable>";
        const auto* rack = document->getChildByName ("Rack");
        const auto* first = rack != nullptr ? rack->getChildByName ("Channel") : nullptr;
        return first != nullptr ? first->getStringAttribute ("name") : juce::String ("<no channel>");
    }

    static std::vector<juce::String> versionsOf (const juce::File& file)
    {
        std::vector<juce::String> versions { versionIn (file) };
        for (int n = 1; n <= 3; ++n)
        {
            const auto backup = SessionManager::getBackupFile (file, n);
            versions.push_back (backup.existsAsFile() ? versionIn (backup) : juce::String ("<missing>"));
        }
        return versions;
    }

    static std::vector<juce::String> contentsOf (const juce::File& file)
    {
        std::vector<juce::String> contents { contentAt (file) };
        for (int n = 1; n <= 3; ++n)
            contents.push_back (contentAt (SessionManager::getBackupFile (file, n)));
        return contents;
    }

    void saveAs (const juce::String& version)
    {
        channel (0).setName (version);
        sessions->markDirty();
        ASSERT_TRUE (sessions->saveSession()) << log.text();
    }

    // A new session with one channel, saved by hand three times, the
    // channel named <prefix>1, 2 and 3 in turn; its file.
    juce::File sessionSavedThreeTimes (const juce::String& name, const juce::String& prefix)
    {
        EXPECT_TRUE (sessions->createSession (name, {}));
        engine->addChannel (1);
        for (int n = 1; n <= 3; ++n)
            saveAs (prefix + juce::String (n));
        return sessionFile (name);
    }

    bool announces (const std::function<void()>& operation)
    {
        settleMessageLoop();
        messages.count = 0;
        operation();
        settleMessageLoop();
        return messages.count > 0;
    }

    void expectACrashWhileReadingToLeaveNoSessionOpen();

    // A save on a disk that fills up during it, and what it must leave.
    struct FullDiskCase
    {
        const char* name;
        bool automatic;
        juce::int64 diskBytes;     // the real disk's size
        // How much larger the new version is than the room left on the disk
        // (less than nothing: it fits, with that much to spare).
        juce::int64 newVersionOverRoom;
        bool noHardLinks;          // the replaced version is copied, not linked
        const char* shortFile;     // the file whose write runs short
    };
    static const std::vector<FullDiskCase>& fullDiskCases();
    void expectAFullDiskToLeaveEveryFileAsItWas (const FullDiskCase& c, const juce::File& parent, bool realDisk);

    int autoSaves() const { return (int) log.linesStartingWith ("[AutoSave] Session saved silently to ").size(); }

    juce::File root;
    juce::ApplicationProperties store;
    SnapshotManager snapshots { *engine };
    std::unique_ptr<juce::XmlElement> deviceState;
    EditAnnouncer deviceSetup;
    std::unique_ptr<SessionManager> sessions;
    ChangeCounter messages;
    int announcements = 0;
    std::function<void()> duringReplacement;
    // What the sessions say on screen by themselves (a failed auto-save).
    Alerts::Recorder alerts;
};

// Room left on the disk holding folder, as the file system counts it.
juce::int64 roomLeftIn (const juce::File& folder)
{
    struct statvfs disk {};
    if (::statvfs (folder.getFullPathName().toRawUTF8(), &disk) != 0)
        return -1;
    return (juce::int64) disk.f_bavail * (juce::int64) disk.f_frsize;
}

// A hand-saved session of 200 KB is replaced by a larger one. On a 512 KB
// disk the new version does not fit; on a 640 KB disk it fits, and the copy
// of the replaced version (on a file system without second names) does not.
// The sizes follow the room really left, whatever the file system keeps for
// itself.
const std::vector<Sessions::FullDiskCase>& Sessions::fullDiskCases()
{
    constexpr juce::int64 kb = 1024;
    static const std::vector<FullDiskCase> cases {
        { "hand save, the new version runs short", false, 512 * kb, 64 * kb, false, ".session.zqsn.tmp" },
        { "hand save, the copy of the replaced version runs short", false, 640 * kb, -100 * kb, true,
          ".session.zqsn.bak.tmp" },
        { "auto-save, the new version runs short", true, 512 * kb, 64 * kb, false, ".session.zqsn.tmp" },
        { "auto-save, the copy of the replaced version runs short", true, 640 * kb, -100 * kb, true,
          ".session.zqsn.bak.tmp" },
    };
    return cases;
}

void Sessions::expectAFullDiskToLeaveEveryFileAsItWas (const FullDiskCase& c, const juce::File& parent, bool realDisk)
{
    SCOPED_TRACE (c.name);
    constexpr int kb = 1024;
    alerts.clear();
    // A new session starts from the rack as it is: small, whatever the case
    // before left in it.
    deviceState = nullptr;
    ASSERT_TRUE (sessions->createSession ("Show", parent));
    const auto file = sessions->getCurrentFile();
    deviceState = deviceStateOfSize (200 * kb);
    sessions->markDirty();
    ASSERT_TRUE (sessions->saveSession()) << log.text();
    const auto before = folderContents (file.getParentDirectory());
    ASSERT_EQ (before.count ("session.zqsn.bak1"), 1u);

    // The seam's disk is as large as the real one, less what is on it.
    const auto room = realDisk ? roomLeftIn (file.getParentDirectory()) : c.diskBytes - file.getSize() - 8 * kb;
    ASSERT_GT (room + c.newVersionOverRoom, 0);
    deviceState = deviceStateOfSize ((int) (room + c.newVersionOverRoom));
    sessions->markDirty();
    const auto failSave = [&]
    {
        const StoredFileWriter::ScopedDiskLimit disk (realDisk ? -1 : room, c.noHardLinks);
        if (! c.automatic)
            return sessions->saveSession();
        sessions->setAutoSaveEnabled (true);
        sessions->timerCallback();
        return ! sessions->isDirty();
    };
    EXPECT_FALSE (failSave());
    const auto problem = sessions->getLastSaveProblem();
    if (c.automatic)
    {
        EXPECT_FALSE (failSave()) << "the next tick fails again";
    }

    EXPECT_EQ (folderContents (file.getParentDirectory()), before) << "every file byte for byte as it was";
    EXPECT_TRUE (sessions->isDirty());
    EXPECT_TRUE (problem.startsWith ("writing " + juce::String (c.shortFile) + " stopped after ")) << problem;
    EXPECT_TRUE (problem.endsWith ("No space left on device")) << problem;
    if (! c.automatic)
    {
        EXPECT_EQ (alerts.size(), 0) << "a hand save's answer goes to the menu that asked, which shows it";
        return;
    }

    // One notice for failures in a row; after a save that succeeds, the
    // next failure is told again.
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0].title, "Auto-save failed");
    EXPECT_TRUE (alerts[0].notice);
    EXPECT_TRUE (alerts[0].message.contains (file.getFullPathName()));
    EXPECT_TRUE (alerts[0].message.contains (problem)) << alerts[0].message;

    deviceState = deviceStateOfSize (10 * kb);
    sessions->markDirty();
    sessions->timerCallback();
    ASSERT_FALSE (sessions->isDirty()) << sessions->getLastSaveProblem();
    deviceState = deviceStateOfSize ((int) c.diskBytes);
    sessions->markDirty();
    {
        const StoredFileWriter::ScopedDiskLimit disk (realDisk ? -1 : 100 * kb);
        sessions->timerCallback();
    }
    EXPECT_TRUE (sessions->isDirty());
    EXPECT_EQ (alerts.size(), 2);
    sessions->setAutoSaveEnabled (false);
}

TEST_F (Sessions, ASaveThatRunsOutOfRoomLeavesEveryFileAsItWasAndSaysWhy)
{
    int n = 0;
    for (const auto& c : fullDiskCases())
        expectAFullDiskToLeaveEveryFileAsItWas (c, root.getChildFile ("seam-" + juce::String (++n)), false);
}

TEST_F (Sessions, ASaveOnANearlyFullDiskLeavesEveryFileAsItWasAndSaysWhy)
{
    int n = 0;
    for (const auto& c : fullDiskCases())
    {
        const SmallDisk disk (root.getChildFile ("disk-" + juce::String (++n)), c.diskBytes);
        if (! disk.isMounted())
            GTEST_SKIP() << "no small disk to fill: " << disk.why() << " (the same cases run through the write seam)";
        expectAFullDiskToLeaveEveryFileAsItWas (c, root.getChildFile ("disk-" + juce::String (n)), true);
    }
}

// What the next open would refuse is not written: a session its reader
// refuses (here nested deeper than it reads; too many bytes or nodes are
// found by the same check) is refused before anything is touched, saying
// why, and the session keeps its changes.
TEST_F (Sessions, ASessionItsReaderWouldRefuseIsNotWritten)
{
    ASSERT_TRUE (sessions->createSession ("Deep", {}));
    const auto file = sessions->getCurrentFile();
    const auto before = folderContents (file.getParentDirectory());

    deviceState = std::make_unique<juce::XmlElement> ("DEVICESETUP");
    auto* innermost = deviceState.get();
    for (int level = 0; level < StoredXml::maxDepth; ++level)
        innermost = innermost->createNewChildElement ("level");
    sessions->markDirty();

    EXPECT_FALSE (sessions->saveSession());

    EXPECT_EQ (folderContents (file.getParentDirectory()), before);
    EXPECT_TRUE (sessions->isDirty());
    const auto problem = sessions->getLastSaveProblem();
    EXPECT_TRUE (problem.startsWith ("the session could not be opened again: ")) << problem;
    EXPECT_TRUE (problem.contains (juce::String (StoredXml::maxDepth))) << problem;
}

TEST_F (Sessions, ASavedSessionOpensAgainWithItsChannelsPluginStatesSnapshotsAndDeviceSetup)
{
    deviceState = juce::parseXML ("<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" "
                                  "audioInputDeviceName=\"system\" audioDeviceRate=\"48000\"/>");
    ASSERT_TRUE (sessions->createSession ("Show", {}));
    const auto file = sessionFile ("Show");
    EXPECT_TRUE (log.hasLine ("Session created: " + file.getParentDirectory().getFullPathName())) << log.text();
    EXPECT_TRUE (file.getSiblingFile ("channel-presets").isDirectory());

    buildRack();
    snapshots.captureSnapshot();
    processorIn (channel (0), 0)->getParameters()[0]->setValueNotifyingHost (0.8f);
    snapshots.captureSnapshot ("Chorus");
    ASSERT_TRUE (snapshots.recallSnapshot (0));
    const auto rackBefore = rackText();
    const auto snapshotsBefore = textOf (*snapshots.createXml());
    sessions->markDirty();
    ASSERT_TRUE (sessions->saveSession());
    EXPECT_TRUE (log.hasLine ("Session saved: " + file.getFullPathName()));

    // The document: a Session of schema 2 with its three children in order,
    // written as the framework's default text (declaration, CR LF).
    const auto written = file.loadFileAsString();
    EXPECT_TRUE (written.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) << written.substring (0, 80);
    const auto document = juce::parseXML (written);
    ASSERT_NE (document, nullptr);
    EXPECT_EQ (document->getTagName(), "Session");
    EXPECT_EQ (document->getStringAttribute ("schemaVersion"), "2");
    ASSERT_EQ (document->getNumChildElements(), 3);
    EXPECT_EQ (document->getChildElement (0)->getTagName(), "Rack");
    EXPECT_EQ (document->getChildElement (1)->getTagName(), "Snapshots");
    EXPECT_EQ (document->getChildElement (2)->getTagName(), "DEVICESETUP");

    sessions->closeSession();
    EXPECT_TRUE (engine->channels.empty());
    EXPECT_EQ (snapshots.getNumSnapshots(), 0);
    EXPECT_FALSE (sessions->hasSessionFile());
    EXPECT_EQ (sessions->getSessionName(), "Untitled");
    deviceState = nullptr;

    std::unique_ptr<juce::XmlElement> handedOver;
    sessions->onDeviceSetupLoaded = [&] (const juce::XmlElement& setup)
    {
        handedOver = std::make_unique<juce::XmlElement> (setup);
    };
    const int announcementsBefore = announcements;
    ASSERT_TRUE (sessions->openSession (file.getParentDirectory())) << "a folder opens its session file";
    EXPECT_EQ (announcements, announcementsBefore + 1) << "views hear of the new channel list";
    ASSERT_TRUE (waitForPendingLoads());

    EXPECT_EQ (rackText(), rackBefore);
    EXPECT_EQ (textOf (*snapshots.createXml()), snapshotsBefore);
    ASSERT_NE (handedOver, nullptr);
    EXPECT_EQ (textOf (*handedOver), textOf (*document->getChildByName ("DEVICESETUP")));
    ASSERT_NE (sessions->getLoadedDeviceSetup(), nullptr);
    EXPECT_EQ (sessions->getSessionName(), "Show");
    EXPECT_EQ (sessions->getCurrentFile(), file);
    EXPECT_FALSE (sessions->isDirty());
    EXPECT_TRUE (log.hasLine ("Session opened: " + file.getFullPathName()));
    EXPECT_EQ (sessions->getRecentSessions()[0], file.getFullPathName());

    // The open session is the next start's recovery candidate after a crash.
    EXPECT_EQ (SessionManager::getLastOpenSessionFile().loadFileAsString(), file.getFullPathName());
    getLogsFolder().getChildFile ("crash.log").replaceWithText ("Crashed at some time");
    EXPECT_EQ (CrashReporter::checkPreviousCrash (&SessionManager::getCrashRecoveryCandidate), file);
    EXPECT_TRUE (log.hasLine ("Crash-recovery candidate: " + file.getFullPathName()));
}

TEST_F (Sessions, ABareRackOpensWithoutSnapshotsOrDeviceSetupAndIsSavedAsASession)
{
    deviceState = juce::parseXML ("<DEVICESETUP deviceType=\"JACK\"/>");
    ASSERT_TRUE (sessions->createSession ("With setup", {}));
    ASSERT_TRUE (sessions->openSession (sessionFile ("With setup")));
    ASSERT_NE (sessions->getLoadedDeviceSetup(), nullptr);
    snapshots.captureSnapshot();

    const auto bare = root.getChildFile ("bare").getChildFile ("session.zqsn");
    ASSERT_TRUE (bare.getParentDirectory().createDirectory());
    ASSERT_TRUE (bare.replaceWithText ("<Rack schemaVersion=\"1\"><Channel type=\"mono\" name=\"Solo\"/></Rack>"));

    ASSERT_TRUE (sessions->openSession (bare));
    EXPECT_EQ (sessions->getLoadedDeviceSetup(), nullptr) << "the set-up of the session opened last: none";
    EXPECT_EQ (snapshots.getNumSnapshots(), 0);
    ASSERT_EQ (engine->channels.size(), 1u);
    EXPECT_EQ (channel (0).name, "Solo");

    deviceState = nullptr;
    sessions->markDirty();
    ASSERT_TRUE (sessions->saveSession());
    const auto saved = juce::parseXML (bare);
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getTagName(), "Session");
    EXPECT_EQ (saved->getNumChildElements(), 1) << "no snapshots and no device set-up to write";
}

TEST_F (Sessions, BackupsRotateOnEverySuccessfulWriteAndStayAsTheyWereOnAFailedOne)
{
    ASSERT_TRUE (sessions->createSession ("Rotation", {}));
    const auto file = sessionFile ("Rotation");
    EXPECT_FALSE (SessionManager::getBackupFile (file, 1).exists()) << "a first write makes no backup";

    engine->addChannel (1);
    saveAs ("v1");
    EXPECT_EQ (versionsOf (file), (std::vector<juce::String> { "v1", "<no channel>", "<missing>", "<missing>" }));
    saveAs ("v2");
    saveAs ("v3");
    EXPECT_EQ (versionsOf (file), (std::vector<juce::String> { "v3", "v2", "v1", "<no channel>" }));
    saveAs ("v4");
    EXPECT_EQ (versionsOf (file), (std::vector<juce::String> { "v4", "v3", "v2", "v1" }));

    // Writes that cannot complete, by hand and by auto-save again and again.
    const auto temporary = SessionManager::getTemporaryFile (file);
    std::unique_ptr<StoredFileWriter::ScopedRefusedRename> refusedRename;
    const auto aside = root.getChildFile ("aside.zqsn");
    struct Case
    {
        const char* name;
        std::function<void()> block, unblock;
    };
    const Case cases[] = {
        { "a folder where the new version is written first",
          [&] { ASSERT_TRUE (temporary.getChildFile ("keep").create().wasOk()); },
          [&] { ASSERT_TRUE (temporary.deleteRecursively()); } },
        { "a folder where the session file goes",
          [&]
          {
              ASSERT_TRUE (file.moveFileTo (aside));
              ASSERT_TRUE (file.getChildFile ("keep").create().wasOk());
          },
          [&]
          {
              ASSERT_TRUE (file.deleteRecursively());
              ASSERT_TRUE (aside.moveFileTo (file));
          } },
        // After the backups have moved along for it.
        { "the new version cannot take the file's place",
          [&] { refusedRename = std::make_unique<StoredFileWriter::ScopedRefusedRename> (file); },
          [&] { refusedRename.reset(); } },
    };

    sessions->setAutoSaveEnabled (true);
    int version = 5;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        c.block();
        const auto before = contentsOf (file);
        const auto folderBefore = folderContents (file.getParentDirectory());
        channel (0).setName ("never written");
        sessions->markDirty();
        log.clear();

        EXPECT_FALSE (sessions->saveSession());
        for (int tick = 0; tick < 3; ++tick)
            sessions->timerCallback();

        EXPECT_EQ (contentsOf (file), before) << "the file and all three backups as they were";
        EXPECT_EQ (folderContents (file.getParentDirectory()), folderBefore) << "nothing else left or moved";
        EXPECT_TRUE (sessions->isDirty());
        EXPECT_EQ (log.countContaining ("[AutoSave] Failed to write " + file.getFullPathName() + " - will retry next tick."), 3)
            << log.text();
        EXPECT_EQ (log.countContaining ("SessionManager: failed to write " + file.getFullPathName()), 4);
        EXPECT_FALSE (log.contains ("[SessionBackup]"));
        EXPECT_EQ (temporary.existsAsFile(), false) << "no half-written version is left behind";

        c.unblock();
        const auto current = versionIn (file);
        saveAs ("v" + juce::String (version++));
        EXPECT_EQ (versionsOf (file)[1], current) << "the next good write rotates as usual";
    }
}

// Auto-saves do not push the hand-saved versions out of the backups: a
// version goes into them only when it was saved by hand. A session from
// before the program told the two apart counts as saved by hand.
TEST_F (Sessions, AutoSavesLeaveTheHandSavedVersionsAmongTheBackups)
{
    const auto file = sessionSavedThreeTimes ("Keep", "h");
    ASSERT_EQ (versionsOf (file), (std::vector<juce::String> { "h3", "h2", "h1", "<no channel>" }));

    sessions->setAutoSaveEnabled (true);
    const auto autoSave = [&] (const juce::String& version)
    {
        channel (0).setName (version);
        sessions->markDirty();
        sessions->timerCallback();
    };

    const struct
    {
        const char* step;
        std::function<void()> act;
        std::vector<juce::String> versions;
    } steps[] = {
        { "three auto-saves", [&] { autoSave ("a1"); autoSave ("a2"); autoSave ("a3"); }, { "a3", "h3", "h2", "h1" } },
        { "a save by hand replaces the auto-saved version", [&] { saveAs ("h4"); }, { "h4", "h3", "h2", "h1" } },
        { "the next auto-save keeps it", [&] { autoSave ("a4"); }, { "a4", "h4", "h3", "h2" } },
        // Saved by hand without a change, the auto-saved version is the
        // user's own: the next auto-save keeps it.
        { "a save by hand of the auto-saved version", [&] { sessions->markDirty(); ASSERT_TRUE (sessions->saveSession()); },
          { "a4", "h4", "h3", "h2" } },
        { "and auto-saves after it", [&] { autoSave ("a5"); autoSave ("a6"); }, { "a6", "a4", "h4", "h3" } },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.step);
        step.act();
        EXPECT_EQ (versionsOf (file), step.versions) << log.text();
        EXPECT_FALSE (sessions->isDirty());
    }
}

// An earlier version opened in the file's place (a backup, or what an
// interrupted save left) writes nothing by itself, and the first save after
// it keeps the version it replaces, auto-saved or not: the newest version
// is never lost to a look at an older one.
TEST_F (Sessions, OpeningAnEarlierVersionNeverLosesTheNewestOne)
{
    const struct
    {
        const char* road;
        bool interruptedVersion, byHand;
        std::vector<juce::String> versions;
    } cases[] = {
        { "a backup saved by hand", false, true, { "h3", "a2", "h3", "h2" } },
        { "a backup auto-saved after an edit", false, false, { "edited", "a2", "h3", "h2" } },
        { "an interrupted save's version saved by hand", true, true, { "cut", "a2", "h3", "h2" } },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.road);
        const auto file = sessionSavedThreeTimes ("Newest " + juce::String (++n), "h");
        sessions->setAutoSaveEnabled (true);
        const auto editAndTick = [&] (const juce::String& version)
        {
            channel (0).setName (version);
            settleMessageLoop();
            sessions->timerCallback();
        };
        editAndTick ("a1");
        editAndTick ("a2");
        const std::vector<juce::String> before { "a2", "h3", "h2", "h1" };
        ASSERT_EQ (versionsOf (file), before) << log.text();

        auto opened = SessionManager::getBackupFile (file, 1);
        if (c.interruptedVersion)
        {
            opened = SessionManager::getInterruptedSaveFile (file);
            const auto text = SessionManager::getBackupFile (file, 1).loadFileAsString();
            ASSERT_TRUE (opened.replaceWithText (text.replace ("name=\"h3\"", "name=\"cut\"")));
        }
        ASSERT_TRUE (sessions->openSession (opened)) << log.text();
        settleMessageLoop();
        EXPECT_TRUE (sessions->isDirty()) << "the rack differs from the file";

        for (int tick = 0; tick < 3; ++tick)
            sessions->timerCallback();
        EXPECT_EQ (versionsOf (file), before) << "auto-save wrote a version the user only opened";

        if (c.byHand)
        {
            ASSERT_TRUE (sessions->saveSession());
        }
        else
        {
            editAndTick ("edited");
        }
        EXPECT_EQ (versionsOf (file), c.versions) << log.text();
        EXPECT_FALSE (sessions->isDirty());

        // From there on the usual rules: an auto-save keeps a version saved
        // by hand and nothing of one auto-saved.
        editAndTick ("later");
        const auto& v = c.versions;
        const std::vector<juce::String> after = c.byHand ? std::vector<juce::String> { "later", v[0], v[1], v[2] }
                                                         : std::vector<juce::String> { "later", v[1], v[2], v[3] };
        EXPECT_EQ (versionsOf (file), after);
        sessions->setAutoSaveEnabled (false);
    }
}

// A save whose bytes the file holds already (after a snapshot recall that
// changed nothing, say) writes nothing and moves no backup, by hand or by
// auto-save.
TEST_F (Sessions, ASaveOfTheSameBytesLeavesTheFileAndItsBackupsAlone)
{
    ASSERT_TRUE (sessions->createSession ("Same", {}));
    const auto file = sessionFile ("Same");
    engine->addChannel (1);
    saveAs ("v1");
    saveAs ("v2");
    snapshots.captureSnapshot ("Song");
    ASSERT_TRUE (sessions->saveSession());
    const auto before = contentsOf (file);
    const auto written = file.getLastModificationTime();
    sessions->setAutoSaveEnabled (true);

    for (const char* road : { "by hand", "auto-save" })
    {
        SCOPED_TRACE (road);
        ASSERT_TRUE (snapshots.recallSnapshot (0));
        sessions->markDirty();
        log.clear();
        if (juce::String (road) == "by hand")
            EXPECT_TRUE (sessions->saveSession());
        else
            sessions->timerCallback();

        EXPECT_EQ (contentsOf (file), before);
        EXPECT_EQ (file.getLastModificationTime(), written);
        EXPECT_FALSE (SessionManager::getTemporaryFile (file).exists());
        EXPECT_FALSE (sessions->isDirty());
        EXPECT_TRUE (log.contains (file.getFullPathName() + " already holds this session")) << log.text();
    }
}

// Each backup, and the version an interrupted save left, opens from the
// open dialog as the content of its session: saving makes it the current
// version and keeps the one it replaces.
TEST_F (Sessions, ABackupOpensAsItsSessionsContentAndASaveMakesItCurrent)
{
    const auto file = sessionSavedThreeTimes ("Versions", "v");

    const auto patterns = juce::StringArray::fromTokens (SessionManager::getOpenablePatterns(), ";", "");
    for (const auto& name : { "session.zqsn", "session.zqsn.bak1", "session.zqsn.bak3", "session.zqsn.interrupted",
                              "session.zqsn.recovered" })
        EXPECT_TRUE (std::any_of (patterns.begin(), patterns.end(),
                                  [&] (const juce::String& p) { return juce::String (name).matchesWildcard (p, true); }))
            << name << " is not offered by " << SessionManager::getOpenablePatterns();
    EXPECT_EQ (SessionManager::getSessionFileOfVersion (file.getSiblingFile ("notes.bak1")), juce::File());
    EXPECT_EQ (SessionManager::getSessionFileOfVersion (file.getSiblingFile ("session.zqsn.bak4")), juce::File());

    ASSERT_TRUE (sessions->openSession (SessionManager::getBackupFile (file, 2))) << log.text();
    EXPECT_EQ (channel (0).getDisplayName(), "v1");
    EXPECT_EQ (sessions->getCurrentFile(), file) << "saves go to the session file, not to the backup";
    EXPECT_TRUE (sessions->isDirty()) << "the rack differs from the session file";
    EXPECT_EQ (sessions->getRecentSessions()[0], file.getFullPathName());

    ASSERT_TRUE (sessions->saveSession());
    EXPECT_EQ (versionsOf (file), (std::vector<juce::String> { "v1", "v3", "v2", "v1" }));
}

// What an interrupted save leaves beside the session file: an unfinished
// document is removed, a complete one (the newest version, cut short just
// before it took the file's place) kept where the open dialog finds it.
TEST_F (Sessions, WhatAnInterruptedSaveLeftIsRemovedOrKeptWhenTheSessionOpens)
{
    ASSERT_TRUE (sessions->createSession ("Cut", {}));
    const auto file = sessionFile ("Cut");
    engine->addChannel (1);
    saveAs ("saved");
    channel (0).setName ("newest");
    const auto complete = textOf (*engine->saveToXml());
    const auto temporary = SessionManager::getTemporaryFile (file);
    const auto kept = SessionManager::getInterruptedSaveFile (file);

    const struct
    {
        const char* name;
        juce::String left;
        bool keeps;
    } cases[] = {
        { "cut off in the middle", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session schemaVersion=\"2\"><Rack", false },
        { "empty", "", false },
        { "complete", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session schemaVersion=\"2\">" + complete + "</Session>",
          true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        kept.deleteFile();
        ASSERT_TRUE (temporary.replaceWithText (c.left));
        sessions->closeSession();
        log.clear();

        ASSERT_TRUE (sessions->openSession (file)) << log.text();
        EXPECT_FALSE (temporary.exists());
        EXPECT_EQ (kept.existsAsFile(), c.keeps);
        EXPECT_EQ (channel (0).getDisplayName(), "saved") << "the session file is what opens";
        EXPECT_TRUE (log.contains (c.keeps ? "kept as session.zqsn.interrupted" : "removed the unfinished file"))
            << log.text();
    }

    ASSERT_TRUE (sessions->openSession (kept));
    EXPECT_EQ (channel (0).getDisplayName(), "newest");
    EXPECT_EQ (sessions->getCurrentFile(), file);
}

// A run ended from outside, where nobody can be asked: unsaved changes go to
// a version of their own (beside the session, or in the sessions folder for
// a rack without one), never over the session file or its backups; the next
// start opens that version with its changes still unsaved.
TEST_F (Sessions, UnsavedChangesAreKeptInARecoveryVersionThatOpensStillUnsaved)
{
    const auto file = sessionSavedThreeTimes ("Show", "v");
    const auto recovery = SessionManager::getRecoveryFile (file);
    const auto untitled = shows().getChildFile ("Untitled.zqsn.recovered");
    SessionManager::clearRecoveryNote();

    EXPECT_EQ (sessions->writeRecoveryVersion(), juce::File()) << "nothing unsaved, nothing written";
    EXPECT_FALSE (recovery.exists());
    EXPECT_EQ (SessionManager::getPendingRecoveryVersion(), juce::File());

    const auto saved = contentsOf (file);
    channel (0).setName ("unsaved");
    sessions->markDirty();
    EXPECT_EQ (sessions->writeRecoveryVersion(), recovery) << log.text();
    EXPECT_EQ (contentsOf (file), saved) << "the session file and its backups stay as they were";
    EXPECT_EQ (versionIn (recovery), "unsaved");
    EXPECT_EQ (SessionManager::getPendingRecoveryVersion(), recovery);
    EXPECT_TRUE (log.contains ("[Recovery] the unsaved changes of Show were written to " + recovery.getFullPathName()))
        << log.text();

    // A rack with no session.
    sessions->closeSession();
    engine->addChannel (1);
    channel (0).setName ("no session");
    sessions->markDirty();
    EXPECT_EQ (sessions->writeRecoveryVersion(), untitled) << log.text();
    EXPECT_EQ (SessionManager::getPendingRecoveryVersion(), untitled);

    const struct
    {
        juce::File version;
        const char* firstChannel;
        juce::File openFile;
    } cases[] = { { recovery, "unsaved", file }, { untitled, "no session", {} } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.firstChannel);
        sessions->closeSession();
        ASSERT_TRUE (sessions->openRecoveryVersion (c.version)) << log.text();
        EXPECT_EQ (channel (0).getDisplayName(), c.firstChannel);
        EXPECT_EQ (sessions->getCurrentFile(), c.openFile);
        EXPECT_TRUE (sessions->isDirty()) << "the changes are still unsaved";
    }
    EXPECT_EQ (contentsOf (file), saved);
}

// The recovery version is written at the moment the run is ended from
// outside: it counts an edit whose news is still on its way (a plug-in's
// parameter, seen by the watch's next look; a rename, announced by message),
// and a slot whose plug-in is still on its way back is written as it was
// stored, not emptied.
TEST_F (Sessions, TheRecoveryVersionHoldsTheLastEditsAndThePlugInsStillLoading)
{
    ASSERT_TRUE (sessions->createSession ("Show", {}));
    buildRack();
    ASSERT_TRUE (waitForPendingLoads());
    ASSERT_TRUE (sessions->saveSession()) << log.text();
    settleMessageLoop();
    ASSERT_FALSE (sessions->isDirty());
    const auto file = sessions->getCurrentFile();
    const auto recovery = SessionManager::getRecoveryFile (file);

    const struct
    {
        const char* name;
        std::function<void()> edit;
        std::function<bool (const juce::XmlElement& rack)> kept;
    } edits[] = {
        { "a plug-in's parameter",
          [&] { processorIn (channel (1), 1)->getParameters()[0]->setValueNotifyingHost (0.125f); },
          [] (const juce::XmlElement&) { return true; } },
        { "a rename", [&] { channel (1).setName ("Renamed"); },
          [] (const juce::XmlElement& rack) { return rack.getChildElement (1)->getStringAttribute ("name") == "Renamed"; } },
    };
    for (const auto& e : edits)
    {
        SCOPED_TRACE (e.name);
        recovery.deleteFile();
        e.edit(); // and no message handled after it
        ASSERT_EQ (sessions->writeRecoveryVersion(), recovery) << log.text();
        const auto document = juce::parseXML (recovery);
        ASSERT_NE (document, nullptr);
        EXPECT_TRUE (e.kept (*document->getChildByName ("Rack")));
        ASSERT_TRUE (sessions->saveSession());
        settleMessageLoop();
    }

    // The session opened again, its plug-ins on their way, and a change.
    const auto stored = juce::parseXML (file);
    ASSERT_TRUE (sessions->openSession (file));
    ASSERT_GT (engine->pendingLoadCount.load(), 0);
    channel (1).setName ("While loading");
    recovery.deleteFile();
    ASSERT_EQ (sessions->writeRecoveryVersion(), recovery) << log.text();
    ASSERT_TRUE (waitForPendingLoads());
    const auto written = juce::parseXML (recovery);
    ASSERT_NE (written, nullptr);
    const auto* storedRack = stored->getChildByName ("Rack");
    const auto* writtenRack = written->getChildByName ("Rack");
    for (const auto& [c, slot] : { std::pair { 0, 0 }, std::pair { 0, 2 }, std::pair { 1, 1 } })
    {
        SCOPED_TRACE ("channel " + juce::String (c) + ", slot " + juce::String (slot));
        const auto* was = storedRack->getChildElement (c)->getChildElement (slot);
        const auto* now = writtenRack->getChildElement (c)->getChildElement (slot);
        ASSERT_NE (now->getChildByName ("PLUGIN"), nullptr) << "a plug-in still loading is not written as an empty slot";
        ASSERT_NE (now->getChildByName ("State"), nullptr);
        EXPECT_EQ (now->getChildByName ("State")->getAllSubText(), was->getChildByName ("State")->getAllSubText());
        EXPECT_EQ (now->getStringAttribute ("bypassed"), was->getStringAttribute ("bypassed"));
    }
    EXPECT_EQ (writtenRack->getChildElement (1)->getStringAttribute ("name"), "While loading");
}

// A recovery version the disk has no room for: the loss, where it was to go
// and why are noted for the next start to tell; a later write that succeeds
// takes the note away.
TEST_F (Sessions, ARecoveryVersionThatCannotBeWrittenIsNotedForTheNextStart)
{
    const auto folder = root.getChildFile ("small");
    const SmallDisk disk (folder, 256 * 1024);
    if (! disk.isMounted())
        GTEST_SKIP() << "no small disk: " << disk.why();
    SessionManager::clearRecoveryFailure();
    sessions->setSessionsFolder (folder);
    engine->addChannel (1);
    channel (0).setName ("unsaved");
    sessions->markDirty();
    const auto target = folder.getChildFile (SessionManager::untitledRecoveryName);
    {
        juce::FileOutputStream filler (folder.getChildFile ("filler"));
        ASSERT_TRUE (filler.openedOk());
        const juce::MemoryBlock chunk (4096, true);
        while (filler.write (chunk.getData(), chunk.getSize()) && filler.getStatus().wasOk())
            filler.flush();
    }

    EXPECT_EQ (sessions->writeRecoveryVersion(), juce::File());
    EXPECT_FALSE (target.existsAsFile());
    const auto failure = SessionManager::getRecoveryFailure();
    EXPECT_EQ (failure.target, target);
    EXPECT_TRUE (failure.reason.contains ("No space left on device")) << failure.reason;

    folder.getChildFile ("filler").deleteFile();
    EXPECT_EQ (sessions->writeRecoveryVersion(), target) << log.text();
    EXPECT_EQ (SessionManager::getRecoveryFailure().target, juce::File());
    SessionManager::clearRecoveryNote();
}

TEST_F (Sessions, AutoSaveWritesOnlyAChangedSessionInConfigModeWithNoPluginLoading)
{
    {
        auto* user = store.getUserSettings();
        user->setValue ("autoSaveEnabled", true);
        user->setValue ("autoSaveIntervalSec", 45);
        const auto reading = makeManager (&store);
        EXPECT_TRUE (reading->isAutoSaveEnabled());
        EXPECT_EQ (reading->getAutoSaveIntervalSeconds(), 60) << "only 30, 60 and 120 are taken";
        EXPECT_TRUE (reading->isTimerRunning());
        EXPECT_EQ (reading->getTimerInterval(), 60000);

        reading->setAutoSaveInterval (30);
        EXPECT_EQ (reading->getTimerInterval(), 30000);
        EXPECT_EQ (user->getIntValue ("autoSaveIntervalSec"), 30);
        reading->setAutoSaveEnabled (false);
        EXPECT_FALSE (reading->isTimerRunning());
        EXPECT_FALSE (user->getBoolValue ("autoSaveEnabled", true));
    }

    ASSERT_TRUE (sessions->createSession ("Auto", {}));
    const auto file = sessionFile ("Auto");
    sessions->setAutoSaveEnabled (true);
    EXPECT_TRUE (sessions->isTimerRunning());
    engine->addChannel (1);
    channel (0).setName ("edited");

    sessions->timerCallback();
    EXPECT_EQ (autoSaves(), 0) << "a clean session is not written";
    EXPECT_EQ (versionIn (file), "<no channel>");

    sessions->markDirty();
    sessions->timerCallback();
    EXPECT_EQ (autoSaves(), 1);
    EXPECT_TRUE (log.hasLine ("[AutoSave] Session saved silently to " + file.getFullPathName())) << log.text();
    EXPECT_EQ (versionIn (file), "edited");
    EXPECT_FALSE (sessions->isDirty());
    sessions->timerCallback();
    EXPECT_EQ (autoSaves(), 1);

    // Nothing is written during a show; the next tick in Config Mode writes.
    mode.setMode (PerformanceMode::Live);
    sessions->markDirty();
    sessions->timerCallback();
    EXPECT_EQ (autoSaves(), 1);
    mode.setMode (PerformanceMode::Config);
    sessions->timerCallback();
    EXPECT_EQ (autoSaves(), 2);

    // Nor while a plug-in is on its way into the rack.
    sessions->markDirty();
    channel (0).loadPluginIntoSlot (0, known ("ZQ Test Gain"), nullptr, false);
    ASSERT_GT (engine->pendingLoadCount.load(), 0);
    sessions->timerCallback();
    EXPECT_EQ (autoSaves(), 2);
    EXPECT_FALSE (log.contains ("refusing to save")) << "the tick waits quietly";
    ASSERT_TRUE (waitForPendingLoads());
    sessions->timerCallback();
    EXPECT_EQ (autoSaves(), 3);

    // Switched off, the next tick stops the timer.
    sessions->markDirty();
    sessions->setAutoSaveEnabled (false);
    sessions->timerCallback();
    EXPECT_EQ (autoSaves(), 3);
    EXPECT_FALSE (sessions->isTimerRunning());

    // Without an open session a tick does nothing.
    sessions->setAutoSaveEnabled (true);
    sessions->closeSession();
    sessions->markDirty();
    sessions->timerCallback();
    EXPECT_EQ (autoSaves(), 3);
}

TEST_F (Sessions, TheRecentListIsNewestFirstWithoutDuplicatesAndAtMostTwelve)
{
    auto* user = store.getUserSettings();
    user->setValue ("recentSessions", "/a\r\n/b\r/c\n\n   \n/b\n/A");
    EXPECT_EQ (sessions->getRecentSessions(), juce::StringArray ({ "/a", "/b", "/c", "/A" }));

    // An edited settings file may list any number: the newest twelve are read.
    juce::StringArray many;
    for (int i = 1; i <= 5000; ++i)
        many.add ("/edited/" + juce::String (i));
    user->setValue ("recentSessions", many.joinIntoString ("\n"));
    EXPECT_EQ (sessions->getRecentSessions(), juce::StringArray (many.begin(), 12));

    user->removeValue ("recentSessions");
    for (int i = 1; i <= 14; ++i)
        sessions->addToRecentSessions ("/shows/" + juce::String (i));
    auto recent = sessions->getRecentSessions();
    EXPECT_EQ (recent.size(), 12);
    EXPECT_EQ (recent[0], "/shows/14");
    EXPECT_EQ (recent[11], "/shows/3");

    sessions->addToRecentSessions ("/shows/5");
    recent = sessions->getRecentSessions();
    EXPECT_EQ (recent.size(), 12);
    EXPECT_EQ (recent[0], "/shows/5");
    EXPECT_EQ (recent.indexOf ("/shows/5", false, 1), -1) << "no second entry";
    EXPECT_EQ (recent[11], "/shows/3");
    EXPECT_EQ (user->getValue ("recentSessions").upToFirstOccurrenceOf ("\n", false, false), "/shows/5");
    EXPECT_EQ (juce::PropertiesFile (user->getFile(), {}).getValue ("recentSessions"), user->getValue ("recentSessions"))
        << "the settings file holds the list as soon as it changes";

    // Paths that differ only in letter case are two sessions.
    user->removeValue ("recentSessions");
    ASSERT_TRUE (sessions->createSession ("Case", {}));
    ASSERT_TRUE (sessions->createSession ("case", {}));
    ASSERT_TRUE (sessions->openSession (sessionFile ("Case")));
    juce::StringArray bothCases;
    bothCases.add (sessionFile ("Case").getFullPathName());
    bothCases.add (sessionFile ("case").getFullPathName());
    EXPECT_EQ (sessions->getRecentSessions(), bothCases);

    // Without a settings store there is no list and no stored folder.
    const auto withoutSettings = makeManager (nullptr);
    withoutSettings->addToRecentSessions ("/x");
    EXPECT_TRUE (withoutSettings->getRecentSessions().isEmpty());
    EXPECT_EQ (withoutSettings->getSessionsFolder(), KnownFolders::desktop().getChildFile ("ZQ Corvane Sessions"));
}

TEST_F (Sessions, TheSessionsFolderIsTheStoredOneWhenUsableElseTheDesktopDefault)
{
    const auto desktopDefault = KnownFolders::desktop().getChildFile ("ZQ Corvane Sessions");
    EXPECT_EQ (sessions->getSessionsFolder(), shows());

    const auto elsewhere = root.getChildFile ("elsewhere").getChildFile ("deeper");
    sessions->setSessionsFolder (elsewhere);
    EXPECT_TRUE (elsewhere.isDirectory()) << "created when set";
    EXPECT_EQ (store.getUserSettings()->getValue ("sessionsFolder"), elsewhere.getFullPathName());
    ASSERT_TRUE (sessions->createSession ("Here", {}));
    EXPECT_TRUE (elsewhere.getChildFile ("Here").getChildFile ("session.zqsn").existsAsFile());

    const auto aFile = root.getChildFile ("plain-file");
    ASSERT_TRUE (aFile.replaceWithText ("x"));
    for (const auto& stored : { aFile.getFullPathName(), juce::String ("relative/folder") })
    {
        store.getUserSettings()->setValue ("sessionsFolder", stored);
        EXPECT_EQ (sessions->getSessionsFolder(), desktopDefault) << stored;
    }

    sessions->setSessionsFolder ({});
    EXPECT_FALSE (store.getUserSettings()->containsKey ("sessionsFolder"));
    EXPECT_EQ (sessions->getSessionsFolder(), desktopDefault);
    EXPECT_TRUE (desktopDefault.isDirectory());
}

TEST_F (Sessions, MarkDirtyChangesTheSessionAndEveryWriteOrReadMakesItClean)
{
    EXPECT_FALSE (sessions->isDirty());
    EXPECT_TRUE (announces ([&] { sessions->markDirty(); })) << "an unsaved rack can change too";
    EXPECT_TRUE (sessions->isDirty());
    EXPECT_FALSE (announces ([&] { sessions->markDirty(); })) << "already changed: no message";
    EXPECT_TRUE (announces ([&] { sessions->markClean(); }));
    EXPECT_TRUE (announces ([&] { sessions->markClean(); })) << "clean always announces";

    const auto check = [&] (const char* step, const std::function<bool()>& command, bool expectSuccess)
    {
        sessions->markDirty();
        EXPECT_EQ (command(), expectSuccess) << step;
        EXPECT_EQ (sessions->isDirty(), ! expectSuccess) << step;
    };
    check ("create", [&] { return sessions->createSession ("Dirty", {}); }, true);
    engine->addChannel (1);
    check ("save", [&] { return sessions->saveSession(); }, true);
    check ("save as", [&] { return sessions->saveSessionAs ("Dirty copy", {}); }, true);
    check ("open", [&] { return sessions->openSession (sessionFile ("Dirty")); }, true);
    check ("open a missing file", [&] { return sessions->openSession (sessionFile ("Nowhere")); }, false);
    EXPECT_TRUE (log.hasLine ("SessionManager: cannot open '" + sessionFile ("Nowhere").getFullPathName() + "' - not found"));
    check ("close", [&] { sessions->closeSession(); return true; }, true);

    // A save refused while plug-ins load leaves the session changed.
    ASSERT_TRUE (sessions->openSession (sessionFile ("Dirty")));
    sessions->markDirty();
    channel (0).loadPluginIntoSlot (0, known ("ZQ Test Gain"), nullptr, false);
    const int loading = engine->pendingLoadCount.load();
    ASSERT_GT (loading, 0);
    EXPECT_FALSE (sessions->saveSession());
    EXPECT_TRUE (sessions->isDirty());
    EXPECT_TRUE (log.hasLine ("SessionManager: refusing to save - " + juce::String (loading) + " plugin(s) still loading"))
        << log.text();
    ASSERT_TRUE (waitForPendingLoads());
}

// The session marks itself changed when the rack, the snapshots or the device
// set-up announce an edit, once the announcement arrives; a state they put
// back, and an edit written before the announcement arrived, mark nothing.
// The device set-up changes only a session that has a file.
TEST_F (Sessions, TheSessionMarksItselfWhenWhatItStoresIsEdited)
{
    struct Case
    {
        const char* change;
        std::function<void()> make;
        bool withFile, marks;
    };
    const Case cases[] = {
        { "a channel added", [&] { engine->addChannel (1); }, true, true },
        { "a channel renamed", [&] { channel (0).setName ("Kick"); }, true, true },
        { "a snapshot captured", [&] { snapshots.captureSnapshot(); }, true, true },
        { "a snapshot renamed", [&] { snapshots.renameSnapshot (0, "Verse"); }, true, true },
        { "a snapshot recalled", [&] { ASSERT_TRUE (snapshots.recallSnapshot (0)); }, true, true },
        { "the snapshots read from a file",
          [&] {
              const auto stored = snapshots.createXml();
              ASSERT_NE (stored, nullptr);
              ASSERT_TRUE (snapshots.restoreFromXml (*stored));
          },
          true, false },
        { "the device set-up edited", [&] { deviceSetup.announceEdit(); }, true, true },
        { "a rack put back", [&] { const EditAnnouncer::ScopedRestore restoring (*engine); engine->addChannel (2); }, true, false },
        { "the device set-up the program chose", [&] { deviceSetup.announceChange(); }, true, false },
        { "Mute Enable switched", [&] { engine->setMuteEnabled (! engine->muteEnabled.load()); }, true, false },
        { "a channel added and the session saved before the news came",
          [&] { engine->addChannel (1); ASSERT_TRUE (sessions->saveSession()); }, true, false },
        { "a channel added to a rack without a session", [&] { engine->addChannel (1); }, false, true },
        { "the device set-up edited without a session", [&] { deviceSetup.announceEdit(); }, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.change);
        if (c.withFile && ! sessions->hasSessionFile())
        {
            ASSERT_TRUE (sessions->createSession ("Marks", {}));
        }
        if (! c.withFile && sessions->hasSessionFile())
            sessions->closeSession();
        if (engine->channels.empty())
            engine->addChannel (2);
        if (sessions->hasSessionFile())
        {
            ASSERT_TRUE (sessions->saveSession());
        }
        else
        {
            sessions->markClean();
        }
        settleMessageLoop();
        ASSERT_FALSE (sessions->isDirty());

        c.make();
        EXPECT_FALSE (sessions->isDirty() && ! c.marks) << "nothing marked before the message";
        settleMessageLoop();
        EXPECT_EQ (sessions->isDirty(), c.marks);
    }
}

TEST_F (Sessions, CreateRefusesUnusableNamesBusyRacksAndFoldersInUseBeforeItEmptiesAnything)
{
    ASSERT_TRUE (sessions->createSession ("Current", {}));
    engine->addChannel (2);
    const auto current = sessionFile ("Current");
    const auto rackBefore = rackText();

    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto entriesOfShows = [&]
    {
        juce::StringArray names;
        for (const auto& entry : shows().findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (entry.getFileName());
        names.sort (false);
        return names;
    };
    auto showsBefore = entriesOfShows();
    const auto expectUntouched = [&] (const juce::String& why)
    {
        EXPECT_EQ (sessions->getCurrentFile(), current) << why;
        EXPECT_EQ (rackText(), rackBefore) << why;
        EXPECT_EQ (entriesOfShows(), showsBefore) << why;
        EXPECT_FALSE (root.getChildFile ("session.zqsn").exists()) << why;
        EXPECT_FALSE (home.getChildFile ("session.zqsn").exists()) << why;
        EXPECT_FALSE (root.getChildFile ("b").exists()) << why;
    };
    const auto expectRefused = [&] (const juce::String& name, SessionManager::CreateOutcome expected)
    {
        auto outcome = SessionManager::CreateOutcome::created;
        EXPECT_FALSE (sessions->createSession (name, {}, &outcome)) << "'" << name << "'";
        EXPECT_EQ (outcome, expected) << "'" << name << "'";
        EXPECT_FALSE (sessions->saveSessionAs (name, {})) << "'" << name << "'";
        expectUntouched ("name '" + name + "'");
    };

    // Names that make no folder of their own directly in the sessions
    // folder: empty once made legal; only dots (the sessions folder itself or
    // the one above it); a home folder, as the framework reads a leading "~"
    // (the test's home holds files, so a save as would have reused it); a
    // path that leads out of the sessions folder.
    for (const char* name : { "", "   ", "///", "?*", ".", "..", "...", " .. ", "~", "~x", " ~backup ", "~/x",
                              "@~", "~root", "a/../../b", "../b", "a/..", "/tmp/x", "x/../../../b" })
        expectRefused (name, SessionManager::CreateOutcome::unusableName);

    // A folder in use, even only by a hidden file.
    const auto used = shows().getChildFile ("Used");
    ASSERT_TRUE (used.getChildFile (".hidden").create().wasOk());
    showsBefore = entriesOfShows();
    auto outcome = SessionManager::CreateOutcome::created;
    EXPECT_FALSE (sessions->createSession ("Used", {}, &outcome));
    EXPECT_EQ (outcome, SessionManager::CreateOutcome::folderInUse);
    EXPECT_TRUE (log.hasLine ("SessionManager: target folder already exists and is not empty: " + used.getFullPathName()));
    expectUntouched ("folder in use");

    // A plug-in on its way: the rack is not emptied for a save that would be
    // refused, and the caller can tell this refusal from the others.
    channel (0).loadPluginIntoSlot (0, known ("ZQ Test Gain"), nullptr, false);
    EXPECT_FALSE (sessions->createSession ("Busy", {}, &outcome));
    EXPECT_EQ (outcome, SessionManager::CreateOutcome::pluginsLoading);
    EXPECT_FALSE (sessions->saveSessionAs ("Busy", {}));
    EXPECT_EQ (log.countContaining ("SessionManager: refusing to save - 1 plugin(s) still loading"), 2);
    EXPECT_FALSE (shows().getChildFile ("Busy").exists());
    ASSERT_TRUE (waitForPendingLoads());
    EXPECT_EQ (engine->channels.size(), 1u);

    // An existing empty folder is used; another parent folder can be named;
    // characters a folder name cannot hold are dropped from a name that
    // stays inside the sessions folder.
    ASSERT_TRUE (shows().getChildFile ("Empty").createDirectory());
    EXPECT_TRUE (sessions->createSession (" Empty ", {}, &outcome));
    EXPECT_EQ (outcome, SessionManager::CreateOutcome::created);
    EXPECT_EQ (sessions->getCurrentFile(), sessionFile ("Empty"));
    EXPECT_TRUE (sessions->createSession ("AC/DC?", {}));
    EXPECT_EQ (sessions->getCurrentFile(), sessionFile ("ACDC"));
    EXPECT_TRUE (sessions->saveSessionAs ("x~", {}));
    EXPECT_EQ (sessions->getCurrentFile(), sessionFile ("x~"));
    const auto parent = root.getChildFile ("other parent");
    EXPECT_TRUE (sessions->createSession ("Elsewhere", parent));
    EXPECT_TRUE (parent.getChildFile ("Elsewhere").getChildFile ("session.zqsn").existsAsFile());
}

TEST_F (Sessions, ACreateThatCannotWriteLeavesNoSessionOpenAndTheRackMarkedChanged)
{
    ASSERT_TRUE (sessions->createSession ("Old", {}));
    engine->addChannel (1);
    channel (0).setName ("old show");
    sessions->markDirty();
    ASSERT_TRUE (sessions->saveSession());
    const auto old = sessionFile ("Old");
    const auto oldContents = contentsOf (old);

    // Something takes the new file's place while the rack is being emptied.
    const auto blocked = sessionFile ("New");
    duringReplacement = [&] { blocked.getChildFile ("keep").create(); };
    EXPECT_FALSE (sessions->createSession ("New", {}));
    duringReplacement = nullptr;

    EXPECT_FALSE (sessions->hasSessionFile()) << "the old session no longer stands for this rack";
    EXPECT_TRUE (sessions->isDirty());
    EXPECT_FALSE (SessionManager::getLastOpenSessionFile().exists());
    EXPECT_TRUE (log.hasLine ("SessionManager: the new session could not be written - no session is open now and the "
                              "rack is marked as changed."))
        << log.text();

    sessions->setAutoSaveEnabled (true);
    sessions->timerCallback();
    EXPECT_FALSE (sessions->saveSession());
    EXPECT_EQ (contentsOf (old), oldContents) << "nothing writes the empty rack over the old session";
}

TEST_F (Sessions, DamagedOrForeignFilesOpenSafelyAndLeaveTheOpenSessionUsable)
{
    ASSERT_TRUE (sessions->createSession ("Current", {}));
    engine->addChannel (2);
    ASSERT_EQ (load (channel (0), 0, known ("ZQ Test Gain")).text, "");
    snapshots.captureSnapshot();
    sessions->markDirty();
    ASSERT_TRUE (sessions->saveSession());
    const auto current = sessionFile ("Current");
    const auto whole = current.loadFileAsString();

    struct Case
    {
        const char* name;
        juce::String content;
        juce::String expectedLogStart; // the path follows where it is not inside
    };
    const Case cases[] = {
        { "cut in half", whole.substring (0, whole.length() / 2), "SessionManager: failed to parse XML from " },
        { "empty", "", "SessionManager: failed to parse XML from " },
        { "not XML at all", juce::String ("PK\x03\x04 this is a zip, not a session"),
          "SessionManager: failed to parse XML from " },
        { "wrong root", "<Sesion schemaVersion=\"2\"><Rack/></Sesion>", "SessionManager: unrecognised root element 'Sesion' in " },
        { "no Rack child", "<Session schemaVersion=\"2\"><Rak/><Snapshots/></Session>",
          "SessionManager: <Session> file has no <Rack> child" },
    };

    auto* instance = processorIn (channel (0), 0);
    const auto rackBefore = rackText();
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto bad = root.getChildFile ("bad-" + juce::String (++n)).getChildFile ("session.zqsn");
        ASSERT_TRUE (bad.getParentDirectory().createDirectory());
        if (c.content.isEmpty())
            ASSERT_TRUE (bad.create().wasOk());
        else
            ASSERT_TRUE (bad.replaceWithData (c.content.toRawUTF8(), c.content.getNumBytesAsUTF8()));
        const auto badBytes = contentAt (bad);
        log.clear();

        EXPECT_FALSE (sessions->openSession (bad));
        EXPECT_EQ (log.linesStartingWith (c.expectedLogStart).size(), 1u) << log.text();
        EXPECT_EQ (contentAt (bad), badBytes) << "the file is never written by the attempt";
        EXPECT_FALSE (SessionManager::getBackupFile (bad, 1).exists());

        EXPECT_EQ (sessions->getCurrentFile(), current);
        EXPECT_FALSE (sessions->isDirty());
        EXPECT_EQ (processorIn (channel (0), 0), instance) << "the rack was not touched";
        EXPECT_EQ (rackText(), rackBefore);
        EXPECT_EQ (snapshots.getNumSnapshots(), 1);
        EXPECT_TRUE (sessions->saveSession()) << "the open session stays usable";
    }
}

TEST_F (Sessions, ASessionNamingAPluginOutsideTheCatalogueOpensWithoutIt)
{
    // A copy of a test plug-in where no scan looks, named by the file.
    const auto elsewhere = root.getChildFile ("Downloads").getChildFile ("ZQ Test Slow.vst3");
    ASSERT_TRUE (elsewhere.getParentDirectory().createDirectory());
    ASSERT_TRUE (testPluginBundle ("ZQ Test Slow").copyDirectoryTo (elsewhere));
    auto description = cachedDescription ("ZQ Test Slow");
    description.fileOrIdentifier = elsewhere.getFullPathName();

    juce::XmlElement session ("Session");
    session.setAttribute ("schemaVersion", 2);
    auto* channelElement = session.createNewChildElement ("Rack")->createNewChildElement ("Channel");
    channelElement->setAttribute ("type", "stereo");
    channelElement->setAttribute ("name", "Foreign");
    auto* slot = channelElement->createNewChildElement ("Slot");
    slot->setAttribute ("index", 0);
    slot->addChildElement (description.createXml().release());
    const auto file = root.getChildFile ("foreign").getChildFile ("session.zqsn");
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (session.writeTo (file));
    const auto bytes = contentAt (file);

    ASSERT_TRUE (sessions->openSession (file));
    ASSERT_TRUE (waitForPendingLoads());
    settleMessageLoop();
    ASSERT_EQ (engine->channels.size(), 1u);
    EXPECT_EQ (channel (0).name, "Foreign");
    EXPECT_EQ (channel (0).getSlotNode (0), nullptr);
    EXPECT_TRUE (log.hasLine ("RackChannel: refusing to load 'ZQ Test Slow' - its file " + elsewhere.getFullPathName()
                              + " is neither in the plugin catalogue nor inside a VST3 search folder"))
        << log.text();

    sessions->setAutoSaveEnabled (true);
    sessions->timerCallback();
    EXPECT_EQ (contentAt (file), bytes) << "opening alone never rewrites the file";
}

TEST_F (Sessions, LastOpenFileFollowsTheOpenSessionAndNamesOnlyAnExistingFile)
{
    const auto lastOpen = SessionManager::getLastOpenSessionFile();
    EXPECT_EQ (lastOpen, getLogsFolder().getChildFile ("last-open-session.txt"));

    ASSERT_TRUE (sessions->createSession ("First", {}));
    EXPECT_EQ (lastOpen.loadFileAsString(), sessionFile ("First").getFullPathName());
    ASSERT_TRUE (sessions->saveSessionAs ("Second", {}));
    EXPECT_EQ (lastOpen.loadFileAsString(), sessionFile ("Second").getFullPathName());

    ASSERT_TRUE (lastOpen.deleteFile());
    ASSERT_TRUE (sessions->saveSession());
    EXPECT_FALSE (lastOpen.exists()) << "a plain save does not make it";

    ASSERT_TRUE (sessions->openSession (sessionFile ("First")));
    EXPECT_EQ (SessionManager::getCrashRecoveryCandidate(), sessionFile ("First"));
    sessions->closeSession();
    EXPECT_FALSE (lastOpen.exists());

    struct Case
    {
        juce::String content;
        juce::File expected;
    };
    const Case cases[] = {
        { "  " + sessionFile ("Second").getFullPathName() + "\r\n", sessionFile ("Second") },
        { sessionFile ("Second").getParentDirectory().getFullPathName(), {} }, // a folder
        { sessionFile ("Gone").getFullPathName(), {} },
        { "session.zqsn", {} }, // not a full path
        { "", {} },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (lastOpen.replaceWithText (c.content));
        EXPECT_EQ (SessionManager::getCrashRecoveryCandidate(), c.expected) << c.content;
    }
    SessionManager::clearLastOpenSessionFile();
    EXPECT_EQ (SessionManager::getCrashRecoveryCandidate(), juce::File());
}

// A plug-in that faults while the open empties the rack: the guard catches
// it, and the rack that is left belongs to no session. The faulted module
// cannot be trusted afterwards, so this runs in a child process of its own.
void Sessions::expectACrashWhileReadingToLeaveNoSessionOpen()
{
    setenv ("ZQ_TEST_FAULT", "", 1);
    unsetenv ("ZQ_TEST_FAULT_FILE");
    deviceState = juce::parseXML ("<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"first\"/>");
    ASSERT_TRUE (sessions->createSession ("First", {}));
    ASSERT_TRUE (sessions->openSession (sessionFile ("First")));
    const auto firstContents = contentsOf (sessionFile ("First"));

    engine->addChannel (2);
    ASSERT_EQ (load (channel (0), 0, known ("ZQ Test Faulty")).text, "");
    setenv ("ZQ_TEST_FAULT", "destroy:null", 1);

    const auto next = root.getChildFile ("next").getChildFile ("session.zqsn");
    ASSERT_TRUE (next.getParentDirectory().createDirectory());
    ASSERT_TRUE (next.replaceWithText ("<Session schemaVersion=\"2\"><Rack schemaVersion=\"1\"/>"
                                       "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"next\"/></Session>"));

    EXPECT_FALSE (sessions->openSession (next));
    const auto crashLines = log.linesStartingWith ("SessionManager: CRASH while loading '" + next.getFullPathName() + "': ");
    ASSERT_EQ (crashLines.size(), 1u) << log.text();
    EXPECT_TRUE (crashLines[0].endsWith (" - rack left in its previous state."));
    EXPECT_TRUE (log.hasLine ("SessionManager: '" + next.getFullPathName() + "' was only partly restored - no session "
                              "is open now and the rack is marked as changed."))
        << log.text();

    EXPECT_FALSE (sessions->hasSessionFile());
    EXPECT_TRUE (sessions->isDirty());
    EXPECT_FALSE (SessionManager::getLastOpenSessionFile().exists());
    ASSERT_NE (sessions->getLoadedDeviceSetup(), nullptr);
    EXPECT_EQ (sessions->getLoadedDeviceSetup()->getStringAttribute ("audioOutputDeviceName"), "first")
        << "the set-up is replaced only by a successful open";
    EXPECT_FALSE (sessions->saveSession());
    EXPECT_EQ (contentsOf (sessionFile ("First")), firstContents);
}

TEST_F (Sessions, ACrashWhileReadingLeavesNoSessionOpenAndKeepsTheLastDeviceSetup)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (runChecksAndExit ([this] { expectACrashWhileReadingToLeaveNoSessionOpen(); }),
                 ::testing::ExitedWithCode (0), "");
}
} // namespace
} // namespace zq::test
