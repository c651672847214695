#include "app/ZQCorvaneApplication.h"

#include "services/Alerts.h"
#include "services/NoticeWindow.h"
#include "services/AppLog.h"
#include "services/CrashReporter.h"
#include "app/MainComponent.h"
#include "app/SessionMenu.h"
#include "services/SettingsFileWriter.h"
#include "services/UiLanguage.h"
#include "engine/AudioEngine.h"
#include "engine/MemoryLocking.h"
#include "engine/ProcessSetup.h"
#include "engine/SessionManager.h"
#include "services/SettingsFileGuard.h"
#include "engine/Warmup.h"
#include "platform/DisplayLoss.h"
#include "platform/KnownFolders.h"
#include "platform/ProcessAffinity.h"
#include "platform/ProcessControl.h"
#include "platform/TerminationSignals.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace zq
{
namespace
{
const char* signalName (int signalNumber)
{
    switch (signalNumber)
    {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}
} // namespace

ZQCorvaneApplication::ZQCorvaneApplication() = default;

ZQCorvaneApplication::~ZQCorvaneApplication()
{
    removeGestureHandler();
    topLevelWindows.closeAll();
    previousRun = {};
    mainWindow.reset();
    engine.reset();
    closeAppLog();
}

ZQCorvaneApplication* ZQCorvaneApplication::getRunningInstance()
{
    return dynamic_cast<ZQCorvaneApplication*> (juce::JUCEApplicationBase::getInstance());
}

juce::PropertiesFile::Options ZQCorvaneApplication::settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "ZQCorvane";
    // The framework would put a relative folder straight into the home
    // folder on Linux; the program's folder sits under the XDG configuration
    // folder, beside the per-plug-in defaults.
    options.folderName = KnownFolders::applicationData().getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.filenameSuffix = ".settings";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.processLock = nullptr;
    // Every save is a checked one of ours, made where a setting changes and
    // at shutdown; the store itself writes nothing.
    return SettingsFileWriter::savedOnlyHere (options);
}

//==============================================================================
// Start-up

void ZQCorvaneApplication::initialise (const juce::String& commandLine)
{
    // Nothing to suppress here; called for the record of what the program
    // does on every system.
    platform::ProcessControl::get().suppressErrorDialogs();
    // Before any thread pins itself: "every processor of the process" later
    // means this mask.
    platform::ProcessAffinity::recordAtStartup();

    if (handOverToRunningInstance (commandLine))
    {
        quit();
        return;
    }
    hostStarted = true;

    openAppLog();
    log ("--- initialise() entered ---");
    if (instanceChannel.getLastError().isNotEmpty())
        log ("[Instance] Running without the single-instance channel: " + instanceChannel.getLastError());

    // Read before it is replaced: it tells how the previous run ended.
    const auto previousMarker = CrashReporter::readStartupMarker();
    CrashReporter::writeStartupMarker();
    prepareProcessForRealTime();
    MemoryLocking::preTouchHeap();

    settings.setStorageParameters (settingsOptions());
    // The store parses its file itself on first use (the UI language below):
    // a file it must not read is set aside, or left unread, before that.
    SettingsFileGuard::vet (settings);
    settingsConfigured = true;

    CrashReporter::install();
    installTerminationHandling();
    previousRun = CrashReporter::checkPreviousRun (previousMarker, &SessionManager::getCrashRecoveryCandidate);
    pendingRecoveryVersion = SessionManager::getPendingRecoveryVersion();
    if (pendingRecoveryVersion != juce::File())
        log ("[Recovery] the previous run left unsaved changes in " + pendingRecoveryVersion.getFullPathName());
    recoveryFailure = SessionManager::getRecoveryFailure();

    applyUiLanguage (getUiLanguage (settings));
    ZQLookAndFeel::logTypefaceChoice();
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

    log ("ZQCorvane starting up - version " + getApplicationVersion());

    if (! constructEngine())
        return;

    constructMainWindow();
    if (mainWindow != nullptr)
        installGestureHandler();
    tellWhatTheMemoryLockHeldBack();
    watchDisplayConnection();
    // A show can run for hours with nobody at the mouse: X events read
    // along with the windows' own round trips must still be handled.
    xEventQueueDrain = std::make_unique<platform::XEventQueueDrain>();
    if (mainWindow != nullptr)
        juce::MessageManager::callAsync ([]
        {
            if (auto* app = getRunningInstance())
                showCrashRecoveryPrompt (*app);
        });
}

bool ZQCorvaneApplication::handOverToRunningInstance (const juce::String& commandLine)
{
    const auto outcome = instanceChannel.claimOrForward (
        KnownFolders::applicationData(), commandLine,
        [] (const juce::String& laterCommandLine)
        {
            juce::MessageManager::callAsync ([laterCommandLine]
            {
                if (auto* app = getRunningInstance())
                    app->anotherInstanceStarted (laterCommandLine);
            });
        });

    if (outcome != platform::SingleInstanceChannel::Outcome::forwarded)
        return false;

    std::cout << applicationName << " is already running: its window was brought to the front." << std::endl;
    return true;
}

void ZQCorvaneApplication::openAppLog()
{
    closeAppLog();
    appLog = AppLog::open();
    juce::Logger::setCurrentLogger (appLog.get());
}

void ZQCorvaneApplication::prepareProcessForRealTime()
{
    setProcessPriorityClass();
    preventSystemSleep();
    disablePowerThrottling();
    setTimerResolution();
    Warmup::touchLoadedModules();
    MemoryLocking::enableWorkingSetPrivilege();
    MemoryLocking::lockWorkingSet (MemoryLocking::startupMinimumBytes);
}

// A user without the audio group's limits plays all the same; the notice
// says what the lock limit held back and how to lift it.
void ZQCorvaneApplication::tellWhatTheMemoryLockHeldBack()
{
    const auto advice = MemoryLocking::adviceForUser();
    if (advice.isNotEmpty())
        Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Memory only partly locked"), advice);
}

void ZQCorvaneApplication::installTerminationHandling()
{
    // A service stop, a logout, Ctrl+C or a closed terminal ends the program
    // like its own quit does, minus the question: nobody is there to answer it.
    const bool installed = platform::TerminationSignals::install ([] (int signalNumber)
    {
        endFromOutside (juce::String ("[Signal] ") + signalName (signalNumber) + " received - shutting down");
    });
    if (! installed)
        log ("[Signal] SIGINT/SIGTERM/SIGHUP handling could not be installed - those signals end the program without saving");
}

void ZQCorvaneApplication::watchDisplayConnection()
{
    // Found inside some X call: the shutdown waits for the message loop.
    platform::DisplayLoss::watch ([]
    {
        juce::MessageManager::callAsync ([]
        {
            endFromOutside ("[Display] the connection to the X display was lost - shutting down");
        });
    });
}

void ZQCorvaneApplication::endFromOutside (const juce::String& logLine)
{
    log (logLine);
    auto* app = getRunningInstance();
    if (app != nullptr && std::exchange (app->endedFromOutside, true))
        return;
    {
        // A logout sends SIGHUP right behind SIGTERM, and a user may press
        // Ctrl+C twice: the unsaved changes are written before anything can
        // end the process. A signal meanwhile waits for them; one after them
        // ends the process at once.
        const platform::TerminationSignals::WorkInProgress keepingChanges (recoveryWritePatienceMs);
        endProcessOnNextSignal();
        if (app != nullptr)
            app->keepUnsavedChanges();
    }
    if (app != nullptr)
        app->questionsClosedUnanswered = true;
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    quit();
}

// Nobody was asked about unsaved changes: they go to a version of their
// own, never over the session or its backups.
void ZQCorvaneApplication::keepUnsavedChanges()
{
    if (engine != nullptr)
        engine->sessionManager.writeRecoveryVersion();
}

// Once shutdown has begun, a further SIGINT, SIGTERM or SIGHUP is the user's
// (or the service manager's) way out of a shutdown that hangs.
void ZQCorvaneApplication::endProcessOnNextSignal()
{
    platform::TerminationSignals::endProcessOnNextSignal ([] (int signalNumber)
    {
        log (juce::String ("[Signal] ") + signalName (signalNumber)
             + " received during shutdown - ending the process now");
    });
}

std::unique_ptr<AudioEngine> ZQCorvaneApplication::createEngine()
{
    return std::make_unique<AudioEngine> (&settings);
}

std::unique_ptr<MainWindow> ZQCorvaneApplication::createMainWindow()
{
    return std::make_unique<MainWindow> (getApplicationName(), &settings, *engine);
}

bool ZQCorvaneApplication::constructEngine()
{
    try
    {
        engine = createEngine();
        log ("AudioEngine constructed OK");
        return true;
    }
    catch (const std::exception& e)
    {
        log (juce::String ("AudioEngine FAILED: ") + e.what());
        reportStartFailure (TRANS ("The audio engine could not be started."), e.what());
    }
    catch (...)
    {
        log ("AudioEngine FAILED: unknown exception");
        reportStartFailure (TRANS ("The audio engine could not be started."), "unknown exception");
    }
    engine.reset();
    return false;
}

void ZQCorvaneApplication::constructMainWindow()
{
    try
    {
        mainWindow = createMainWindow();
        // The settings window and its kin go to the registry, so shutdown
        // deletes them before the engine they point into.
        if (mainWindow != nullptr)
            mainWindow->getMainComponent().setTopLevelWindows (&topLevelWindows);
        log ("MainWindow constructed OK");
        return;
    }
    catch (const std::exception& e)
    {
        log (juce::String ("MainWindow FAILED: ") + e.what());
        reportStartFailure (TRANS ("The main window could not be opened."), e.what());
    }
    catch (...)
    {
        log ("MainWindow FAILED: unknown exception");
        reportStartFailure (TRANS ("The main window could not be opened."), "unknown exception");
    }
    mainWindow.reset();
}

void ZQCorvaneApplication::installGestureHandler()
{
    try
    {
        gestureLogger = std::make_unique<GestureLogger>();
        gestureHandler = std::make_unique<WindowsGestureHandler> (*mainWindow->getContentComponent());
        gestureHandler->addListener (gestureLogger.get());
        log (gestureHandler->describeInstallation());
    }
    catch (const std::exception& e)
    {
        log ("WindowsGestureHandler FAILED: " + juce::String (e.what()));
    }
    catch (...)
    {
        log ("WindowsGestureHandler FAILED: unknown exception");
    }
}

// First at shutdown: the handler points into the main window.
void ZQCorvaneApplication::removeGestureHandler()
{
    if (gestureHandler != nullptr && gestureLogger != nullptr)
        gestureHandler->removeListener (gestureLogger.get());
    gestureHandler.reset();
    gestureLogger.reset();
}

namespace
{
juce::String pointText (juce::Point<int> p)
{
    return juce::String (p.x) + ", " + juce::String (p.y);
}
} // namespace

void ZQCorvaneApplication::GestureLogger::gesturePan (juce::Point<int> position, juce::Point<int> delta)
{
    log ("[touch] PAN  at " + pointText (position) + "  delta " + pointText (delta));
}

void ZQCorvaneApplication::GestureLogger::gestureZoom (juce::Point<int> position, float scale)
{
    log ("[touch] ZOOM at " + pointText (position) + "  x" + juce::String (scale, 3));
}

void ZQCorvaneApplication::GestureLogger::gestureRotate (juce::Point<int> position, float angleDelta)
{
    log ("[touch] ROT  at " + pointText (position) + "  rad " + juce::String (angleDelta, 3));
}

void ZQCorvaneApplication::GestureLogger::gestureTwoFingerTap (juce::Point<int> position)
{
    log ("[touch] TWO-FINGER TAP at " + pointText (position));
}

void ZQCorvaneApplication::GestureLogger::gesturePressAndTap (juce::Point<int> position)
{
    log ("[touch] PRESS-AND-TAP at " + pointText (position));
}

void ZQCorvaneApplication::reportStartFailure (const juce::String& what, const juce::String& error)
{
    // Without an engine or a window the program has nothing to show and no
    // way to be closed: say why, and end when the user has read it.
    Alerts::show ({ juce::MessageBoxIconType::WarningIcon,
                    getApplicationName() + " - " + TRANS ("start-up failed"),
                    what + "\n\n" + error + "\n\n" + TRANS ("The program will close."),
                    { TRANS ("OK") },
                    [] (int)
                    {
                        if (auto* app = getRunningInstance())
                            app->setApplicationReturnValue (1);
                        quit();
                    } });
}

//==============================================================================
// Running

void ZQCorvaneApplication::anotherInstanceStarted (const juce::String&)
{
    if (mainWindow == nullptr)
        return;

    log ("[Instance] Another start of the program - main window brought to the front");
    mainWindow->setVisible (true);
    mainWindow->toFront (true);
    mainWindow->grabKeyboardFocus();
}

void ZQCorvaneApplication::showCrashRecoveryPrompt (ZQCorvaneApplication& app)
{
    if (app.mainWindow == nullptr)
        return;

    // Told whatever else is offered: the changes it names are in no file.
    if (const auto failure = std::exchange (app.recoveryFailure, {}); failure.target != juce::File())
        tellRecoveryFailure (failure);

    // The welcome panel follows the prompt, or comes at once without one; it
    // shows nothing when the recovered session is open.
    const auto previous = std::exchange (app.previousRun, {});
    // Changes kept at the end of the previous run are newer than anything
    // its session file holds.
    if (const auto version = std::exchange (app.pendingRecoveryVersion, {}); version != juce::File())
    {
        askAboutRecoveryVersion (version);
        return;
    }
    if (previous.recoveryCandidate == juce::File())
    {
        app.mainWindow->getMainComponent().showWelcomePanel();
        return;
    }

    SessionManager::clearLastOpenSessionFile();
    // The save the run was making when it ended may hold a newer version,
    // and so may the changes an earlier run kept when it was ended from
    // outside, which the run cut short had opened and gone on from.
    SessionManager::tidyInterruptedSave (previous.recoveryCandidate);
    const auto offered = SessionManager::getNewestVersion (previous.recoveryCandidate);
    log ("[Recovery] offering " + offered.getFullPathName());

    Alerts::ask (juce::MessageBoxIconType::WarningIcon,
                 TRANS ("Recover previous session?"),
                 recoveryQuestion (previous, offered),
                 { TRANS ("Recover"), TRANS ("Discard") },
                 [offered] (int result)
                 {
                     auto* running = getRunningInstance();
                     if (running == nullptr || running->mainWindow == nullptr)
                         return;
                     auto& mainComponent = running->mainWindow->getMainComponent();
                     // A session that does not open says why; the welcome
                     // panel follows, where the user chooses again.
                     if (result != 1 || mainComponent.getSessionMenu().openOrSayWhy (offered,
                                                                                      mainComponent.backToWelcomePanel()))
                         mainComponent.showWelcomePanel();
                 });
}

void ZQCorvaneApplication::tellRecoveryFailure (const SessionManager::RecoveryFailure& failure)
{
    SessionManager::clearRecoveryFailure();
    log ("[Recovery] told at start: the unsaved changes of the last run could not be kept - " + failure.reason);
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Unsaved changes were lost"),
                        recoveryFailureText (failure));
}

juce::String ZQCorvaneApplication::recoveryFailureText (const SessionManager::RecoveryFailure& failure)
{
    auto message = TRANS ("The previous run was ended from outside (a signal, a closed terminal or the display going "
                          "away) with unsaved changes, and they could not be kept:");
    message << "\n" << failure.reason << "\n\n" << TRANS ("They were to be written to") << " "
            << failure.target.getFullPathName();
    return message;
}

void ZQCorvaneApplication::askAboutRecoveryVersion (const juce::File& version)
{
    // The offer stays (the note with it) until the version opens or the user
    // declines it: a version that does not open is offered again next time.
    Alerts::ask (juce::MessageBoxIconType::WarningIcon,
                 TRANS ("Recover unsaved changes?"),
                 recoveryVersionQuestion (version),
                 { TRANS ("Recover"), TRANS ("Discard") },
                 [version] (int result)
                 {
                     auto* running = getRunningInstance();
                     if (running == nullptr)
                         return;
                     auto* mainComponent = running->mainWindow != nullptr ? &running->mainWindow->getMainComponent()
                                                                          : nullptr;
                     if (result != 1 && running->questionsClosedUnanswered)
                     {
                         log ("[Recovery] the question was closed unanswered; " + version.getFullPathName()
                              + " is offered again at the next start");
                         return;
                     }
                     if (result != 1)
                     {
                         SessionManager::clearRecoveryNote();
                         log ("[Recovery] not opened; the version stays at " + version.getFullPathName());
                         if (mainComponent != nullptr)
                             mainComponent->showWelcomePanel();
                         return;
                     }
                     if (mainComponent == nullptr)
                         return;
                     // One that does not open says why; the welcome panel
                     // follows, where the user chooses again.
                     if (mainComponent->getSessionMenu().openRecoveryVersionOrSayWhy (
                             version, mainComponent->backToWelcomePanel()))
                         SessionManager::clearRecoveryNote();
                     else
                         log ("[Recovery] " + version.getFullPathName()
                              + " did not open; it is offered again at the next start");
                 });
}

juce::String ZQCorvaneApplication::recoveryVersionQuestion (const juce::File& version)
{
    const auto session = SessionManager::getSessionFileOfVersion (version);
    auto message = TRANS ("The previous run was ended from outside (a signal, a closed terminal or the display "
                          "going away) before its changes were saved. They were kept in a version of their own. "
                          "Would you like to open it?");
    message << "\n\n";
    if (session.existsAsFile())
        message << TRANS ("Session:") << " " << session.getFullPathName() << "\n";
    else
        message << TRANS ("A rack without a session") << "\n";
    return message + TRANS ("Kept as:") + " " + version.getFullPathName();
}

juce::String ZQCorvaneApplication::recoveryQuestion (const CrashReporter::PreviousRun& previous,
                                                    const juce::File& offeredVersion)
{
    const auto& session = previous.recoveryCandidate;
    // Numbers only, so the time reads the same in every language.
    const auto timeOf = [] (const juce::File& file)
    { return file.getLastModificationTime().formatted ("%Y-%m-%d %H:%M:%S"); };

    auto message = previous.end == CrashReporter::PreviousRunEnd::crashed
                       ? TRANS ("The previous run ended unexpectedly. Would you like to reopen the session that was active?")
                       : TRANS ("The previous run did not end in order: it was stopped from outside, ran out of memory or "
                                "lost its power. Would you like to reopen the session that was active?");
    message << "\n\n" << TRANS ("Changes made after its last save are lost.") << "\n" << TRANS ("Last saved:") << " "
            << timeOf (session);

    const auto offered = offeredVersion != juce::File() ? offeredVersion : session;
    if (offered != session)
    {
        const bool recovered = offered == SessionManager::getRecoveryFile (session);
        message << "\n"
                << (recovered ? TRANS ("A newer version holds the unsaved changes kept when an earlier run was ended "
                                       "from outside:")
                              : TRANS ("A save was cut short; the newer version it was writing is kept:"))
                << " " << offered.getFileName() << ", " << TRANS ("written") << " " << timeOf (offered) << "\n"
                << TRANS ("Recover opens this newest version; the session file and its other versions stay as they "
                          "were, and \"Open session...\" lists them.");
    }
    return message + "\n\n" + offered.getFullPathName();
}

void ZQCorvaneApplication::systemRequestedQuit()
{
    // Unsaved session changes are offered a save first; the session menu
    // quits only once that save has worked.
    auto* mainComponent = mainWindow != nullptr ? &mainWindow->getMainComponent() : nullptr;
    // The questions it closes give their answers after this, by a message
    // posted before the one below.
    questionsClosedUnanswered = true;
    SessionMenu::askBeforeQuitting (mainComponent, [] { quit(); });
    juce::MessageManager::callAsync ([]
    {
        if (auto* app = getRunningInstance())
            app->questionsClosedUnanswered = false;
    });
}

//==============================================================================
// Shutdown

void ZQCorvaneApplication::shutdown()
{
    if (! hostStarted)
        return;

    log ("ZQCorvane shutting down");
    endProcessOnNextSignal();

    removeGestureHandler();
    xEventQueueDrain.reset();
    // Everything that points into the engine goes first, once each: the
    // other top-level windows, then the main window (which saves its
    // placement), then the engine itself (device state, catalogue).
    topLevelWindows.closeAll();
    NoticeWindow::closeAll();
    mainWindow.reset();
    const bool engineTakenDown = AudioEngine::takeDown (engine);

    if (settingsConfigured)
        if (auto* userSettings = settings.getUserSettings())
            SettingsFileWriter::saveIfNeeded (*userSettings);

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    restoreSystemSleep();
    restoreTimerResolution();
    platform::TerminationSignals::uninstall();
    // Last of all: a run cut short before here is one the next start tells of.
    CrashReporter::markOrderlyEnd();
    closeAppLog();
    // Last: until here a later start is handed to this process (and ends)
    // instead of becoming a second host on the same settings file.
    instanceChannel.release();

    // An engine left to a plug-in stuck in its process call cannot be
    // deleted, nor can what it holds: the process ends here, that block with
    // it, everything worth keeping written.
    if (! engineTakenDown)
    {
        std::fflush (nullptr);
        std::_Exit (getApplicationReturnValue());
    }
}

void ZQCorvaneApplication::closeAppLog()
{
    if (juce::Logger::getCurrentLogger() == appLog.get())
        juce::Logger::setCurrentLogger (nullptr);
    appLog.reset();
}
} // namespace zq
