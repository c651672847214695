#include "engine/SessionManager.h"

#include "services/AppLog.h"
#include "services/EntryProblemLog.h"
#include "services/LogText.h"
#include "engine/EditAnnouncer.h"
#include "engine/GlobalSwitches.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"
#include "engine/SehGuard.h"
#include "engine/SessionManagerShared.h"
#include "engine/SnapshotManager.h"
#include "services/StoredXml.h"

#include <utility>

namespace zq
{
namespace
{
using sessionManagerShared::pathText;
} // namespace

bool SessionManager::openSession (const juce::File& fileOrFolder, OpenProblem* problem)
{
    OpenProblem found = OpenProblem::none;
    const bool opened = tryOpenSession (fileOrFolder, found);
    if (problem != nullptr)
        *problem = found;
    return opened;
}

bool SessionManager::tryOpenSession (const juce::File& fileOrFolder, OpenProblem& problem)
{
    problem = OpenProblem::notFound;
    if (fileOrFolder == juce::File())
        return false;

    const auto file = fileOrFolder.isDirectory() ? fileOrFolder.getChildFile (sessionFileName) : fileOrFolder;
    const auto path = pathText (file);
    if (! file.existsAsFile())
    {
        log ("SessionManager: cannot open '" + path + "' - not found");
        return false;
    }
    problem = OpenProblem::none;
    if (refuseWhileAudioStuck ("Opening '" + path + "'"))
    {
        problem = OpenProblem::audioStuck;
        return false;
    }

    // A version opens as the content of its session; the session's own file
    // is the one it is saved to.
    const auto versionOf = getSessionFileOfVersion (file);
    const auto sessionFile = versionOf != juce::File() ? versionOf : file;
    tidyInterruptedSave (sessionFile);

    std::unique_ptr<juce::XmlElement> deviceSetup;
    if (! readIntoRack (file, deviceSetup, problem))
        return false;

    loadedDeviceSetup = std::move (deviceSetup);
    adoptSessionFile (sessionFile);
    if (versionOf != juce::File())
    {
        // The rack now differs from what the session file holds. The
        // version the file holds stays the newest until the user saves or
        // edits: whoever wrote it, the next save keeps it among the backups.
        markDirty();
        openedVersionUnedited = true;
        keepVersionOnNextWrite = sessionFile;
        log ("Session opened from its earlier version " + path + " - saving makes it the current version of "
             + pathText (sessionFile));
    }
    else
    {
        log ("Session opened: " + path);
    }

    if (loadedDeviceSetup != nullptr && onDeviceSetupLoaded)
        onDeviceSetupLoaded (*loadedDeviceSetup);
    return true;
}

bool SessionManager::readIntoRack (const juce::File& file, std::unique_ptr<juce::XmlElement>& deviceSetup,
                                   OpenProblem& problem)
{
    const auto path = pathText (file);
    volatile bool restoreStarted = false;
    bool readOk = false;
    juce::String crashText;
    // Outside the guard: a fault jumps out of the guarded call, past the
    // destructors of whatever lives inside it.
    const EntryProblemLog::Scope damagedEntries ("session " + path);
    bool ran = false;
    {
        // The rack read from the file is no edit, nor is any of its plug-ins
        // arriving later. Outside the guard: a fault inside skips destructors.
        const EditAnnouncer::ScopedRestore restoring (*services.rackEngine);
        ran = SehGuard::runGuarded ([&]
        {
            const auto document = StoredXml::readFile (file, "session");
            if (document == nullptr)
            {
                log ("SessionManager: failed to parse XML from " + path);
                problem = OpenProblem::unreadable;
                return;
            }
            readOk = restoreFromDocument (*document, path, deviceSetup, restoreStarted);
            if (! readOk)
                problem = services.rackEngine->isRefusedBlockStillInside() ? OpenProblem::audioStuck
                                                                           : OpenProblem::notASession;
        },
        [&] (const juce::String& text) { crashText = LogText::oneLine (text); });
    }

    if (! ran)
    {
        log ("SessionManager: CRASH while loading '" + path + "': " + crashText + " - rack left in its previous state.");
        problem = OpenProblem::crashed;
    }

    // A restore cut short by a crash told the views only half: the channel
    // list they were told is being replaced stands now, as far as it got.
    services.rackEngine->announceChannelListRebuilt();

    if (! ran || ! readOk)
    {
        // A rack that was emptied or half restored belongs to no file: the
        // session that was open must not be saved over with it.
        if (restoreStarted)
            leaveRackUnsaved ("'" + path + "' was only partly restored");
        return false;
    }
    return true;
}

bool SessionManager::restoreFromDocument (const juce::XmlElement& root, const juce::String& path,
                                          std::unique_ptr<juce::XmlElement>& deviceSetup,
                                          volatile bool& restoreStarted)
{
    auto& rackEngine = *services.rackEngine;
    auto& snapshots = *services.snapshotManager;

    if (RackStateXml::hasTag (root, sessionTag))
    {
        const auto* rack = RackStateXml::firstChild (root, RackStateXml::rackTag);
        if (rack == nullptr)
        {
            log ("SessionManager: <Session> file has no <Rack> child");
            return false;
        }

        restoreStarted = true;
        // Before the rack: its channels hand their own flags to the
        // switches the session had on, and play no block unforced.
        rackEngine.globalSwitches.restoreFromXml (RackStateXml::firstChild (root, GlobalSwitches::elementTag));
        if (! rackEngine.restoreFromXml (*rack))
            return false;

        if (const auto* stored = RackStateXml::firstChild (root, SnapshotManager::snapshotsTag))
            snapshots.restoreFromXml (*stored);
        else
            snapshots.clearSnapshots();

        if (const auto* setup = RackStateXml::firstChild (root, deviceSetupTag))
            deviceSetup = std::make_unique<juce::XmlElement> (*setup);
        return true;
    }

    if (RackStateXml::hasTag (root, RackStateXml::rackTag))
    {
        // A bare rack: a session without snapshots and without a device set-up.
        restoreStarted = true;
        snapshots.clearSnapshots();
        rackEngine.globalSwitches.restoreFromXml (nullptr);
        return rackEngine.restoreFromXml (root);
    }

    log ("SessionManager: unrecognised root element '" + LogText::oneLine (root.getTagName()) + "' in " + path);
    return false;
}
} // namespace zq
