#pragma once

#include "ui/toolbar/CpuBar.h"
#include "ui/toolbar/CpuLoadDisplay.h"
#include "ui/toolbar/DropoutCounter.h"
#include "ui/toolbar/TapTempo.h"
#include "services/NoticeBoard.h"
#include "services/TopLevelWindowRegistry.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/widgets/KeyboardStaysWithWindow.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zq
{
class AudioEngine;
class RackChannel;
class SessionMenu;
class RackColumns;

// The content of the main window: the toolbar along the top (title, mode
// switch, session name, CPU and dropout display, the global actions, tap
// tempo, settings and full screen), the rack area for the channel columns in
// the middle, the block bar for paging through columns and the snapshot bar
// at the bottom. It reaches every manager through the engine and owns none.
//
// Everything runs on the message thread; MIDI-learned actions arrive there
// through the learn manager's asynchronous hop.
class MainComponent : public juce::Component,
                      public juce::DragAndDropContainer,
                      public juce::KeyListener,
                      public juce::ChangeListener,
                      public juce::Timer
{
public:
    static constexpr int defaultWidth = 1400;
    // The height at which a whole block of columns shows its five slots
    // whole beside the block bar: the first start's, where the screen has it.
    static int defaultHeight();
    // The least size: nothing in the toolbar overlaps, and the window with
    // a usual window frame fits a 1280 x 720 work area. Below the default
    // height (or a whole block's width) the rack scrolls.
    static int minimumWidth();
    static int minimumHeight();
    static constexpr int timerIntervalMs = 250;

    explicit MainComponent (AudioEngine& engine);
    ~MainComponent() override;

    //==============================================================================
    // Framework callbacks.
    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent& event) override;
    // A slot dragged and let go where no slot took it: ask whether to
    // remove its plug-in.
    void dragOperationEnded (const juce::DragAndDropTarget::SourceDetails& details) override;
    using juce::Component::keyPressed;
    bool keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void timerCallback() override;

    //==============================================================================
    // Toolbar and window settings.
    void applyWindowSettings();
    void updateSessionLabel();
    void pollAudioDropouts();
    void resetDropouts();
    juce::Rectangle<int> getRackAreaBounds() const;

    //==============================================================================
    // Global actions.
    void setBypassAll (bool on);
    void setMuteAll (bool on);
    void toggleMuteEnable();
    void tapTempo();
    void updateTapButton();
    void updateModeButton();
    void toggleLiveMode();
    void enterLiveModeConfirmed (int result);
    void performMidiAction (const juce::String& action);
    // Snapshot stepping by keys and MIDI: from no current snapshot, "next"
    // gives the first and "previous" the last.
    void recallNextSnapshot();
    void recallPreviousSnapshot();

    bool isBypassAllActive() const noexcept;
    bool isMuteAllActive() const noexcept;

    //==============================================================================
    // Places for what the later parts of the window bring. Each stays empty
    // (and its control inactive) until that part fills it; nothing on screen
    // pretends to work in the meantime.

    // The "Settings" button opens the settings window; disabled while empty
    // (applyWindowSettings enables it once set). The constructor fills it
    // with the settings window's builder.
    std::function<void()> openSettingsWindowHook;
    // A click on the session name opens the session menu (the component's
    // own SessionMenu unless replaced).
    std::function<void()> showSessionMenuHook;
    // Shown in place of the welcome panel when set.
    std::function<void()> showWelcomePanelHook;
    // A session brought its audio-interface element: pick the device.
    std::function<void (const juce::XmlElement&)> resolveSessionDeviceHook;
    // Plug-in editor windows of a node that went away must close. A
    // quarantined plug-in's editor is only hidden and let go of, never
    // destroyed: its code faulted and may hold locks.
    std::function<void (juce::AudioProcessorGraph::NodeID, bool quarantined)> closeEditorWindowsForNodeHook;
    // Every plug-in editor window must close (the session was closed).
    std::function<void()> closeAllEditorWindowsHook;
    // Recreates the channel columns inside the rack area; returns how many
    // there are, which decides whether the block bar shows.
    std::function<int()> rebuildChannelColumnsHook;

    // The snapshot bar along the bottom (null until it exists).
    void setSnapshotBar (std::unique_ptr<juce::Component> bar);

    // The registry that owns the settings window and the other top-level
    // windows pointing into the engine, so the application deletes them
    // before the engine. Without one (tests) this component keeps them and
    // deletes them with itself.
    void setTopLevelWindows (TopLevelWindowRegistry* windows) noexcept { topLevelWindows = windows; }
    TopLevelWindowRegistry& getTopLevelWindows() noexcept
    {
        return topLevelWindows != nullptr ? *topLevelWindows : ownTopLevelWindows;
    }

    // The welcome panel, unless a session is open. Its choice comes back to
    // handleWelcomeResult, which posts it to performWelcomeChoice so that it
    // runs after the panel has gone, and only while this component exists.
    void showWelcomePanel();
    void handleWelcomeResult (int result, const juce::String& path);
    void performWelcomeChoice (int result, const juce::String& path);
    // Shows the welcome panel again (a session chosen there did not open),
    // while this component exists.
    std::function<void()> backToWelcomePanel();
    // The picker for a session's interface that is missing (errorText
    // empty) or that would not open (errorText says why).
    void showSessionDevicePicker (const juce::String& interfaceName, const juce::String& errorText = {});
    void closeEditorWindowsForNode (juce::AudioProcessorGraph::NodeID node, bool quarantined);
    void closeAllEditorWindows();
    void rebuildChannelColumns();

    // The help menu (help window, About box, logs folder), shown without
    // blocking at the mouse; the settings window's "Help" button asks for
    // it. The chosen id comes back to helpMenuItemChosen, which does nothing
    // once this component is gone or when the menu was dismissed (0).
    void showHelpMenu();
    void helpMenuItemChosen (int result);

    // The session menu and its dialogs; the application's quit question
    // goes through it too.
    SessionMenu& getSessionMenu() noexcept { return *sessionMenu; }

    //==============================================================================
    // Read by the window and by tests.
    // The view that scrolls the rack's columns where the window is smaller
    // than they are.
    juce::Viewport& getRackArea() noexcept { return rackArea; }
    juce::Component& getBlockBar() noexcept;
    RackColumns& getRackColumns() noexcept { return *rackColumns; }
    PluginWindowList& getPluginWindows() noexcept { return pluginWindows; }
    juce::Component* getSnapshotBar() noexcept { return snapshotBar.get(); }
    NoticeBoard& getNoticeBoard() noexcept { return noticeBoard; }
    bool isPluginsOnSecondaryDisplay() const noexcept { return pluginsOnSecondaryDisplay; }

    AudioEngine& engine;

    juce::Label titleLabel, sessionLabel, cpuLabel, dropsLabel;
    CpuBar cpuBar;
    juce::TextButton modeButton, bypassAllButton, muteAllButton, muteEnableButton, fullButton, settingsButton,
        tapButton;

protected:
    // The driver's xrun counter; hasDevice is false without a current device.
    struct DeviceXruns
    {
        bool hasDevice = false;
        int count = -1; // negative when the driver does not report
        bool settled = true;    // the device has run long enough for dropouts to count
        bool audioDown = false; // the device is lost (AudioEngine::isAudioDown)
        int blockSize = 0;      // samples per block the rack plays at
    };
    virtual DeviceXruns readDeviceXruns() const;
    // The rack's average load and its slowest recent block (percent of a
    // block's time), which tell whether its plug-ins can be blamed for
    // dropouts.
    struct RackLoad
    {
        float averagePercent = 0.0f;
        float peakPercent = 0.0f;
    };
    virtual RackLoad readRackLoad() const;

private:
    // Toolbar geometry.
    static constexpr int toolbarHeightMax = 48;
    static constexpr int toolbarMargin = 8;
    static constexpr int buttonWidth = 90;
    static constexpr int buttonGap = 6;
    static constexpr int switchesWidth = 2 * buttonWidth + buttonGap; // Bypass All and Mute All
    static constexpr int titleWidth = 230;
    static constexpr int titleMinimumWidth = 140;
    static constexpr int modeWidth = 92;
    static constexpr int sessionMinimumWidth = 120;
    static constexpr int sessionLabelHeight = 30; // one line of its font
    static constexpr int cpuWidth = 120;
    static constexpr int dropsWidth = 90;
    static constexpr int rackAreaMargin = 4;
    static constexpr int rackAreaMaximumWidth = 1376;
    static constexpr int leastHeight = 600;
    // The rack's height in the least window: a column's controls and two
    // slots. The notices take room from the rack only above this.
    static int rackLeastHeight();
    int noticeBoardHeight (int rackHeight, int width) const;
    static int leftToolbarWidth (bool withModeButton);
    void fitSessionLabelText();
    juce::String sessionName;
    bool sessionDirty = false;

    void createToolbar();
    void createRackColumns();
    void configureLabel (juce::Label& label, float fontHeight, juce::Justification justification,
                         juce::Colour textColour);
    void configureToggle (juce::TextButton& button, const juce::String& text, const juce::String& tooltip,
                          juce::Colour onColour);
    void layOutToolbar (int toolbarHeight);
    void layOutBelowToolbar (int toolbarHeight);
    void showDropoutLook();
    // burst: the poll that asked for the warning, with the rack's load during
    // the burst.
    void showDropoutWarning (const DropoutCounter::PollResult& burst);
    // What the rack knows of a dropout's cause: whether it holds a plug-in,
    // and what the server's block leaves to try: below the largest block the
    // rack takes nothing is said (a larger one may help); at it or above it,
    // the words saying what the server runs.
    bool rackHoldsAnyPlugin() const;
    juce::String serverBlockFinding() const;
    juce::String dropoutsCauseTooltip() const;
    void updateCpuDisplay (juce::uint32 nowMs);
    void tellPluginsHeldForConfigMode();
    void toggleChannelMute (int index);
    void toggleChannelBypass (int index);
    void toggleFullScreenOfWindow();
    void openSettingsWindow();
    void buildSettingsWindow();
    juce::PropertiesFile* userSettings() const;
    // Bypass All, Mute All and Mute Enable lit as the rack has them.
    void showGlobalSwitches();

    juce::TooltipWindow tooltipWindow { this, 600 };
    // Declared before the columns, whose slots open windows into it.
    PluginWindowList pluginWindows;

    TopLevelWindowRegistry* topLevelWindows = nullptr;
    TopLevelWindowRegistry ownTopLevelWindows;

    CpuLoadDisplay cpuLoad;
    DropoutCounter dropouts;
    // The block size the rack played at when the dropouts were last polled.
    int lastBlockSize = 0;

    TapTempo tapTimes;

    juce::Viewport rackArea;
    // Below the rack, above the block and snapshot bars: a notice coming or
    // going moves no control under the engineer's hand, the rack only shows
    // less of its lower slots (it scrolls to them).
    NoticeBoard noticeBoard;
    std::unique_ptr<RackColumns> rackColumns;
    std::unique_ptr<juce::Component> snapshotBar;
    int numChannelColumns = 0;
    bool pluginsOnSecondaryDisplay = false;
    std::unique_ptr<SessionMenu> sessionMenu;
    // No click, Tab or Shift+Tab leaves a toolbar switch, a snapshot button
    // or a channel's picker holding Return or the arrows: none of them wants
    // the keyboard, and the keys stay with this component (Space and its
    // companions).
    KeyboardStaysWithWindow keyboardStaysHere { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
} // namespace zq
