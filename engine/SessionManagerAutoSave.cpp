/*
 * Keeps the auto-save settings in the user settings and drives the timer whose tick writes the
 * open session as an automatic save. Each setter acts only on a real change, then stores both
 * settings and restarts the timer, so the period follows the stored interval. The tick writes only
 * in Config Mode, with a file open, changed, not just opened from an earlier version, and with no
 * plug-in loading. A failed write is logged on every tick but shown to the user once, guarded by
 * autoSaveFailureShown.
 */
#include "engine/SessionManager.h"

#include "services/Alerts.h"
#include "services/AppLog.h"
#include "engine/PerformanceMode.h"
#include "engine/RackEngine.h"
#include "engine/SessionManagerShared.h"
#include "services/SettingsFileWriter.h"

#include <utility>

namespace zq
{
namespace
{
using sessionManagerShared::pathText;
} // namespace

bool SessionManager::isAutoSaveEnabled() const
{
    return autoSaveEnabled;
}

int SessionManager::getAutoSaveIntervalSeconds() const
{
    return autoSaveIntervalSec;
}

// Any value but the three offered falls back to the default: 45 gives 60, while 120 stays 120.
int SessionManager::normalisedInterval (int seconds)
{
    return seconds == 30 || seconds == 60 || seconds == 120 ? seconds : defaultAutoSaveIntervalSec;
}

void SessionManager::setAutoSaveEnabled (bool enabled)
{
    // An unchanged value returns early, so the settings file is not rewritten and the running
    // countdown is not reset.
    if (enabled == autoSaveEnabled)
        return;

    autoSaveEnabled = enabled;
    saveAutoSaveSettings();
    restartAutoSaveTimer();
}

void SessionManager::setAutoSaveInterval (int seconds)
{
    // Normalised before the comparison: asking for 45 while 60 is set changes nothing.
    seconds = normalisedInterval (seconds);
    if (seconds == autoSaveIntervalSec)
        return;

    autoSaveIntervalSec = seconds;
    saveAutoSaveSettings();
    restartAutoSaveTimer();
}

void SessionManager::saveAutoSaveSettings()
{
    // Without settings the values still hold for this run; they are just not kept.
    auto* user = userSettings();
    if (user == nullptr)
        return;

    user->setValue (autoSaveEnabledKey, autoSaveEnabled);
    user->setValue (autoSaveIntervalKey, autoSaveIntervalSec);
    SettingsFileWriter::saveIfNeeded (*user);
}

void SessionManager::restartAutoSaveTimer()
{
    // The interval is in seconds and the timer in milliseconds: 60 gives 60000. Restarting also
    // begins a fresh countdown.
    if (autoSaveEnabled)
        startTimer (autoSaveIntervalSec * 1000);
    else
        stopTimer();
}

void SessionManager::timerCallback()
{
    // A tick that comes after auto-save was turned off stops the timer instead of writing.
    if (! autoSaveEnabled)
    {
        stopTimer();
        return;
    }

    // Nothing is written during a show.
    if (services.performanceMode != nullptr && services.performanceMode->getMode() != PerformanceMode::Config)
        return;

    // An earlier version just opened is no edit: written now, it would take
    // the newest version's place with nothing the user did.
    if (! hasSessionFile() || ! dirty || openedVersionUnedited || services.rackEngine->pendingLoadCount.load() > 0)
        return;

    // Written as automatic, so the version it replaces goes into the backups only when it had been
    // saved by hand.
    if (writeSessionFile (currentFile, SaveKind::automatic))
    {
        markClean();
        sendChangeMessage();
        log ("[AutoSave] Session saved silently to " + pathText (currentFile));
        return;
    }

    log ("[AutoSave] Failed to write " + pathText (currentFile) + " - will retry next tick.");
    // std::exchange hands back the old flag: the first failure finds false, sets it and goes on to
    // the notice; later failures find true and stop after the log line.
    if (std::exchange (autoSaveFailureShown, true))
        return;
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Auto-save failed"),
                        TRANS ("The session could not be saved to") + " " + currentFile.getFullPathName() + "\n\n"
                            + lastSaveProblem + "\n\n"
                            + TRANS ("The file and its backups are as they were, and the session keeps its unsaved "
                                     "changes. Auto-save tries again; this is not shown again until a save succeeds."));
}
} // namespace zq
