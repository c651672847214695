/*
 * Deals with what survives a run that ended from outside. writeRecoveryVersion puts the unsaved
 * changes in a version file of their own, then notes its path, or why it failed, in small files in
 * the logs folder for the next start. The other functions read those notes back, open a recovery
 * version and keep the last-open note that names the open session file. Notes are written through
 * StoredFileWriter and read through StoredText with a 65536-byte cap. A stored path is answered
 * only while its file still exists.
 */
#include "engine/SessionManager.h"

#include "services/AppLog.h"
#include "services/LogText.h"
#include "engine/SessionManagerShared.h"
#include "services/StoredFileWriter.h"
#include "services/StoredText.h"

namespace zq
{
namespace
{
using sessionManagerShared::pathText;
using sessionManagerShared::fileFromStoredPath;
} // namespace

juce::File SessionManager::writeRecoveryVersion()
{
    // An edit of the last moments may still be on its way to the flag.
    if (! isDirty())
        return {};

    // With a session open, the version goes beside its file and never into the file or its
    // backups. Without one it goes to the sessions folder under a fixed name, so each untitled
    // recovery replaces the last one.
    const auto target = hasSessionFile() ? getRecoveryFile (currentFile)
                                         : getSessionsFolder().getChildFile (untitledRecoveryName);
    const auto document = createSessionXml();
    // A missing document becomes a failed Result, so both failures take one path: logged, noted
    // for the next start, and an empty file returned.
    const auto written = document == nullptr ? juce::Result::fail ("the rack gave no state to save")
                                             : StoredFileWriter::replaceWithXml (target, *document);
    if (written.failed())
    {
        const auto why = LogText::oneLine (written.getErrorMessage());
        log ("[Recovery] the unsaved changes of " + getSessionName() + " could not be written to " + pathText (target)
             + " - " + why + " - they are lost");
        noteRecoveryFailure (target, why);
        return {};
    }
    // After a successful write, the failure note of an earlier attempt is removed, so the next
    // start reports no loss beside the version it offers.
    getLogsFolder().getChildFile (recoveryFailureNoteFileName).deleteFile();

    // The note goes the road every session file goes, so that a note cut
    // short never replaces a whole one; without it the version is still
    // there, but the next start does not offer it.
    const auto note = getLogsFolder().getChildFile (recoveryNoteFileName);
    if (const auto noted = StoredFileWriter::replaceWithText (note, target.getFullPathName()); noted.failed())
        log ("[Recovery] where the unsaved changes went could not be noted in " + pathText (note) + " - "
             + LogText::oneLine (noted.getErrorMessage()) + " - the next start will not offer them; open "
             + pathText (target) + " by hand");
    log ("[Recovery] the unsaved changes of " + getSessionName() + " were written to " + pathText (target)
         + (hasSessionFile() ? " - the session file and its backups are unchanged" : juce::String()));
    return target;
}

juce::File SessionManager::getPendingRecoveryVersion()
{
    // A path, never large.
    const auto note = StoredText::readFile (getLogsFolder().getChildFile (recoveryNoteFileName), "recovery note", 65536);
    // When the note cannot be read, no version is pending.
    if (! note)
        return {};
    const auto version = fileFromStoredPath (note->trim());
    // A note naming a file that has since gone answers empty, so the start offers nothing it
    // cannot open.
    return version != juce::File() && version.existsAsFile() ? version : juce::File();
}

void SessionManager::clearRecoveryNote()
{
    getLogsFolder().getChildFile (recoveryNoteFileName).deleteFile();
}

// The next start is to say the changes are lost, and why: the note is small,
// and the logs folder is often on another disk than the sessions.
void SessionManager::noteRecoveryFailure (const juce::File& target, const juce::String& why)
{
    const auto note = getLogsFolder().getChildFile (recoveryFailureNoteFileName);
    // The path goes on the first line and the reason on the second, which is how
    // getRecoveryFailure splits them. The reason was made one line by the caller, so it cannot
    // spill further.
    if (const auto noted = StoredFileWriter::replaceWithText (note, target.getFullPathName() + "\n" + why);
        noted.failed())
        log ("[Recovery] the loss could not be noted in " + pathText (note) + " - "
             + LogText::oneLine (noted.getErrorMessage()));
}

SessionManager::RecoveryFailure SessionManager::getRecoveryFailure()
{
    const auto note = StoredText::readFile (getLogsFolder().getChildFile (recoveryFailureNoteFileName),
                                            "recovery failure note", 65536);
    if (! note)
        return {};
    const auto lines = juce::StringArray::fromLines (*note);
    RecoveryFailure failure;
    failure.target = fileFromStoredPath (lines[0].trim());
    // A note holding only a path gives an empty reason.
    failure.reason = lines.size() > 1 ? lines[1].trim() : juce::String();
    return failure;
}

void SessionManager::clearRecoveryFailure()
{
    getLogsFolder().getChildFile (recoveryFailureNoteFileName).deleteFile();
}

bool SessionManager::openRecoveryVersion (const juce::File& version, OpenProblem* problemOut)
{
    // The version of a session whose file is there opens as its content.
    if (const auto session = getSessionFileOfVersion (version); session.existsAsFile())
        return openSession (version, problemOut);

    std::unique_ptr<juce::XmlElement> deviceSetup;
    OpenProblem problem = OpenProblem::notFound;
    // A missing file leaves the problem as notFound. Otherwise readIntoRack changes it only on
    // failure, so a problem of none after it means the rack was read.
    if (version.existsAsFile())
    {
        problem = OpenProblem::none;
        readIntoRack (version, deviceSetup, problem);
    }
    if (problemOut != nullptr)
        *problemOut = problem;
    if (problem != OpenProblem::none)
        return false;
    // No session is open afterwards, so this recovered rack cannot be saved over an existing
    // session until it is saved under a name.
    leaveRackUnsaved ("the unsaved rack kept in " + pathText (version) + " was opened");
    return true;
}

juce::File SessionManager::getLastOpenSessionFile()
{
    return getLogsFolder().getChildFile (lastOpenFileName);
}

void SessionManager::updateLastOpenSessionFile()
{
    const auto lastOpen = getLastOpenSessionFile();
    // With a session open its path is stored; otherwise the note is deleted, so a later crash
    // offers no session that was already closed.
    if (hasSessionFile())
    {
        if (const auto written = StoredFileWriter::replaceWithText (lastOpen, currentFile.getFullPathName());
            written.failed())
            log ("SessionManager: could not record the open session - " + LogText::oneLine (written.getErrorMessage()));
    }
    else
        lastOpen.deleteFile();
}

juce::File SessionManager::getCrashRecoveryCandidate()
{
    // A path, never large.
    const auto stored = StoredText::readFile (getLastOpenSessionFile(), "last open session", 65536);
    if (! stored)
        return {};

    const auto candidate = fileFromStoredPath (stored->trim());
    return candidate != juce::File() && candidate.existsAsFile() ? candidate : juce::File();
}

void SessionManager::clearLastOpenSessionFile()
{
    getLastOpenSessionFile().deleteFile();
}
} // namespace zq
