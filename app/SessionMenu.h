#pragma once

#include "engine/SessionManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace zq
{
class MainComponent;
class SessionManager;

// The session menu of the main component and the dialogs of its commands:
// new, open, open recent, save, save as and close, and the answer to the
// question about unsaved changes when the program quits. The work itself is
// the session manager's; this class asks the user what it must first and
// says what went wrong afterwards.
//
// Questions are asynchronous. Every answer holds a safe pointer to the main
// component that owns this menu and does nothing once it is gone. In Live
// Mode every command that replaces or empties a rack that plays, and the
// quit, first says that all audio stops. Message thread only.
class SessionMenu
{
public:
    // Menu item ids.
    enum ItemId
    {
        newSessionId = 1,
        openSessionId = 2,
        saveSessionId = 10,
        saveSessionAsId = 11,
        closeSessionId = 12,
        firstRecentSessionId = 100 // + index in the recent list
    };

    static constexpr const char* nameFieldName = "name";
    // Longer names are refused (folder names are cut at this length).
    static constexpr int maximumNameLength = 128;

    explicit SessionMenu (MainComponent& owner);
    ~SessionMenu();

    // Builds the menu for the session as it is now; show() shows it and acts
    // on the chosen item.
    juce::PopupMenu createMenu() const;
    void show();
    void performItem (int itemId);

    //==============================================================================
    // Commands, also used by the start-up panel. An open that fails says
    // why; afterFailedOpen, when given, runs once that alert has closed (the
    // welcome panel comes back, so the user can choose again).
    void confirmNewSession();
    void confirmOpenSession (std::function<void()> afterFailedOpen = {});
    void confirmOpenRecentSession (const juce::File& sessionFile, std::function<void()> afterFailedOpen = {});
    // Opens a session the user chose, on whichever road; true when it
    // opened. A failure is told in an alert that says why.
    bool openOrSayWhy (const juce::File& sessionFile, std::function<void()> afterFailedOpen = {});
    // The same for the version unsaved changes were kept in when a run was
    // ended from outside.
    bool openRecoveryVersionOrSayWhy (const juce::File& version, std::function<void()> afterFailedOpen = {});
    void saveSession();
    void promptSaveSessionAs();
    void confirmCloseSession();

    //==============================================================================
    // The question before the program quits. Closes every open dialog (each
    // answers 0) first. With a main component whose session has unsaved
    // changes it offers "Save", "Don't save" and "Cancel"; otherwise it asks
    // whether to quit at all. quit is called only once quitting is right:
    // after a save that succeeded, never after one that failed or had to wait
    // for plug-ins still loading.
    static void askBeforeQuitting (MainComponent* mainComponent, std::function<void()> quit);

    // The answer to "Save changes before quitting?": 1 save, 2 don't save,
    // 0 cancel.
    void handleSaveBeforeQuitResult (int result, const std::function<void()>& quit);
    // The answer to "Close session?" for a session with unsaved changes: 1
    // save, then close; 2 close without saving; 0 cancel.
    void handleSaveBeforeCloseResult (int result);

private:
    SessionManager& sessions() const;
    void sayWhyNotOpened (const juce::File& file, SessionManager::OpenProblem problem,
                          std::function<void()> afterFailedOpen);
    juce::String currentSessionNameOrDefault() const;

    // The name dialog: onName hears the trimmed name, or an empty one when it
    // was cancelled.
    void showSessionNameDialog (const juce::String& title, const juce::String& defaultName,
                                std::function<void (juce::String)> onName);
    // Asks before the rack is replaced or emptied: whether to drop the
    // session's unsaved changes, and in Live Mode, while the rack has
    // channels, that all audio stops. proceed runs at once when there is
    // nothing to ask, and otherwise only after the first button.
    void confirmReplacingTheRack (const juce::String& discardMessage, const juce::String& discardButton,
                                  const juce::String& liveMessage, const juce::String& liveButton,
                                  std::function<void()> proceed);
    // Live Mode is on and the rack has channels, whose audio a new, opened
    // or closed session stops.
    bool rackPlaysInLiveMode() const;
    // Calls action with this menu when the main component still exists.
    std::function<void (int)> whileOwnerExists (std::function<void (SessionMenu&, int)> action);

    void promptNewSessionName();
    void createSessionNamed (const juce::String& name);
    void chooseSessionToOpen (std::function<void()> afterFailedOpen);
    // Asks first when the name is another existing session's.
    void saveSessionAsNamed (const juce::String& name);
    void writeSessionAs (const juce::String& name);
    void closeSessionConfirmed();
    // Saves the open session; true when it was written. Says why not otherwise.
    bool saveAndReport();

    // Refuses a save while plug-ins are still loading: their states would be
    // missing from the file. Says so and answers true.
    bool refuseWhilePluginsLoad() const;

    MainComponent& owner;
    juce::Component::SafePointer<MainComponent> safeOwner;
    // Kept here so that the dialog outlives its asynchronous launch.
    std::unique_ptr<juce::FileChooser> sessionFileChooser;

    JUCE_DECLARE_NON_COPYABLE (SessionMenu)
};
} // namespace zq
