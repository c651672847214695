/*
 * Reads and writes two user settings of the session manager: the folder new sessions go into and
 * the list of recently opened session files. The readers fall back when there are no user settings
 * or the stored value is unusable, and each writer saves the settings file after changing its
 * value.
 */
#include "engine/SessionManager.h"

#include "engine/SessionManagerShared.h"
#include "services/SettingsFileWriter.h"
#include "platform/KnownFolders.h"

namespace zq
{
namespace
{
using sessionManagerShared::fileFromStoredPath;
} // namespace

juce::File SessionManager::getSessionsFolder() const
{
    if (auto* user = userSettings())
    {
        // Only an absolute stored path is taken; an empty or relative one falls through to the
        // default folder.
        const auto stored = fileFromStoredPath (user->getValue (sessionsFolderKey));
        if (stored != juce::File())
        {
            // A stored folder that has gone is made again; if that fails or the path is not a
            // folder, the default is used.
            stored.createDirectory();
            if (stored.isDirectory())
                return stored;
        }
    }

    // Used when there are no user settings or no usable stored folder.
    const auto folder = KnownFolders::desktop().getChildFile (defaultSessionsFolderName);
    folder.createDirectory();
    return folder;
}

void SessionManager::setSessionsFolder (const juce::File& folder)
{
    auto* user = userSettings();
    if (user == nullptr)
        return;

    // An empty file clears the choice, so the next read gives the desktop default.
    if (folder == juce::File())
    {
        user->removeValue (sessionsFolderKey);
    }
    else
    {
        folder.createDirectory();
        user->setValue (sessionsFolderKey, folder.getFullPathName());
    }
    SettingsFileWriter::saveIfNeeded (*user);
}

juce::StringArray SessionManager::getRecentSessions() const
{
    juce::StringArray recent;
    auto* user = userSettings();
    if (user == nullptr)
        return recent;

    for (const auto& line : juce::StringArray::fromLines (user->getValue (recentSessionsKey)))
    {
        // An edited settings file may list any number: the menu shows the
        // newest few, as the writer keeps them.
        if (recent.size() >= maxRecentSessions)
            break;
        // Blank lines are skipped and a repeated path is kept once, with case counting.
        if (line.trim().isNotEmpty())
            recent.addIfNotAlreadyThere (line, false);
    }
    return recent;
}

void SessionManager::addToRecentSessions (const juce::String& sessionFilePath)
{
    auto* user = userSettings();
    if (user == nullptr)
        return;

    // The path goes to the front once only, and the oldest entries beyond maxRecentSessions are
    // dropped.
    auto recent = getRecentSessions();
    recent.removeString (sessionFilePath, false);
    recent.insert (0, sessionFilePath);
    while (recent.size() > maxRecentSessions)
        recent.remove (recent.size() - 1);

    user->setValue (recentSessionsKey, recent.joinIntoString ("\n"));
    SettingsFileWriter::saveIfNeeded (*user);
}
} // namespace zq
