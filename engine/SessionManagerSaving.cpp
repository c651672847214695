#include "engine/SessionManager.h"

#include "services/AppLog.h"
#include "services/LogText.h"
#include "engine/GlobalSwitches.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"
#include "engine/SessionManagerShared.h"
#include "engine/SnapshotManager.h"
#include "services/StoredFileWriter.h"
#include "services/StoredText.h"

namespace zq
{
namespace
{
using sessionManagerShared::pathText;
} // namespace

bool SessionManager::saveSession()
{
    if (! hasSessionFile())
        return false;

    if (! writeSessionFile (currentFile, SaveKind::byHand))
        return false;

    markClean();
    sendChangeMessage();
    log ("Session saved: " + pathText (currentFile));
    return true;
}

bool SessionManager::saveSessionAs (const juce::String& name, const juce::File& parentFolder)
{
    lastSaveProblem.clear();
    const auto folder = sessionFolderFor (name, parentFolder);
    if (folder == juce::File())
        return false;

    // Refused before a folder is made for a save that cannot happen.
    if (refuseWhileLoading())
        return false;

    // An existing folder is reused: its session file is overwritten, with backups.
    if (const auto made = folder.createDirectory(); made.failed())
    {
        lastSaveProblem = made.getErrorMessage();
        return false;
    }
    folder.getChildFile (channelPresetsFolderName).createDirectory();

    const auto file = folder.getChildFile (sessionFileName);
    if (! writeSessionFile (file, SaveKind::byHand))
        return false;

    adoptSessionFile (file);
    log ("Session saved as: " + pathText (file));
    return true;
}

juce::File SessionManager::getSessionFileFor (const juce::String& name, const juce::File& parentFolder) const
{
    const auto folder = sessionFolderFor (name, parentFolder);
    return folder == juce::File() ? juce::File() : folder.getChildFile (sessionFileName);
}

std::unique_ptr<juce::XmlElement> SessionManager::createSessionXml (juce::StringArray* unsaved) const
{
    auto rack = services.rackEngine->saveToXml (unsaved);
    if (rack == nullptr)
        return nullptr;

    auto session = std::make_unique<juce::XmlElement> (sessionTag);
    session->setAttribute ("schemaVersion", schemaVersion);
    session->addChildElement (rack.release());

    if (auto snapshots = services.snapshotManager->createXml())
        session->addChildElement (snapshots.release());

    if (auto switches = services.rackEngine->globalSwitches.createXml())
        session->addChildElement (switches.release());

    if (services.createDeviceStateXml)
        if (auto deviceState = services.createDeviceStateXml())
            session->addChildElement (deviceState.release());

    return session;
}

juce::MemoryBlock SessionManager::documentBytes (const juce::XmlElement& document)
{
    juce::MemoryOutputStream out;
    document.writeTo (out, juce::XmlElement::TextFormat());
    return out.getMemoryBlock();
}

bool SessionManager::fileHoldsBytes (const juce::File& file, const juce::MemoryBlock& bytes)
{
    if (! file.existsAsFile() || file.getSize() != (juce::int64) bytes.getSize())
        return false;
    juce::MemoryBlock stored;
    return file.loadFileAsData (stored) && stored == bytes;
}

juce::File SessionManager::getNewBackupFile (const juce::File& sessionFile)
{
    return sessionFile.getSiblingFile ("." + sessionFile.getFileName() + ".bak.tmp");
}

juce::File SessionManager::getOldestBackupAsideFile (const juce::File& sessionFile)
{
    return sessionFile.getSiblingFile ("." + getBackupFile (sessionFile, numBackups).getFileName() + ".tmp");
}

// Every backup moves one place along, by renames only, and the kept copy of
// the replaced version becomes backup 1. The oldest is only set aside: until
// the new version has taken the file's place, every rename can be undone.
SessionManager::Renames SessionManager::rotateBackups (const juce::File& file)
{
    Renames done;
    const auto moveAlong = [&done] (const juce::File& source, const juce::File& target)
    {
        const auto moved = StoredFileWriter::moveInPlace (source, target);
        if (moved.wasOk())
            done.emplace_back (source, target);
        return moved;
    };

    if (const auto oldest = getBackupFile (file, numBackups); oldest.existsAsFile())
        moveAlong (oldest, getOldestBackupAsideFile (file));

    for (int n = numBackups - 1; n >= 1; --n)
    {
        const auto source = getBackupFile (file, n);
        const auto target = getBackupFile (file, n + 1);
        if (source.existsAsFile() && moveAlong (source, target).failed())
            log ("[SessionBackup] failed to rotate " + LogText::oneLine (source.getFileName()) + " -> "
                 + LogText::oneLine (target.getFileName()));
    }

    const auto newest = getBackupFile (file, 1);
    if (const auto moved = moveAlong (getNewBackupFile (file), newest); moved.failed())
        log ("[SessionBackup] failed to snapshot current session to " + LogText::oneLine (newest.getFileName()) + " - "
             + moved.getErrorMessage());
    return done;
}

void SessionManager::undoRotation (const Renames& renames)
{
    for (auto it = renames.rbegin(); it != renames.rend(); ++it)
        if (const auto back = StoredFileWriter::moveInPlace (it->second, it->first); back.failed())
            log ("[SessionBackup] could not put " + LogText::oneLine (it->first.getFileName()) + " back - "
                 + LogText::oneLine (back.getErrorMessage()));
}

juce::Result SessionManager::noteSaveKind (const juce::File& file, SaveKind kind)
{
    const auto mark = getAutoSavedMarkFile (file);
    if (kind == SaveKind::automatic)
        return mark.existsAsFile() ? juce::Result::ok() : StoredFileWriter::replaceWithData (mark, "", 0);
    return mark.exists() && ! mark.deleteFile() ? juce::Result::fail ("could not remove " + mark.getFullPathName())
                                                : juce::Result::ok();
}

juce::String SessionManager::getLastSaveProblem() const
{
    return lastSaveProblem;
}

bool SessionManager::writeSessionFile (const juce::File& file, SaveKind kind)
{
    lastSaveProblem.clear();
    if (refuseWhileLoading())
    {
        lastSaveProblem = "plug-ins are still loading";
        return false;
    }

    juce::StringArray unsaved;
    const auto document = createSessionXml (&unsaved);
    if (document == nullptr)
    {
        lastSaveProblem = "the rack gave no state to save";
        return false;
    }
    if (! unsaved.isEmpty())
    {
        lastSaveProblem = "the settings of " + unsaved.joinIntoString (", ")
                          + " could not be read (the plugin faulted) and were never saved before";
        log ("SessionManager: not writing " + pathText (file) + " - " + LogText::oneLine (lastSaveProblem)
             + "; the file and its backups are unchanged");
        return false;
    }
    const auto bytes = documentBytes (*document);

    const auto temporary = getTemporaryFile (file);
    const auto newBackup = getNewBackupFile (file);
    const auto failed = [&] (const juce::String& why)
    {
        for (const auto& leftover : { temporary, newBackup })
            if (leftover.existsAsFile())
                leftover.deleteFile();
        lastSaveProblem = why;
        log ("SessionManager: failed to write " + pathText (file) + " - " + LogText::oneLine (why)
             + "; the file and its backups are unchanged");
        return false;
    };

    // What the next open would refuse is not written at all.
    if (const auto unreadable = RackStateXml::findUnreadableSave (*document, bytes, StoredText::maxBytes);
        unreadable.isNotEmpty())
        return failed ("the session could not be opened again: " + unreadable);

    if (const auto made = file.getParentDirectory().createDirectory(); made.failed())
        return failed (made.getErrorMessage());

    // Whatever sits at the session file's place and is not a file (a
    // folder) stays; the write fails.
    if (file.exists() && ! file.existsAsFile())
        return failed ("something other than a file is in its place");

    if (fileHoldsBytes (file, bytes))
    {
        // Nothing would change, so no version is pushed along for it. Saved
        // by hand, the version on disk is one the user chose to keep.
        if (kind == SaveKind::byHand)
            noteSaveKind (file, kind);
        log ("SessionManager: " + pathText (file)
             + " already holds this session - the file and its backups are left as they are");
        autoSaveFailureShown = false;
        return true;
    }

    // Only a complete new version moves the old ones along: a write that
    // keeps failing must not push the backups out one by one.
    if (const auto written = StoredFileWriter::writeChecked (temporary, bytes.getData(), bytes.getSize());
        written.failed())
        return failed (written.getErrorMessage());

    // The version being replaced goes into the backups when it was saved by
    // hand; an auto-saved one was only a step towards the version replacing
    // it, unless an earlier version was opened in its place: then it is the
    // newest one the user has. Its copy is made whole before any backup moves.
    const auto mark = getAutoSavedMarkFile (file);
    const bool keepsReplacedVersion = file.existsAsFile() && (file == keepVersionOnNextWrite || ! mark.exists());
    if (keepsReplacedVersion)
        if (const auto kept = StoredFileWriter::keepCopy (file, newBackup); kept.failed())
            return failed (kept.getErrorMessage());

    // The mark follows the version taking the file's place, and is set
    // before it does: a save cut short here makes the next one keep a version
    // too many rather than overwrite a hand-saved one that is in no backup.
    const bool wasMarked = mark.exists();
    if (const auto noted = noteSaveKind (file, kind); noted.failed())
        return failed (noted.getErrorMessage());

    const auto rotation = keepsReplacedVersion ? rotateBackups (file) : Renames();

    if (const auto placed = StoredFileWriter::moveInPlace (temporary, file); placed.failed())
    {
        undoRotation (rotation);
        noteSaveKind (file, wasMarked ? SaveKind::automatic : SaveKind::byHand);
        return failed (placed.getErrorMessage());
    }
    getOldestBackupAsideFile (file).deleteFile();
    if (file == keepVersionOnNextWrite)
        keepVersionOnNextWrite = juce::File();
    autoSaveFailureShown = false;
    return true;
}
} // namespace zq
