#include "engine/SessionManager.h"

#include "services/AppLog.h"
#include "engine/EditAnnouncer.h"
#include "engine/EngineEditLock.h"
#include "engine/RackEngine.h"
#include "engine/SessionManagerShared.h"
#include "engine/SnapshotManager.h"

#include <utility>

namespace zq
{
namespace
{
using sessionManagerShared::pathText;
} // namespace

SessionManager::SessionManager (Services servicesToUse, juce::ApplicationProperties* settingsStore)
    : services (std::move (servicesToUse)), settings (settingsStore)
{
    jassert (services.rackEngine != nullptr && services.snapshotManager != nullptr);

    editSources.push_back ({ services.rackEngine, 0, false });
    editSources.push_back ({ services.snapshotManager, 0, false });
    if (services.deviceSetup != nullptr)
        editSources.push_back ({ services.deviceSetup, 0, true });
    for (auto& source : editSources)
    {
        source.seen = source.announcer->getEditCount();
        source.announcer->addChangeListener (this);
    }

    if (auto* user = userSettings())
    {
        autoSaveEnabled = user->getBoolValue (autoSaveEnabledKey, false);
        autoSaveIntervalSec = normalisedInterval (user->getIntValue (autoSaveIntervalKey, 0));
    }
    restartAutoSaveTimer();
}

SessionManager::~SessionManager()
{
    // Nothing is written here: unsaved changes are the quit question's business.
    stopTimer();
    for (auto& source : editSources)
        source.announcer->removeChangeListener (this);
}

juce::PropertiesFile* SessionManager::userSettings() const
{
    return settings != nullptr ? settings->getUserSettings() : nullptr;
}

//==============================================================================
bool SessionManager::hasSessionFile() const
{
    return currentFile != juce::File();
}

juce::File SessionManager::getCurrentFile() const
{
    return currentFile;
}

bool SessionManager::isDirty()
{
    // The announcements of the latest edits may still be on their way, and a
    // plug-in's edit waits for the watch's next look.
    for (auto& source : editSources)
        source.announcer->countPendingEdits();
    takeNewEdits();
    return dirty;
}

void SessionManager::markDirty()
{
    openedVersionUnedited = false;
    if (dirty)
        return;
    dirty = true;
    sendChangeMessage();
}

void SessionManager::markClean()
{
    takeEditCounts();
    dirty = false;
    openedVersionUnedited = false;
    sendChangeMessage();
}

void SessionManager::changeListenerCallback (juce::ChangeBroadcaster*)
{
    takeNewEdits();
}

void SessionManager::takeNewEdits()
{
    bool edited = false;
    for (auto& source : editSources)
    {
        const auto count = source.announcer->getEditCount();
        if (count == source.seen)
            continue;
        source.seen = count;
        edited = edited || ! source.onlyWithSessionFile || hasSessionFile();
    }
    if (edited)
        markDirty();
}

void SessionManager::takeEditCounts()
{
    // An edit made before this point is in what was written or read, even
    // when its news is still on its way.
    for (auto& source : editSources)
    {
        source.announcer->countPendingEdits();
        source.seen = source.announcer->getEditCount();
    }
}

juce::String SessionManager::getSessionName() const
{
    return hasSessionFile() ? currentFile.getParentDirectory().getFileName() : juce::String ("Untitled");
}

const juce::XmlElement* SessionManager::getLoadedDeviceSetup() const
{
    return loadedDeviceSetup.get();
}

//==============================================================================
juce::File SessionManager::sessionFolderFor (const juce::String& name, const juce::File& parentFolder) const
{
    const auto folderName = juce::File::createLegalFileName (name).trim();
    // "." and ".." (and longer runs of dots) would name the parent folder or
    // the one above it, not a session folder.
    if (folderName.isEmpty() || folderName.containsOnly ("."))
        return {};

    const auto parent = parentFolder != juce::File() ? parentFolder : getSessionsFolder();

    // A name that reads as a path out of the parent ("a/../../b", "/tmp/x")
    // is refused, not quietly turned into some other folder name. The
    // framework resolves a final ".." only when a separator follows it.
    if (! parent.getChildFile (name.trim() + "/").isAChildOf (parent))
        return {};

    // The framework reads a name starting with "~" as a home folder ("~",
    // "~backup", "~root"): the folder must be the parent's child of that very
    // name, or a save could land in, and reuse, a folder outside it.
    const auto folder = parent.getChildFile (folderName);
    const bool directChild = folder.getParentDirectory() == parent && folder.getFileName() == folderName;
    return directChild ? folder : juce::File();
}

bool SessionManager::refuseWhileLoading() const
{
    const int loading = services.rackEngine->pendingLoadCount.load();
    if (loading <= 0)
        return false;

    // A rack written now would miss the plug-ins still on their way.
    log ("SessionManager: refusing to save - " + juce::String (loading) + " plugin(s) still loading");
    return true;
}

// A block stuck for good inside a plug-in's process call holds the engine
// lock that replacing the rack takes, and its plug-in may not be destroyed
// under it: the road is refused before it changes anything.
bool SessionManager::refuseWhileAudioStuck (const juce::String& what) const
{
    const EngineEditLock probe (*services.rackEngine, what);
    return ! probe.isHeld();
}

bool SessionManager::createSession (const juce::String& name, const juce::File& parentFolder, CreateOutcome* outcome)
{
    const auto result = tryCreateSession (name, parentFolder);
    if (outcome != nullptr)
        *outcome = result;
    return result == CreateOutcome::created;
}

SessionManager::CreateOutcome SessionManager::tryCreateSession (const juce::String& name,
                                                                   const juce::File& parentFolder)
{
    const auto folder = sessionFolderFor (name, parentFolder);
    if (folder == juce::File())
        return CreateOutcome::unusableName;

    // Checked before anything is emptied: the refusal must leave the rack
    // and the open session as they are.
    if (refuseWhileLoading())
        return CreateOutcome::pluginsLoading;
    if (refuseWhileAudioStuck ("Creating session '" + name + "'"))
        return CreateOutcome::audioStuck;

    if (folder.isDirectory() && folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories) > 0)
    {
        log ("SessionManager: target folder already exists and is not empty: " + pathText (folder));
        return CreateOutcome::folderInUse;
    }

    if (! folder.createDirectory().wasOk())
        return CreateOutcome::notWritten;
    folder.getChildFile (channelPresetsFolderName).createDirectory();

    if (! services.rackEngine->removeAllChannels())
    {
        // The folders made a moment ago, while still empty: a second try
        // must not find the name taken.
        folder.getChildFile (channelPresetsFolderName).deleteFile();
        folder.deleteFile();
        return CreateOutcome::audioStuck;
    }
    services.snapshotManager->clearSnapshots();

    const auto file = folder.getChildFile (sessionFileName);
    if (! writeSessionFile (file, SaveKind::byHand))
    {
        leaveRackUnsaved ("the new session could not be written");
        return CreateOutcome::notWritten;
    }

    adoptSessionFile (file);
    log ("Session created: " + pathText (folder));
    return CreateOutcome::created;
}

void SessionManager::closeSession()
{
    if (refuseWhileAudioStuck ("Closing the session"))
        return;

    currentFile = juce::File();
    keepVersionOnNextWrite = juce::File();
    services.rackEngine->removeAllChannels();
    services.snapshotManager->clearSnapshots();
    updateLastOpenSessionFile();
    takeEditCounts();
    dirty = false;
    sendChangeMessage();
}

void SessionManager::adoptSessionFile (const juce::File& file)
{
    currentFile = file;
    keepVersionOnNextWrite = juce::File();
    addToRecentSessions (file.getFullPathName());
    updateLastOpenSessionFile();
    markClean();
    sendChangeMessage();
}

void SessionManager::leaveRackUnsaved (const juce::String& reason)
{
    currentFile = juce::File();
    updateLastOpenSessionFile();
    dirty = true;
    log ("SessionManager: " + reason + " - no session is open now and the rack is marked as changed.");
    sendChangeMessage();
}
} // namespace zq
