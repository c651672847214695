#pragma once

#include "app/MainWindow.h"
#include "engine/SessionManager.h"
#include "services/BuildInfo.h"
#include "services/CrashReporter.h"
#include "services/TopLevelWindowRegistry.h"
#include "ui/touch/WindowsGestureHandler.h"
#include "ui/widgets/ZQLookAndFeel.h"
#include "platform/SingleInstanceChannel.h"
#include "platform/XEventQueueDrain.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace zq
{
class AudioEngine;

// The application object of the live-sound host: start-up in a fixed order,
// shutdown in the reverse order of ownership, the quit question and the
// offer to reopen the session after a crash. Everything runs on the message
// thread. (The scanner child never gets here: the program's entry point
// hands it its own loop before the framework starts.)
class ZQCorvaneApplication : public juce::JUCEApplication
{
public:
    static constexpr const char* applicationName = BuildInfo::productName;
    static constexpr const char* applicationVersion = BuildInfo::productVersion;

    ZQCorvaneApplication();
    ~ZQCorvaneApplication() override;

    const juce::String getApplicationName() override { return applicationName; }
    const juce::String getApplicationVersion() override { return applicationVersion; }
    // The framework's own lock on Linux is one file for the whole machine
    // and forwards nothing; a host of the same user and settings is found
    // through the instance channel in initialise instead.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    // The running application, or null (tests, the scanner child).
    static ZQCorvaneApplication* getRunningInstance();

    juce::ApplicationProperties& getSettings() noexcept { return settings; }
    AudioEngine* getEngine() const noexcept { return engine.get(); }
    MainWindow* getMainWindow() const noexcept { return mainWindow.get(); }
    // Windows other than the main window that point into the engine: they
    // are deleted before the main window and the engine at shutdown.
    TopLevelWindowRegistry& getTopLevelWindows() noexcept { return topLevelWindows; }

    // The settings store's options: "ZQCorvane.settings" in the program's
    // application-data folder, XML, saved 3 s after a change.
    static juce::PropertiesFile::Options settingsOptions();

    // Offers to reopen the session that was open when the previous run
    // crashed or ended out of order (killed, out of memory, power lost);
    // posted by initialise, runs once the message loop runs.
    static void showCrashRecoveryPrompt (ZQCorvaneApplication& app);
    // The question after a run ended from outside with unsaved changes:
    // whether to open the recovery version they were written to.
    static juce::String recoveryVersionQuestion (const juce::File& version);
    // Its text: how the run ended, that changes after the last save are lost,
    // when that save was, the version offered when it is newer than the
    // session file (which it is and when it was written), and the path of
    // the version offered. An empty offeredVersion offers the session file.
    static juce::String recoveryQuestion (const CrashReporter::PreviousRun& previous,
                                          const juce::File& offeredVersion);
    // The notice at the start after a run whose unsaved changes could not be
    // kept when it was ended from outside: that they are lost, why, and
    // where they were to go.
    static juce::String recoveryFailureText (const SessionManager::RecoveryFailure& failure);

    // Writes one "[touch] ..." line per gesture to the app log; gestures
    // change nothing else.
    class GestureLogger final : public WindowsGestureHandler::Listener
    {
    public:
        void gesturePan (juce::Point<int> position, juce::Point<int> delta) override;
        void gestureZoom (juce::Point<int> position, float scale) override;
        void gestureRotate (juce::Point<int> position, float angleDelta) override;
        void gestureTwoFingerTap (juce::Point<int> position) override;
        void gesturePressAndTap (juce::Point<int> position) override;
    };

protected:
    // The two constructions of start-up that may fail; tests replace them.
    virtual std::unique_ptr<AudioEngine> createEngine();
    virtual std::unique_ptr<MainWindow> createMainWindow();

private:
    bool handOverToRunningInstance (const juce::String& commandLine);
    void openAppLog();
    void prepareProcessForRealTime();
    void tellWhatTheMemoryLockHeldBack();
    void installTerminationHandling();
    void watchDisplayConnection();
    // A signal or the display's loss: unsaved changes are kept in a
    // recovery version at once, then the program quits without a question.
    static void endFromOutside (const juce::String& logLine);
    void keepUnsavedChanges();
    // How long a further signal waits for the unsaved changes to be written
    // before it ends the process all the same: a plug-in may hang in the
    // read of its state.
    static constexpr int recoveryWritePatienceMs = 20000;
    static void endProcessOnNextSignal();
    static void askAboutRecoveryVersion (const juce::File& version);
    static void tellRecoveryFailure (const SessionManager::RecoveryFailure& failure);
    bool constructEngine();
    void constructMainWindow();
    void installGestureHandler();
    void removeGestureHandler();
    void reportStartFailure (const juce::String& what, const juce::String& error);
    void closeAppLog();

    juce::ApplicationProperties settings;
    ZQLookAndFeel lookAndFeel;
    std::unique_ptr<juce::FileLogger> appLog;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<GestureLogger> gestureLogger;
    std::unique_ptr<WindowsGestureHandler> gestureHandler;
    std::unique_ptr<platform::XEventQueueDrain> xEventQueueDrain;
    CrashReporter::PreviousRun previousRun;
    juce::File pendingRecoveryVersion;
    SessionManager::RecoveryFailure recoveryFailure;
    bool endedFromOutside = false;
    // Set while the questions a quit or an end from outside closed give
    // their answers (0, as a "Discard" would): no answer of the user's.
    bool questionsClosedUnanswered = false;
    TopLevelWindowRegistry topLevelWindows;
    platform::SingleInstanceChannel instanceChannel;
    bool hostStarted = false;
    bool settingsConfigured = false;

    JUCE_DECLARE_NON_COPYABLE (ZQCorvaneApplication)
};
} // namespace zq
