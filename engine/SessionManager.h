#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zq
{
class EditAnnouncer;
class PerformanceMode;
class RackEngine;
class SnapshotManager;

// The session model. A session is a folder holding "session.zqsn" (the rack,
// the snapshots and the audio interface set-up), a "channel-presets"
// subfolder and up to three backups of the file. The manager knows which
// session file is open and whether it changed since it was last written or
// read; it creates, opens, saves and closes sessions, keeps three rotating
// backups, auto-saves on a timer when asked to, keeps the recent list and the
// sessions folder in the user settings, and records the open session in the
// logs folder so that the next start can offer it after a crash.
//
// A session file is never replaced by a half-written one: the new document
// goes to a temporary file beside it first (StoredFileWriter: every byte
// checked and read back), the version it replaces is kept whole before any
// backup moves, and only then do the backups rotate and the new version take
// the file's place; a failure in any step leaves the file and its backups as
// they were, and the session changed. A document its reader would refuse
// (too large, too many nodes) is not written at all. A save that would write the bytes
// the file holds already touches nothing. The backups keep the versions
// saved by hand: a version is moved into them when a later save replaces it,
// unless it was auto-saved (an auto-save replacing an auto-save keeps nothing
// of it), so auto-saves never push the hand-saved versions out. After an
// earlier version was opened in the file's place, the first save keeps the
// version it replaces whoever wrote it, and auto-save waits for an edit: the
// newest version is never lost to a look at an older one. Every change of
// state is announced with a change message. Message thread only, the
// auto-save tick included.
//
// The session knows by itself when it changed: it listens to the rack, the
// snapshots and the device set-up, which announce their own edits, and
// marks itself changed when one of them edited what a save writes.
class SessionManager : public juce::ChangeBroadcaster,
                       public juce::Timer,
                       private juce::ChangeListener
{
public:
    // What the manager needs of the audio engine that owns it.
    struct Services
    {
        RackEngine* rackEngine = nullptr;           // required
        SnapshotManager* snapshotManager = nullptr; // required
        PerformanceMode* performanceMode = nullptr; // null counts as Config Mode
        // The device manager's saved state (a "DEVICESETUP" element), or
        // null when none was ever applied. May be empty.
        std::function<std::unique_ptr<juce::XmlElement>()> createDeviceStateXml;
        // Announces the user's edits of that state; may be null.
        EditAnnouncer* deviceSetup = nullptr;
    };

    static constexpr const char* sessionFileName = "session.zqsn";
    static constexpr const char* sessionFileExtension = ".zqsn";
    static constexpr const char* interruptedSaveSuffix = ".interrupted";
    static constexpr const char* recoveredSuffix = ".recovered";
    static constexpr const char* untitledRecoveryName = "Untitled.zqsn.recovered";
    static constexpr const char* recoveryNoteFileName = "recovery-version.txt";
    static constexpr const char* recoveryFailureNoteFileName = "recovery-failed.txt";
    static constexpr const char* channelPresetsFolderName = "channel-presets";
    static constexpr const char* defaultSessionsFolderName = "ZQ Corvane Sessions";
    static constexpr const char* lastOpenFileName = "last-open-session.txt";
    static constexpr const char* sessionTag = "Session";
    static constexpr const char* deviceSetupTag = "DEVICESETUP";
    static constexpr int schemaVersion = 2;
    static constexpr int numBackups = 3;
    static constexpr int maxRecentSessions = 12;
    static constexpr int defaultAutoSaveIntervalSec = 60;

    static constexpr const char* autoSaveEnabledKey = "autoSaveEnabled";
    static constexpr const char* autoSaveIntervalKey = "autoSaveIntervalSec";
    static constexpr const char* sessionsFolderKey = "sessionsFolder";
    static constexpr const char* recentSessionsKey = "recentSessions";

    // settings may be null: nothing is then read or stored.
    SessionManager (Services services, juce::ApplicationProperties* settings);
    ~SessionManager() override;

    //==============================================================================
    bool hasSessionFile() const;
    juce::File getCurrentFile() const;
    // Counts every edit made so far, those whose announcements are still on
    // their way included: a question about unsaved changes asks it.
    bool isDirty();
    // Marks the session as changed; announces only the change from clean to
    // dirty. The session calls it itself when the rack, the snapshots or the
    // device set-up announce an edit.
    void markDirty();
    void markClean();
    // The session folder's name, or "Untitled".
    juce::String getSessionName() const;

    // Why a create did or did not make a session; the session dialogs show
    // "Cannot save yet" only for loading plug-ins.
    enum class CreateOutcome
    {
        created,
        unusableName,   // no folder of its own directly inside the parent
        pluginsLoading, // refused until the plug-ins on their way have loaded
        folderInUse,    // the folder exists and holds something
        notWritten,     // the folder or the session file could not be written
        audioStuck      // a block stuck inside a plug-in keeps the rack as it is
    };

    // Each returns true on success. An empty parentFolder means the sessions
    // folder. Names are made legal for a folder; one that comes out empty or
    // made only of dots, reads as a path out of the parent, or names no
    // direct child of it ("~" is the home folder) is refused. createSession
    // also tells why through outcome, when given.
    bool createSession (const juce::String& name, const juce::File& parentFolder,
                        CreateOutcome* outcome = nullptr);
    // Why an open failed.
    enum class OpenProblem
    {
        none,
        notFound,    // no such file, or no session file in that folder
        unreadable,  // not a readable XML document (damaged, cut short, too large)
        notASession, // a document, but no session and no rack
        crashed,     // reading it crashed; the rack is as far as it got
        audioStuck   // a block stuck inside a plug-in keeps the rack as it is
    };

    // The session file or its folder. A backup (or a version an interrupted
    // save left) opens as the content of its session: the session file beside
    // it becomes the open one, marked as changed, so a save makes that
    // version the current one and keeps the one it replaces in the backups.
    // Tells why it failed through problem, when given.
    bool openSession (const juce::File& fileOrFolder, OpenProblem* problem = nullptr);
    bool saveSession();
    bool saveSessionAs (const juce::String& name, const juce::File& parentFolder);
    // Why the last save (by hand or automatic) failed, for the user; empty
    // after one that succeeded.
    juce::String getLastSaveProblem() const;
    // The session file a save under that name writes; an empty file for an
    // unusable name. Changes nothing.
    juce::File getSessionFileFor (const juce::String& name, const juce::File& parentFolder) const;
    void closeSession();

    // Called with the audio interface set-up of a session just opened, when
    // it has one. Set by the user interface; may stay empty.
    std::function<void (const juce::XmlElement&)> onDeviceSetupLoaded;
    // The set-up of the session opened last; null when it had none.
    const juce::XmlElement* getLoadedDeviceSetup() const;

    //==============================================================================
    juce::File getSessionsFolder() const;
    void setSessionsFolder (const juce::File& folder);

    juce::StringArray getRecentSessions() const;
    void addToRecentSessions (const juce::String& sessionFilePath);

    static juce::File getLastOpenSessionFile();
    void updateLastOpenSessionFile();
    // The session file named by the last-open file when that names an
    // existing file; an empty file otherwise. The crash check of start-up
    // takes it as its recovery candidate.
    static juce::File getCrashRecoveryCandidate();
    static void clearLastOpenSessionFile();

    // Backup n (1 newest .. 3) of a session file, and the temporary file a
    // new version is written to before it takes the file's place.
    static juce::File getBackupFile (const juce::File& sessionFile, int n);
    static juce::File getTemporaryFile (const juce::File& sessionFile);
    // Present while the session file holds a version written by auto-save
    // rather than by hand; absent in sessions written before it existed,
    // whose file then counts as saved by hand.
    static juce::File getAutoSavedMarkFile (const juce::File& sessionFile);
    // Where a complete version that an interrupted save left behind is kept.
    static juce::File getInterruptedSaveFile (const juce::File& sessionFile);
    // Where the changes a run ended from outside had not saved are kept.
    static juce::File getRecoveryFile (const juce::File& sessionFile);
    // The session file a backup, an interrupted save's version or a recovery
    // version belongs to; an empty file for any other file.
    static juce::File getSessionFileOfVersion (const juce::File& file);
    // The file patterns of the session files and their versions, for the
    // open dialog.
    static juce::String getOpenablePatterns();

    // For a run ended from outside (a signal, the display gone), where
    // nobody can be asked: unsaved changes are written to a recovery version
    // of their own, beside the open session's file or, for a rack without a
    // session, as "Untitled.zqsn.recovered" in the sessions folder. The
    // session file and its backups are never touched. The version's path
    // goes into the logs folder's recovery note, for the next start to offer.
    // Logged either way. Returns the version written; an empty file when
    // nothing was unsaved or the write failed.
    juce::File writeRecoveryVersion();
    // The recovery version the last run left and no start has offered yet;
    // an empty file for none (or one that is gone).
    static juce::File getPendingRecoveryVersion();
    static void clearRecoveryNote();
    // A recovery version that could not be written: where it was to go and
    // why, noted in the logs folder for the next start to tell; an empty
    // target when the last write did not fail.
    struct RecoveryFailure
    {
        juce::File target;
        juce::String reason;
    };
    static RecoveryFailure getRecoveryFailure();
    static void clearRecoveryFailure();
    // Opens a recovery version with its changes still unsaved: as the
    // content of its session when the session's file is there, else as a
    // rack with no session. Tells why it failed through problem, when given.
    bool openRecoveryVersion (const juce::File& version, OpenProblem* problem = nullptr);

    // A temporary file that an interrupted save (the program killed, the
    // power lost) left beside the session file: removed when it is not a
    // complete session document, kept as getInterruptedSaveFile when it is,
    // since it may hold the newest version. Logged either way. Returns the
    // file it was kept as; an empty file when nothing was kept.
    static juce::File tidyInterruptedSave (const juce::File& sessionFile);
    // The newest version the program wrote for a session, by the time it
    // was written: its file, the recovery version a run ended from outside
    // left (and a later run may have opened and gone on from), or the
    // version an interrupted save left. The others stay where they are,
    // among the versions the open dialog lists. The session file when it is
    // as new as any.
    static juce::File getNewestVersion (const juce::File& sessionFile);

    //==============================================================================
    bool isAutoSaveEnabled() const;
    int getAutoSaveIntervalSeconds() const;
    void setAutoSaveEnabled (bool enabled);
    // 30, 60 or 120; anything else counts as 60.
    void setAutoSaveInterval (int seconds);
    void saveAutoSaveSettings();

    // The auto-save tick: writes an open, changed session in Config Mode
    // when no plug-in is loading.
    void timerCallback() override;

private:
    // A model whose edits change the session, with its edit count as last
    // taken. The device set-up changes only a session that has a file:
    // without one it is the program's own, which the settings file keeps.
    struct EditSource
    {
        EditAnnouncer* announcer = nullptr;
        juce::uint64 seen = 0;
        bool onlyWithSessionFile = false;
    };

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    // Marks the session changed when a model counted an edit since the
    // counts were taken last.
    void takeNewEdits();
    // What was edited so far is in the session as it stands now (written,
    // read or emptied): announcements still on their way mark nothing.
    void takeEditCounts();

    juce::PropertiesFile* userSettings() const;
    static int normalisedInterval (int seconds);
    void restartAutoSaveTimer();

    // The folder a session of that name gets; an empty file for a name that
    // is unusable as a folder name.
    juce::File sessionFolderFor (const juce::String& name, const juce::File& parentFolder) const;
    CreateOutcome tryCreateSession (const juce::String& name, const juce::File& parentFolder);
    bool tryOpenSession (const juce::File& fileOrFolder, OpenProblem& problem);
    static void noteRecoveryFailure (const juce::File& target, const juce::String& why);
    // Logs and answers true while plug-ins are loading.
    bool refuseWhileLoading() const;
    bool refuseWhileAudioStuck (const juce::String& what) const;

    // Who asked for a save: the user's own saves are the ones the backups keep.
    enum class SaveKind
    {
        byHand,
        automatic
    };

    // The one writer behind every save.
    bool writeSessionFile (const juce::File& file, SaveKind kind);
    // unsaved (may be null): see RackEngine::saveToXml.
    std::unique_ptr<juce::XmlElement> createSessionXml (juce::StringArray* unsaved = nullptr) const;
    static juce::MemoryBlock documentBytes (const juce::XmlElement& document);
    static bool fileHoldsBytes (const juce::File& file, const juce::MemoryBlock& bytes);
    // Where the version a save replaces is kept until it becomes backup 1.
    static juce::File getNewBackupFile (const juce::File& sessionFile);
    // Where the oldest backup waits while the new version takes its place.
    static juce::File getOldestBackupAsideFile (const juce::File& sessionFile);
    // The renames a rotation of the backups made, in order.
    using Renames = std::vector<std::pair<juce::File, juce::File>>;
    static Renames rotateBackups (const juce::File& file);
    static void undoRotation (const Renames& renames);
    static juce::Result noteSaveKind (const juce::File& file, SaveKind kind);

    // Reads a session document into the rack and the snapshots, guarded;
    // on failure the state is left as openSession's failures describe.
    bool readIntoRack (const juce::File& file, std::unique_ptr<juce::XmlElement>& deviceSetup, OpenProblem& problem);
    // Reads a parsed session document into the rack and the snapshots.
    // restoreStarted turns true once the rack or the snapshots were touched.
    bool restoreFromDocument (const juce::XmlElement& root, const juce::String& path,
                              std::unique_ptr<juce::XmlElement>& deviceSetup, volatile bool& restoreStarted);
    // Makes a file just created, opened or saved under a new name the open
    // session: the recent list, the last-open file, clean, announced.
    void adoptSessionFile (const juce::File& file);
    // After the rack was replaced but could not be tied to a file: no
    // session is open, so nothing later writes this rack over an old session.
    void leaveRackUnsaved (const juce::String& reason);

    Services services;
    std::vector<EditSource> editSources;
    juce::ApplicationProperties* const settings;
    juce::File currentFile;
    bool dirty = false;
    juce::String lastSaveProblem;
    // An auto-save that keeps failing says so once, until a save succeeds.
    bool autoSaveFailureShown = false;
    bool autoSaveEnabled = false;
    int autoSaveIntervalSec = defaultAutoSaveIntervalSec;
    std::unique_ptr<juce::XmlElement> loadedDeviceSetup;
    // Set while an earlier version opened in the file's place has not been
    // edited: there is nothing for auto-save to write.
    bool openedVersionUnedited = false;
    // The session file whose version on disk the next write keeps among the
    // backups whoever wrote it, as an earlier version was opened in its place.
    juce::File keepVersionOnNextWrite;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SessionManager)
};
} // namespace zq
