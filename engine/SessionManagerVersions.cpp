/*
 * Names the files kept beside a session file (numbered backups, the temporary write, the auto-save
 * mark, an interrupted save and a recovered copy) and maps those names back to their session.
 * Before a session is opened, tidyInterruptedSave clears what a cut-short save left and may keep
 * its complete temporary file. getNewestVersion then picks whichever of the session, recovered and
 * interrupted copies was modified last.
 */
#include "engine/SessionManager.h"

#include "services/AppLog.h"
#include "services/LogText.h"
#include "engine/SessionManagerShared.h"
#include "services/StoredXml.h"

namespace zq
{
namespace
{
using sessionManagerShared::pathText;
} // namespace

juce::File SessionManager::getBackupFile (const juce::File& sessionFile, int n)
{
    // For a session file named S and n of 2, this is the sibling "S.bak2".
    return sessionFile.getSiblingFile (sessionFile.getFileName() + ".bak" + juce::String (n));
}

juce::File SessionManager::getTemporaryFile (const juce::File& sessionFile)
{
    return sessionFile.getSiblingFile ("." + sessionFile.getFileName() + ".tmp");
}

juce::File SessionManager::getAutoSavedMarkFile (const juce::File& sessionFile)
{
    return sessionFile.getSiblingFile ("." + sessionFile.getFileName() + ".autosaved");
}

juce::File SessionManager::getInterruptedSaveFile (const juce::File& sessionFile)
{
    return sessionFile.getSiblingFile (sessionFile.getFileName() + interruptedSaveSuffix);
}

juce::File SessionManager::getRecoveryFile (const juce::File& sessionFile)
{
    return sessionFile.getSiblingFile (sessionFile.getFileName() + recoveredSuffix);
}

juce::File SessionManager::getSessionFileOfVersion (const juce::File& file)
{
    const auto name = file.getFileName();
    // A name matches only when it ends in the suffix and the rest ends in the session extension,
    // in any case; the session is then that rest, beside the file. Otherwise the result is an
    // empty File.
    const auto sessionNamed = [&] (const juce::String& suffix)
    {
        const auto stem = name.dropLastCharacters (suffix.length());
        return name.endsWith (suffix) && stem.endsWithIgnoreCase (sessionFileExtension) ? file.getSiblingFile (stem)
                                                                                       : juce::File();
    };

    // Backup suffixes are tried first, then the recovered one; a name that matches nothing ends as
    // the empty File from the last try.
    for (int n = 1; n <= numBackups; ++n)
        if (const auto session = sessionNamed (".bak" + juce::String (n)); session != juce::File())
            return session;
    if (const auto session = sessionNamed (recoveredSuffix); session != juce::File())
        return session;
    return sessionNamed (interruptedSaveSuffix);
}

juce::String SessionManager::getOpenablePatterns()
{
    // Builds a semicolon-separated list of wildcards, so a file chooser offers the session files
    // and every kind of kept version.
    const auto all = juce::String ("*") + sessionFileExtension;
    juce::StringArray patterns { all };
    for (int n = 1; n <= numBackups; ++n)
        patterns.add (all + ".bak" + juce::String (n));
    patterns.add (all + interruptedSaveSuffix);
    patterns.add (all + recoveredSuffix);
    return patterns.joinIntoString (";");
}

juce::File SessionManager::tidyInterruptedSave (const juce::File& sessionFile)
{
    // A copy of the file itself (it is still in place): nothing to keep.
    getNewBackupFile (sessionFile).deleteFile();

    const auto temporary = getTemporaryFile (sessionFile);
    if (! temporary.existsAsFile())
        return {};

    // A complete document may be the newest version: the save was cut short
    // between writing it and putting it in the file's place.
    if (StoredXml::readFile (temporary, "interrupted save") != nullptr)
    {
        // Only a document that parses is kept; if moving it aside fails, it is deleted below like
        // an unfinished one.
        const auto kept = getInterruptedSaveFile (sessionFile);
        if (temporary.moveFileTo (kept))
        {
            log ("[SessionBackup] an interrupted save left a complete version beside " + pathText (sessionFile)
                 + " - kept as " + LogText::oneLine (kept.getFileName()));
            return kept;
        }
    }

    if (temporary.deleteFile())
        log ("[SessionBackup] removed the unfinished file " + LogText::oneLine (temporary.getFileName())
             + " that an interrupted save left beside " + pathText (sessionFile));
    else
        log ("[SessionBackup] could not remove the unfinished file " + pathText (temporary)
             + " that an interrupted save left");
    // An empty File tells the caller that no interrupted version was kept.
    return {};
}

juce::File SessionManager::getNewestVersion (const juce::File& sessionFile)
{
    auto newest = sessionFile;
    // A version replaces the current pick only when it was modified strictly later, so with equal
    // times the session file itself wins.
    for (const auto& version : { getRecoveryFile (sessionFile), getInterruptedSaveFile (sessionFile) })
        if (version.existsAsFile() && version.getLastModificationTime() > newest.getLastModificationTime())
            newest = version;
    return newest;
}
} // namespace zq
