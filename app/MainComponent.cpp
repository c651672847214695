/*
 * Builds and lays out the main window's content: a toolbar of status labels and global switches,
 * the scrolling rack with its block bar, a notice board and a snapshot bar. It listens to the
 * engine's session manager, rack engine, global switches and performance mode, and refreshes the
 * matching toolbar parts when one of them broadcasts. A timer polls the engine for CPU load,
 * dropouts and plug-ins held out of Live Mode. Many actions go through std::function hooks that
 * are checked before each call, and callbacks handed to dialogs and the engine hold a SafePointer,
 * so they do nothing once this component is gone.
 */
#include "app/MainComponent.h"

#include "services/Alerts.h"
#include "services/Clock.h"
#include "ui/widgets/FittedText.h"
#include "app/MainWindow.h"
#include "services/MidiActionText.h"
#include "services/PopupMenus.h"
#include "ui/session/SessionDevicePickerPanel.h"
#include "app/SessionDeviceResolution.h"
#include "app/SessionMenu.h"
#include "ui/session/WelcomeSessionPanel.h"
#include "services/WindowActivity.h"
#include "engine/AudioEngine.h"
#include "engine/RackChannel.h"
#include "ui/rack/ChannelBlockBar.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/rack/RackColumns.h"
#include "ui/rack/SlotComponent.h"
#include "ui/rack/SnapshotBar.h"
#include "ui/settings/HelpMenu.h"
#include "ui/settings/LiveModeSummary.h"
#include "ui/settings/SettingsWindowBuilder.h"

#include <algorithm>

namespace zq
{
namespace
{
const juce::Colour backgroundColour { 0xff1e1e2e };

// Every time reading here comes from this one counter, so poll, look and tap times can be compared
// with each other.
juce::uint32 nowMs()
{
    return Clock::milliseconds();
}

// Bounds of up to n px taken from the left or right of an area, never more
// than what is left.
juce::Rectangle<int> takeLeft (juce::Rectangle<int>& area, int n)
{
    // With 30 px left and n = 50 this returns those 30 px and leaves an empty area, so later takes
    // give zero-width bounds rather than negative ones.
    return area.removeFromLeft (juce::jmin (n, area.getWidth()));
}

juce::Rectangle<int> takeRight (juce::Rectangle<int>& area, int n)
{
    return area.removeFromRight (juce::jmin (n, area.getWidth()));
}
} // namespace

//==============================================================================
// Construction and destruction.

MainComponent::MainComponent (AudioEngine& audioEngine)
    : engine (audioEngine)
{
    // createToolbar also registers this component with performanceMode; the destructor removes
    // that listener.
    createToolbar();

    addAndMakeVisible (rackArea);
    // Must come before rebuildChannelColumns and resized: getBlockBar dereferences rackColumns
    // without a check.
    createRackColumns();
    addAndMakeVisible (noticeBoard);
    noticeBoard.standBelow (rackArea);
    // A change in notices changes noticeBoardHeight, so the whole layout is redone.
    noticeBoard.onNoticesChanged = [this] { resized(); };
    // Those put up at start, before this window was made, come in here too:
    // in windows of their own they would cover the rack and the questions.
    noticeBoard.takeOverNoticeWindows();

    setWantsKeyboardFocus (true);
    // keyPressed receives keys through this listener; the focus set above lets this component
    // receive them at all.
    addKeyListener (this);

    // onAction is not cleared in the destructor, so the SafePointer turns MIDI actions that arrive
    // after destruction into no-ops.
    juce::Component::SafePointer<MainComponent> safeThis (this);
    engine.midiLearnManager.onAction = [safeThis] (const juce::String& action)
    {
        if (safeThis != nullptr)
            safeThis->performMidiAction (action);
    };

    // mouseDown on the session label calls showSessionMenuHook, which reaches this menu.
    sessionMenu = std::make_unique<SessionMenu> (*this);
    showSessionMenuHook = [this] { sessionMenu->show(); };
    // Each listener added here is removed in the destructor; changeListenerCallback tells the
    // sources apart by pointer.
    engine.sessionManager.addChangeListener (this);
    engine.rackEngine.addChangeListener (this);
    engine.rackEngine.globalSwitches.addChangeListener (this);
    updateSessionLabel();

    // The resolver gets the SafePointer rather than this, so it can find out whether the component
    // still exists.
    resolveSessionDeviceHook = [safeThis] (const juce::XmlElement& device) { resolveSessionDevice (safeThis, device); };
    // The hook is looked up when a device setup loads, not now, so a hook replaced later takes
    // effect for later loads.
    engine.sessionManager.onDeviceSetupLoaded = [safeThis] (const juce::XmlElement& device)
    {
        if (safeThis != nullptr && safeThis->resolveSessionDeviceHook)
            safeThis->resolveSessionDeviceHook (device);
    };

    // The timer runs from here until the destructor stops it.
    startTimer (timerIntervalMs);

    // These two engine callbacks hold this without a guard; the destructor clears both.
    engine.rackEngine.onPluginNodeRemoved = [this] (juce::AudioProcessorGraph::NodeID node, bool quarantined)
    { closeEditorWindowsForNode (node, quarantined); };
    engine.rackEngine.onPluginHeldAfterFault = [] (const RackChannel& channel, int slot)
    { SlotComponent::showHeldAfterFaultNotice (channel, slot); };

    // Setting this hook is what lets applyWindowSettings, called below, enable the settings button
    // that createToolbar left disabled.
    openSettingsWindowHook = [this] { buildSettingsWindow(); };

    // Builds the columns, stores their count in numChannelColumns and lays out once.
    rebuildChannelColumns();
    applyWindowSettings();
    engine.scanManager.startFileCacheWarmUp();

    // setSnapshotBar lays out again; setSize then gives the default size, which defaultHeight adds
    // up from the toolbar, the whole rack, the block bar and the snapshot bar.
    setSnapshotBar (std::make_unique<SnapshotBar> (engine.snapshotManager, &engine.performanceMode));
    setSize (defaultWidth, defaultHeight());
}

MainComponent::~MainComponent()
{
    // Windows this component keeps for want of the application's registry
    // point into the engine and back here: they go first.
    ownTopLevelWindows.closeAll();
    // The timer stops and the engine callbacks are cleared before the columns and plug-in windows
    // go, so neither a tick nor a node removal reaches them while they are destroyed.
    stopTimer();
    engine.rackEngine.onPluginNodeRemoved = {};
    engine.rackEngine.onPluginHeldAfterFault = {};
    // RackColumns was built with a reference to pluginWindows, and it is destroyed before those
    // windows are closed.
    rackColumns.reset();
    pluginWindows.closeAll();
    engine.sessionManager.removeChangeListener (this);
    engine.rackEngine.removeChangeListener (this);
    engine.rackEngine.globalSwitches.removeChangeListener (this);
    // Added in createToolbar, not in the constructor body.
    engine.performanceMode.removeChangeListener (this);
    removeKeyListener (this);
}

void MainComponent::configureLabel (juce::Label& label, float fontHeight, juce::Justification justification,
                                    juce::Colour textColour)
{
    // Each toolbar label gets a bold font at the given height and becomes a visible child here.
    label.setFont (juce::Font (fontHeight, juce::Font::bold));
    label.setJustificationType (justification);
    label.setColour (juce::Label::textColourId, textColour);
    addAndMakeVisible (label);
}

void MainComponent::configureToggle (juce::TextButton& button, const juce::String& text,
                                     const juce::String& tooltip, juce::Colour onColour)
{
    button.setButtonText (text);
    button.setTooltip (tooltip);
    // These buttons flip their own state on click, so their onClick handlers read getToggleState
    // for the new value.
    button.setClickingTogglesState (true);
    button.setColour (juce::TextButton::buttonOnColourId, onColour);
    button.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    addAndMakeVisible (button);
}

void MainComponent::createToolbar()
{
    titleLabel.setText (TRANS ("Zq Corvane"), juce::dontSendNotification);
    titleLabel.setMinimumHorizontalScale (0.6f);
    configureLabel (titleLabel, 17.0f, juce::Justification::centredLeft, juce::Colours::white);

    // Both text colours are white because updateModeButton switches the background between dark
    // green and dark red.
    modeButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    modeButton.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    modeButton.onClick = [this] { toggleLiveMode(); };
    addAndMakeVisible (modeButton);
    engine.performanceMode.addChangeListener (this);
    updateModeButton();

    configureLabel (sessionLabel, 17.0f, juce::Justification::centredLeft, juce::Colour (0xffd3d3d3));
    // A scale of 1.0 keeps the name from being squeezed; fitSessionLabelText shortens it instead.
    sessionLabel.setMinimumHorizontalScale (1.0f);
    // Clicks on this label and on dropsLabel reach mouseDown through these listeners, which tells
    // them apart by originalComponent.
    sessionLabel.addMouseListener (this, false);

    const auto cpuTooltip = TRANS ("Audio thread CPU usage measured per processBlock.\n'CPU' = exponential average. "
                                   "'pk' = worst block of the last quarter-second.\nAnything at or above 100 % means "
                                   "the host is missing its deadline (= dropouts).");
    // Shown until the first timer tick replaces it with a real reading.
    cpuLabel.setText ("CPU 0 %  pk 0 %", juce::dontSendNotification);
    cpuLabel.setTooltip (cpuTooltip);
    // The starting colour only; updateCpuDisplay sets the reading's colour on each tick.
    configureLabel (cpuLabel, 13.0f, juce::Justification::centredRight, CpuLoadDisplay::normalColour);
    cpuBar.setTooltip (cpuTooltip);
    addAndMakeVisible (cpuBar);

    dropsLabel.setBorderSize (juce::BorderSize<int> (2, 6, 2, 6));
    configureLabel (dropsLabel, 13.0f, juce::Justification::centred, juce::Colour (0xff808080));
    dropsLabel.addMouseListener (this, false);
    // Shows the counter's empty state before the first poll.
    showDropoutLook();

    configureToggle (bypassAllButton, TRANS ("Bypass\nAll"),
                     TRANS ("Bypass every channel (dry signal). Click again to restore each channel's bypass state."),
                     juce::Colour (0xffd08a1e));
    bypassAllButton.onClick = [this] { setBypassAll (bypassAllButton.getToggleState()); };

    configureToggle (muteAllButton, TRANS ("Mute\nAll"),
                     TRANS ("Mute every channel. Click again to restore each channel's mute state."),
                     juce::Colour (0xffff0000));
    muteAllButton.onClick = [this] { setMuteAll (muteAllButton.getToggleState()); };

    tapButton.setTooltip (TRANS ("Tap to set the host tempo. Plugins that query the playhead (tempo-sync'd LFOs, "
                                 "delays, etc.) follow this BPM."));
    tapButton.onClick = [this] { tapTempo(); };
    addAndMakeVisible (tapButton);
    updateTapButton();

    configureToggle (muteEnableButton, TRANS ("Mute\nEnable"),
                     TRANS ("Mute Enable (safety lock).\nOFF: per-channel MUTE buttons are disabled and never "
                            "silence audio.\nON: per-channel MUTE buttons work normally.\nAlways starts OFF on launch "
                            "to prevent accidental mutes."),
                     juce::Colour (0xffd23030));
    // Taken from the engine's current state; showGlobalSwitches keeps it in step afterwards.
    muteEnableButton.setToggleState (engine.rackEngine.muteEnabled.load(), juce::dontSendNotification);
    muteEnableButton.onClick = [this] { engine.rackEngine.setMuteEnabled (muteEnableButton.getToggleState()); };

    settingsButton.setButtonText (TRANS ("Settings"));
    settingsButton.onClick = [this] { openSettingsWindow(); };
    settingsButton.setEnabled (false); // until the settings window exists
    addAndMakeVisible (settingsButton);

    fullButton.setButtonText (TRANS ("Full"));
    fullButton.setTooltip (TRANS ("Toggle full-screen (F11)"));
    fullButton.onClick = [this] { toggleFullScreenOfWindow(); };
    addAndMakeVisible (fullButton);
}

//==============================================================================
// Layout.

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void MainComponent::resized()
{
    // The toolbar gets at most toolbarHeightMax; a window shorter than that gives all of it to the
    // toolbar and leaves a zero-height area below.
    const int toolbarHeight = juce::jmin (getHeight(), toolbarHeightMax);
    layOutToolbar (toolbarHeight);
    layOutBelowToolbar (toolbarHeight);
}

void MainComponent::layOutToolbar (int toolbarHeight)
{
    const int w = getWidth();
    // Buttons stand 5 px from the top and bottom, so they are 10 px shorter than the toolbar, and
    // never of negative height.
    const int h = juce::jmax (toolbarHeight - 10, 0);
    juce::Rectangle<int> row (toolbarMargin, 5, juce::jmax (w - 2 * toolbarMargin, 0), h);

    // The right group is taken from the right edge in this order, full, settings, mute enable,
    // tap, then a 10 px gap; what stays in row is for the switches and the left group.
    fullButton.setBounds (takeRight (row, buttonWidth));
    takeRight (row, buttonGap);
    settingsButton.setBounds (takeRight (row, buttonWidth));
    takeRight (row, buttonGap);
    muteEnableButton.setBounds (takeRight (row, buttonWidth));
    takeRight (row, buttonGap);
    tapButton.setBounds (takeRight (row, buttonWidth));
    takeRight (row, 10);

    // The global switches sit in the middle of the window while the left side
    // has its room; on a narrow window they move right rather than cover it.
    const int leftNeeds = leftToolbarWidth (modeButton.isVisible()) + buttonGap;
    // jlimit (low, high, value): high is at least low, so the clamp is valid; value centres the
    // switches unless the left group needs more. E.g. row 10 to 1100, switchesWidth 190, leftNeeds
    // 700, w 1600: value = max (707, 710) = 710, high = 910, x = 710. With row 10 to 500 and w
    // 1000: value 710, high 310, x = 310, so the switches keep out of the right group and the left
    // group is squeezed instead.
    const int switchesX = juce::jlimit (row.getX(), juce::jmax (row.getX(), row.getRight() - switchesWidth),
                                        juce::jmax (w / 2 - 93, row.getX() + leftNeeds));
    bypassAllButton.setBounds (switchesX, 5, buttonWidth, h);
    muteAllButton.setBounds (switchesX + buttonWidth + buttonGap, 5, buttonWidth, h);

    // The left group ends one gap before the switches; with the switches at row's start it has no
    // width.
    auto left = row.withRight (juce::jmax (row.getX(), switchesX - buttonGap));
    // The title gives up its spare room before the session name goes below its minimum.
    const int titleRoom = left.getWidth() - (leftToolbarWidth (modeButton.isVisible()) - titleMinimumWidth);
    titleLabel.setBounds (takeLeft (left, juce::jlimit (titleMinimumWidth, titleWidth, titleRoom)));
    takeLeft (left, 4);

    if (modeButton.isVisible())
    {
        const auto place = takeLeft (left, modeWidth);
        // The mode button is 2 px further in at top and bottom than the other buttons.
        modeButton.setBounds (place.getX(), 7, place.getWidth(), juce::jmax (toolbarHeight - 14, 0));
        takeLeft (left, buttonGap);
    }

    // From the right of what the title and mode button leave: the drops counter, then the CPU
    // column; the session label gets whatever lies between them and the mode button.
    const auto dropsSlot = takeRight (left, dropsWidth);
    // Inset 1 px at each side, and 4 px inside the buttons' top and bottom (9 to h + 1 against 5
    // to h + 5).
    dropsLabel.setBounds (dropsSlot.getX() + 1, 9, juce::jmax (dropsSlot.getWidth() - 2, 0), juce::jmax (h - 8, 0));
    takeRight (left, buttonGap);

    auto cpuColumn = takeRight (left, cpuWidth);
    // With h = 50 the label takes 42 px, and the 2 px gap and 6 px bar below fill the column
    // exactly; with h = 10 the label takes all 10 px and the bar gets none.
    const int labelHeight = juce::jmin (h, juce::jmax (12, h - 8));
    cpuLabel.setBounds (cpuColumn.removeFromTop (labelHeight));
    cpuColumn.removeFromTop (juce::jmin (2, cpuColumn.getHeight()));
    cpuBar.setBounds (cpuColumn.removeFromTop (juce::jmin (6, cpuColumn.getHeight())));
    takeRight (left, buttonGap);

    // One line, elided: a long session name must not wrap into the toolbar's
    // second line nor push anything aside.
    sessionLabel.setBounds (left.withSizeKeepingCentre (left.getWidth(), juce::jmin (left.getHeight(), sessionLabelHeight)));
    // The shortened text depends on the label's width, so it is refitted after every layout.
    fitSessionLabelText();
}

int MainComponent::leftToolbarWidth (bool withModeButton)
{
    // The least width the left group can live with: the title's minimum and its 4 px gap, the mode
    // button when shown, the session label's minimum, the CPU column and the drops counter, with
    // the gaps between them.
    return titleMinimumWidth + 4 + (withModeButton ? modeWidth + buttonGap : 0) + sessionMinimumWidth + buttonGap
           + cpuWidth + buttonGap + dropsWidth;
}

int MainComponent::minimumWidth()
{
    // Mirrors layOutToolbar: four right-hand buttons with three gaps and the 10 px before the tap
    // button, and the mode button counted as shown.
    const int rightGroup = 4 * buttonWidth + 3 * buttonGap + 10;
    return 2 * toolbarMargin + leftToolbarWidth (true) + buttonGap + switchesWidth + rightGroup;
}

int MainComponent::minimumHeight()
{
    // The toolbar, the snapshot bar and the block bar whole, and the rack
    // between them tall enough for a column's controls and two slots; the
    // rest of the rack scrolls. Title bars of up to 120 px still leave the
    // window on a 720 px high work area.
    return leastHeight;
}

int MainComponent::defaultHeight()
{
    // The rack is counted whole (RackColumns::wholeHeight), so at the default size it does not
    // need to scroll.
    return toolbarHeightMax + 2 * rackAreaMargin + RackColumns::wholeHeight() + ChannelBlockBar::barHeight
           + SnapshotBar::defaultHeight;
}

void MainComponent::layOutBelowToolbar (int toolbarHeight)
{
    juce::Rectangle<int> area (0, toolbarHeight, getWidth(), getHeight() - toolbarHeight);

    // Bars are taken from the bottom up, snapshot bar, block bar, notice board, each clipped to
    // what remains, so a short window takes its height from the rack first.
    if (snapshotBar != nullptr)
        snapshotBar->setBounds (area.removeFromBottom (juce::jmin (SnapshotBar::defaultHeight, area.getHeight())));

    auto& blockBar = getBlockBar();
    // The block bar appears only with more than eight columns; hidden, it gets empty bounds and
    // takes no height.
    const bool showBlockBar = numChannelColumns > 8;
    blockBar.setVisible (showBlockBar);
    blockBar.setBounds (showBlockBar ? area.removeFromBottom (juce::jmin (ChannelBlockBar::barHeight, area.getHeight()))
                                     : juce::Rectangle<int>());

    // The rack's width is the window less its margins, capped at rackAreaMaximumWidth and never
    // below 0; the notice board shares that width and left margin.
    const int rackWidth = juce::jlimit (0, rackAreaMaximumWidth, getWidth() - 2 * rackAreaMargin);
    const int boardHeight = noticeBoardHeight (area.getHeight() - 2 * rackAreaMargin, rackWidth);
    noticeBoard.setBounds (area.removeFromBottom (boardHeight).withX (rackAreaMargin).withWidth (rackWidth));

    // The rack starts one margin below the toolbar and fills what the bars left; fitToView then
    // adjusts the columns to the new view.
    rackArea.setBounds (rackAreaMargin, toolbarHeight + rackAreaMargin, rackWidth,
                        juce::jmax (area.getHeight() - 2 * rackAreaMargin, 0));
    if (rackColumns != nullptr)
        rackColumns->fitToView();
}

int MainComponent::rackLeastHeight()
{
    // What leastHeight leaves for the rack after the full toolbar, snapshot bar, block bar and
    // margins; the block bar counts even while hidden.
    return leastHeight - toolbarHeightMax - SnapshotBar::defaultHeight - ChannelBlockBar::barHeight - 2 * rackAreaMargin;
}

int MainComponent::noticeBoardHeight (int rackHeight, int width) const
{
    // E.g. rackHeight 400, rackKeeps 250, needed 300: room is the larger of
    // NoticeBoard::leastHeight and 150, so with a smaller leastHeight the board gets 150 and
    // scrolls.
    const int needed = noticeBoard.neededHeight (width);
    // Without notices the board takes no height and the rack keeps all of it.
    if (needed == 0)
        return 0;
    // Room for a row at least, however short the window; the rest scrolls.
    // The rack keeps what a panel standing over it needs.
    const int rackKeeps = juce::jmax (rackLeastHeight(), noticeBoard.getRoomLeftAbove());
    const int room = juce::jmax (NoticeBoard::leastHeight, rackHeight - rackKeeps);
    // The board keeps at least NoticeBoard::leastHeight even when this cuts into what the rack
    // should keep, but never more than the rack height itself, nor below 0.
    return juce::jmin (needed, room, juce::jmax (rackHeight, 0));
}

juce::Component& MainComponent::getBlockBar() noexcept
{
    // Only valid while rackColumns exists, from createRackColumns until the destructor resets it.
    return rackColumns->getBlockBar();
}

void MainComponent::createRackColumns()
{
    rackColumns = std::make_unique<RackColumns> (engine, pluginWindows);
    // false: the viewport does not delete the columns; rackColumns owns them.
    rackArea.setViewedComponent (rackColumns.get(), false);
    // The block bar belongs to the columns but is a child of this component, placed by
    // layOutBelowToolbar; addChildComponent leaves it hidden until then.
    addChildComponent (rackColumns->getBlockBar());
    rackColumns->onRebuildNeeded = [this] { rebuildChannelColumns(); };
    // The hook's result, the number of columns built, decides in layOutBelowToolbar whether the
    // block bar shows.
    rebuildChannelColumnsHook = [this] { return rackColumns->rebuild(); };

    // The provider reads the rack's screen bounds when it is called, so it follows window moves.
    pluginWindows.hostBoundsProvider = [this] { return getRackAreaBounds(); };
    pluginWindows.rackEngine = &engine.rackEngine;
    closeAllEditorWindowsHook = [this] { pluginWindows.closeAll(); };
    closeEditorWindowsForNodeHook = [this] (juce::AudioProcessorGraph::NodeID node, bool quarantined)
    { pluginWindows.closeWindowsForNode (node, quarantined); };
}

juce::Rectangle<int> MainComponent::getRackAreaBounds() const
{
    return rackArea.getScreenBounds();
}

void MainComponent::setSnapshotBar (std::unique_ptr<juce::Component> bar)
{
    // The old bar stops being a child before the assignment below deletes it; a null bar leaves no
    // snapshot bar and its height goes to the rack.
    if (snapshotBar != nullptr)
        removeChildComponent (snapshotBar.get());
    snapshotBar = std::move (bar);
    if (snapshotBar != nullptr)
        addAndMakeVisible (*snapshotBar);
    resized();
}

//==============================================================================
// Hooks for the later parts of the window.

void MainComponent::rebuildChannelColumns()
{
    // Without a hook there are no columns, which also hides the block bar at the next layout.
    numChannelColumns = rebuildChannelColumnsHook ? rebuildChannelColumnsHook() : 0;
    resized();
}

void MainComponent::showSessionDevicePicker (const juce::String& interfaceName, const juce::String& errorText)
{
    SessionDevicePickerPanel::show (engine.deviceManager, interfaceName, errorText);
}

void MainComponent::showWelcomePanel()
{
    // Once a session file is open no welcome panel is shown, by this call or by the hook.
    if (engine.sessionManager.hasSessionFile())
        return;
    if (showWelcomePanelHook)
    {
        showWelcomePanelHook();
        return;
    }

    WelcomeSessionPanel::show (engine.sessionManager.getRecentSessions(),
                               [safeThis = juce::Component::SafePointer<MainComponent> (this)] (int result,
                                                                                                juce::String path)
                               {
                                   if (safeThis != nullptr)
                                       safeThis->handleWelcomeResult (result, path);
                               },
                               engine.deviceManager);
}

std::function<void()> MainComponent::backToWelcomePanel()
{
    // Handed to the session menu's open calls; showWelcomePanel itself returns early if a session
    // file is open by the time this runs.
    return [safeThis = juce::Component::SafePointer<MainComponent> (this)]
    {
        if (safeThis != nullptr)
            safeThis->showWelcomePanel();
    };
}

void MainComponent::handleWelcomeResult (int result, const juce::String& path)
{
    // A dismissed panel leaves the program without a session and asks nothing further.
    if (result == WelcomeSessionPanel::dismissed)
        return;
    // The choice runs on a later turn of the message loop, after the panel's own callback has
    // returned.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<MainComponent> (this), result, path]
    {
        if (safeThis != nullptr)
            safeThis->performWelcomeChoice (result, path);
    });
}

void MainComponent::performWelcomeChoice (int result, const juce::String& path)
{
    switch (result)
    {
        case WelcomeSessionPanel::newSession: sessionMenu->confirmNewSession(); return;
        case WelcomeSessionPanel::openSession: sessionMenu->confirmOpenSession (backToWelcomePanel()); return;
        case WelcomeSessionPanel::openRecentSession:
            // Chosen on purpose from the start-up list: no question.
            if (path.isNotEmpty())
                sessionMenu->openOrSayWhy (juce::File (path), backToWelcomePanel());
            return;
        default: return; // continue without a session
    }
}

void MainComponent::closeEditorWindowsForNode (juce::AudioProcessorGraph::NodeID node, bool quarantined)
{
    // This and the two methods below forward to their hooks and do nothing while a hook is empty.
    if (closeEditorWindowsForNodeHook)
        closeEditorWindowsForNodeHook (node, quarantined);
}

void MainComponent::closeAllEditorWindows()
{
    if (closeAllEditorWindowsHook)
        closeAllEditorWindowsHook();
}

void MainComponent::openSettingsWindow()
{
    if (openSettingsWindowHook)
        openSettingsWindowHook();
}

void MainComponent::buildSettingsWindow()
{
    // The settings window may outlive this component (until shutdown):
    // its callbacks reach back only while it exists.
    juce::Component::SafePointer<MainComponent> safeThis (this);
    SettingsWindowBuilder::Callbacks callbacks;
    callbacks.onHelpRequested = [safeThis]
    {
        if (safeThis != nullptr)
            safeThis->showHelpMenu();
    };
    callbacks.onDisplaySettingsChanged = [safeThis]
    {
        if (safeThis != nullptr)
            safeThis->applyWindowSettings();
    };
    SettingsWindowBuilder::open (engine, getTopLevelWindows(), std::move (callbacks));
}

void MainComponent::showHelpMenu()
{
    PopupMenus::showAsync (HelpMenu::build(), juce::PopupMenu::Options().withMousePosition(),
                           [safeThis = juce::Component::SafePointer<MainComponent> (this)] (int result) {
                               if (safeThis != nullptr)
                                   safeThis->helpMenuItemChosen (result);
                           });
}

void MainComponent::helpMenuItemChosen (int result)
{
    // 0 means the menu closed without a choice.
    if (result != 0)
        HelpMenu::perform (result, getTopLevelWindows());
}

//==============================================================================
// Window settings, session label, mouse.

juce::PropertiesFile* MainComponent::userSettings() const
{
    // Null when the engine has no properties object.
    return engine.properties != nullptr ? engine.properties->getUserSettings() : nullptr;
}

void MainComponent::applyWindowSettings()
{
    // Without user settings the last value of pluginsOnSecondaryDisplay stays and is still passed
    // on.
    if (auto* settings = userSettings())
        pluginsOnSecondaryDisplay = settings->getBoolValue ("pluginsOnSecondaryDisplay", false);
    pluginWindows.openOnSecondaryDisplay = pluginsOnSecondaryDisplay;

    settingsButton.setEnabled (static_cast<bool> (openSettingsWindowHook));

    // Walks up to the first MainWindow among the parents; during construction there is none yet,
    // so nothing is applied then.
    for (auto* parent = getParentComponent(); parent != nullptr; parent = parent->getParentComponent())
        if (auto* window = dynamic_cast<MainWindow*> (parent))
        {
            window->applyRenderingEnginePreference();
            break;
        }
}

void MainComponent::updateSessionLabel()
{
    auto& session = engine.sessionManager;
    // The session's own name is the user's; only the placeholder is ours to translate.
    sessionName = session.hasSessionFile() ? session.getSessionName() : TRANS ("Untitled");
    sessionDirty = session.isDirty();
    // The tooltip keeps the whole name when the label has to shorten it.
    sessionLabel.setTooltip (sessionName + "\n" + TRANS ("Click to open the session menu (New / Open / Save / Close)."));
    fitSessionLabelText();
}

void MainComponent::fitSessionLabelText()
{
    // A name too long for the label loses its end, never the changed mark.
    const float room = (float) sessionLabel.getBorderSize().subtractedFrom (sessionLabel.getLocalBounds()).getWidth();
    sessionLabel.setText (FittedText::nameBetween (sessionLabel.getFont(), room, "| ", sessionName, sessionDirty ? " *" : ""),
                          juce::dontSendNotification);
}

void MainComponent::dragOperationEnded (const juce::DragAndDropTarget::SourceDetails& details)
{
    // A slot dragged while holding a plug-in and dropped where nothing accepted it asks whether to
    // remove the plug-in; empty slots and accepted drops are left alone.
    auto* slot = dynamic_cast<SlotComponent*> (details.sourceComponent.get());
    if (slot != nullptr && ! slot->isEmpty() && ! slot->isDropAccepted())
        slot->confirmRemovePlugin();
}

void MainComponent::mouseDown (const juce::MouseEvent& event)
{
    if (event.originalComponent == &sessionLabel)
    {
        if (showSessionMenuHook)
            showSessionMenuHook();
    }
    else if (event.originalComponent == &dropsLabel)
    {
        resetDropouts();
    }
}

void MainComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Sources are compared by address; a broadcaster not listed here is ignored.
    if (source == &engine.performanceMode)
    {
        updateModeButton();
    }
    else if (source == &engine.sessionManager)
    {
        // A session change relabels the session and rebuilds every column.
        updateSessionLabel();
        rebuildChannelColumns();
    }
    else if (source == &engine.rackEngine)
    {
        // Channels added or removed by any road get or lose their columns.
        if (rackColumns != nullptr && ! rackColumns->showsEveryChannel())
            rebuildChannelColumns();
        // The switches are refreshed on every rack change, whether or not the columns were
        // rebuilt.
        showGlobalSwitches();
    }
    else if (source == &engine.rackEngine.globalSwitches)
    {
        showGlobalSwitches();
    }
}

//==============================================================================
// The 250 ms tick: measurement flags, CPU and dropouts.

void MainComponent::timerCallback()
{
    const auto now = nowMs();
    // Measurement flags advance on every tick, even while the window is hidden or quiet; only the
    // display updates below are skipped then.
    engine.rackEngine.updateMeasurementFlags (now);

    if (! isShowing() || isWindowActivityQuiet (now))
        return;

    updateCpuDisplay (now);
    pollAudioDropouts();
    tellPluginsHeldForConfigMode();
}

// A session opened on stage, or loads still under way when the show began,
// may leave several plug-ins out: they are named together once every load
// has ended, rather than only by red slot names and the log.
void MainComponent::tellPluginsHeldForConfigMode()
{
    // While loads are still pending the list is not taken, so plug-ins held by later loads join
    // the same notice.
    if (engine.rackEngine.pendingLoadCount.load() > 0)
        return;
    const auto held = engine.rackEngine.takeHeldForConfigMode();
    if (held.isEmpty())
        return;

    auto message = TRANS ("Live Mode kept these plugins out of the show: each would add latency to its channel, or its "
                          "latency isn't known yet, and that would cut the audio. Their settings are kept, and they "
                          "load by themselves when you switch back to Config Mode.");
    // Each name becomes an indented line after the translated explanation; the names themselves
    // are not translated.
    for (const auto& plugin : held)
        message << "\n  - " << plugin;
    message << "\n\n"
            << TRANS ("Click LIVE in the main window's toolbar to switch back to Config Mode, where configuration "
                      "changes are allowed.");
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Plugins wait for Config Mode"), message);
}

void MainComponent::updateCpuDisplay (juce::uint32 now)
{
    // cpuLoad turns the rack's average and peak load at this time into the label's text and colour
    // and the bar's two values.
    const auto reading = cpuLoad.update (engine.rackEngine.getAverageLoadPercent(),
                                         engine.rackEngine.getPeakLoadPercent(), now);
    cpuLabel.setText (reading.text, juce::dontSendNotification);
    cpuLabel.setColour (juce::Label::textColourId, reading.colour);
    cpuBar.setValues (reading.smoothedPercent, reading.peakPercent);
}

MainComponent::DeviceXruns MainComponent::readDeviceXruns() const
{
    DeviceXruns xruns;
    // Without a current device hasDevice stays false and count keeps its default.
    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
    {
        xruns.hasDevice = true;
        xruns.count = device->getXRunCount();
    }
    xruns.blockSize = engine.rackEngine.blockSize;
    xruns.settled = engine.hasDeviceSettled();
    xruns.audioDown = engine.isAudioDown();
    return xruns;
}

MainComponent::RackLoad MainComponent::readRackLoad() const
{
    return { engine.rackEngine.getAverageLoadPercent(), engine.rackEngine.getPeakLoadPercent() };
}

void MainComponent::pollAudioDropouts()
{
    const auto xruns = readDeviceXruns();
    const auto now = nowMs();
    const auto load = readRackLoad();
    // Kept for serverBlockFinding, which the tooltip and the warning read later.
    lastBlockSize = xruns.blockSize;
    // Besides the device's count, the poll gets whether the device has settled and the rack's
    // load, which the result uses to say whether the load is to blame.
    const auto result = dropouts.poll (xruns.hasDevice, xruns.count, now, xruns.settled, load.averagePercent,
                                       load.peakPercent);
    dropouts.setDeviceLost (xruns.audioDown, now);
    dropouts.setAudioThreadWithoutRealtime (engine.isAudioThreadWithoutRealtime());
    if (result.newDrops > 0)
        juce::Logger::writeToLog ("[AUDIO] xrun detected (driver counter now " + juce::String (xruns.count)
                                  + ", accumulated " + juce::String (dropouts.getDropCount()) + ")");
    // The warning's own text tells the user it will not repeat until the counter is reset.
    if (result.showWarning)
        showDropoutWarning (result);
    // The look is refreshed on every poll, so the red turns dark red as time passes even without
    // new dropouts.
    showDropoutLook();
}

void MainComponent::resetDropouts()
{
    const auto xruns = readDeviceXruns();
    // The device's current count becomes the new base; the poll right after shows the zeroed
    // counter at once.
    dropouts.reset (xruns.hasDevice, xruns.count);
    pollAudioDropouts();
}

void MainComponent::showDropoutLook()
{
    const auto look = dropouts.getLook (nowMs());
    dropsLabel.setText (look.text, juce::dontSendNotification);
    dropsLabel.setColour (juce::Label::backgroundColourId, look.background);
    dropsLabel.setColour (juce::Label::textColourId, look.textColour);
    // A tooltip from the counter's look wins; otherwise it depends on whether dropouts were
    // counted.
    if (look.tooltip.isNotEmpty())
        dropsLabel.setTooltip (look.tooltip);
    else if (! look.hasDrops)
        dropsLabel.setTooltip (TRANS ("No audio dropouts since launch, or since you last clicked here. Reported by "
                                      "the JACK server."));
    else
        dropsLabel.setTooltip (dropoutsCauseTooltip());
}

// The counter's tooltip names only the causes the rack cannot rule out: an
// empty rack's load is none, and a server at or above the largest block the
// rack takes cannot be asked for a larger one.
juce::String MainComponent::dropoutsCauseTooltip() const
{
    const auto server = serverBlockFinding();
    // Four texts: with or without a plug-in in the rack, each with or without a server finding.
    if (! rackHoldsAnyPlugin())
        return server.isNotEmpty()
                   ? TRANS ("Audio dropouts (xruns) since launch, or since you last clicked here.\nNo plugin is "
                            "loaded, and %server%: another program may be taking its CPU.\nClick to reset the counter.")
                         .replace ("%server%", server)
                   : TRANS ("Audio dropouts (xruns) since launch, or since you last clicked here.\nNo plugin is "
                            "loaded: the JACK server's buffer may be too small for this machine, or another "
                            "program is taking its CPU.\nClick to reset the counter.");
    return server.isNotEmpty()
               ? TRANS ("Audio dropouts (xruns) since launch, or since you last clicked here.\nCaused by the "
                        "current CPU load: %server%, so reduce the per-channel plugin load.\nClick to reset the "
                        "counter.")
                     .replace ("%server%", server)
               : TRANS ("Audio dropouts (xruns) since launch, or since you last clicked here.\nCaused by the "
                        "buffer being too small for the current CPU load. Either raise the JACK server's buffer "
                        "or reduce the per-channel plugin load.\nClick to reset the counter.");
}

bool MainComponent::rackHoldsAnyPlugin() const
{
    const auto& channels = engine.rackEngine.channels;
    return std::any_of (channels.begin(), channels.end(), [] (const auto& channel) {
        // A slot counts as holding a plug-in when its nodeId is not 0.
        return std::any_of (channel->slots.begin(), channel->slots.end(),
                            [] (const auto& slot) { return slot.nodeId != 0; });
    });
}

juce::String MainComponent::serverBlockFinding() const
{
    // If the rack's largest were 1024, a block of 1024 gives the first text, 2048 the second and
    // 256 an empty string, which callers read as a buffer that may still be raised.
    const auto largest = juce::String (AudioEngine::maxBufferSize);
    if (lastBlockSize == AudioEngine::maxBufferSize)
        return TRANS ("the JACK server already runs the largest buffer the rack takes (%size% samples)")
            .replace ("%size%", largest);
    if (lastBlockSize > AudioEngine::maxBufferSize)
        return TRANS ("the JACK server runs a buffer of %block% samples, above the largest the rack takes (%size% "
                      "samples)")
            .replace ("%block%", juce::String (lastBlockSize))
            .replace ("%size%", largest);
    return {};
}

void MainComponent::showDropoutWarning (const DropoutCounter::PollResult& burst)
{
    // The words say what the rack knows of the cause: only a rack with
    // plug-ins can be blamed for its load, and only when that load was high
    // on average or one block ran past its time; and a server at or above
    // the largest block the rack takes is told what it runs, not to raise it.
    const bool anyPlugin = rackHoldsAnyPlugin();
    // The rack's load is blamed only if there is a plug-in and the poll result blames the load
    // during the burst.
    const bool pluginLoad = anyPlugin && burst.rackLoadBlamed();
    const auto server = serverBlockFinding();
    const bool largest = server.isNotEmpty();
    juce::String finding;
    // Three findings, no plug-in, plug-ins without blamed load, blamed load, each with and without
    // a server finding; the load is rounded to whole percent, so 37.6 reads as 38 %.
    if (! anyPlugin)
        finding = largest ? TRANS ("Zantoq Engineer Corvane detected several audio dropouts in a short window while no "
                                   "plugin is loaded, and %server% - another program may be taking its CPU.")
                                .replace ("%server%", server)
                          : TRANS ("Zantoq Engineer Corvane detected several audio dropouts in a short window while no "
                                   "plugin is loaded - the JACK server's buffer may be too small for this machine, or "
                                   "another program is taking its CPU.");
    else if (! pluginLoad)
        finding = (largest ? TRANS ("Zantoq Engineer Corvane detected several audio dropouts in a short window while the "
                                    "rack used on average no more than %load% of each block's time - its plugins did "
                                    "not cause them: another program may be taking the CPU, and %server%.")
                           : TRANS ("Zantoq Engineer Corvane detected several audio dropouts in a short window while the "
                                    "rack used on average no more than %load% of each block's time - its plugins did "
                                    "not cause them: the JACK server's buffer may be too small for this machine, or "
                                    "another program is taking its CPU."))
                      .replace ("%load%", juce::String (juce::roundToInt (burst.burstRackLoadPercent)) + " %")
                      .replace ("%server%", server);
    else
        finding = largest ? TRANS ("Zantoq Engineer Corvane detected several audio dropouts in a short window - the "
                                   "active plugin load is too heavy for this machine, and %server%.")
                                .replace ("%server%", server)
                          : TRANS ("Zantoq Engineer Corvane detected several audio dropouts in a short window - your "
                                   "current JACK buffer may be too small for the active plugin load.");
    // The slowest block is named only when the load is blamed and the peak reached
    // rackPeakBlamedFromPercent.
    if (pluginLoad && burst.burstRackPeakLoadPercent >= DropoutCounter::rackPeakBlamedFromPercent)
        finding << " "
                << TRANS ("The rack's slowest block took %peak% of its time.")
                       .replace ("%peak%", juce::String (juce::roundToInt (burst.burstRackPeakLoadPercent)) + " %");

    juce::String message = finding + "\n\n" + TRANS ("Recommendations:");
    // Raising the block size is not suggested when the server already runs at or above the rack's
    // largest block.
    if (! largest)
        message << "\n  - " << TRANS ("Raise the block size (frames per period) in the settings of your JACK server.");
    if (pluginLoad)
        message << "\n  - "
                << TRANS ("Identify the heaviest plugin in Settings -> Diagnostics (per-channel CPU%) and replace or "
                          "remove it.");
    message << "\n  - " << TRANS ("Close other audio applications.") << "\n\n"
            << TRANS ("This notice will not repeat until you reset the DROPS counter.");
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Audio dropouts detected"), message);
}

//==============================================================================
// Global actions.

bool MainComponent::isBypassAllActive() const noexcept
{
    return engine.rackEngine.globalSwitches.isBypassAllOn();
}

bool MainComponent::isMuteAllActive() const noexcept
{
    return engine.rackEngine.globalSwitches.isMuteAllOn();
}

void MainComponent::setBypassAll (bool on)
{
    engine.rackEngine.globalSwitches.setBypassAll (on);
    // The buttons are set from the engine's state rather than from the click, so they show what
    // the switches really are.
    showGlobalSwitches();
}

void MainComponent::setMuteAll (bool on)
{
    engine.rackEngine.globalSwitches.setMuteAll (on);
    showGlobalSwitches();
}

void MainComponent::showGlobalSwitches()
{
    const auto& switches = engine.rackEngine.globalSwitches;
    // dontSendNotification keeps these updates from firing the buttons' onClick handlers again.
    muteAllButton.setToggleState (switches.isMuteAllOn(), juce::dontSendNotification);
    bypassAllButton.setToggleState (switches.isBypassAllOn(), juce::dontSendNotification);
    muteEnableButton.setToggleState (engine.rackEngine.muteEnabled.load(), juce::dontSendNotification);
}

void MainComponent::toggleMuteEnable()
{
    // Read, flipped and written here rather than by a click, so the button's state is set to match
    // by hand.
    const bool enabled = ! engine.rackEngine.muteEnabled.load();
    engine.rackEngine.setMuteEnabled (enabled);
    muteEnableButton.setToggleState (enabled, juce::dontSendNotification);
}

void MainComponent::tapTempo()
{
    // When tap yields no tempo, neither the playhead's tempo nor the button changes.
    if (const auto bpm = tapTimes.tap (nowMs()))
    {
        // The release store pairs with the acquire load in updateTapButton.
        engine.rackEngine.tempoPlayHead.tempoBpm.store (*bpm, std::memory_order_release);
        updateTapButton();
    }
}

void MainComponent::updateTapButton()
{
    const auto bpm = engine.rackEngine.tempoPlayHead.tempoBpm.load (std::memory_order_acquire);
    // Shown rounded: 119.6 BPM reads as 120 BPM.
    tapButton.setButtonText ("TAP\n" + juce::String (juce::roundToInt (bpm)) + " BPM");
}

void MainComponent::updateModeButton()
{
    if (engine.performanceMode.isLive())
    {
        modeButton.setButtonText (" LIVE ");
        modeButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff8b0000));
        modeButton.setTooltip (TRANS ("Live Mode is active - configuration changes are locked. Click to switch back "
                                      "to Config Mode."));
    }
    else
    {
        modeButton.setButtonText (" CONFIG ");
        modeButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff006400));
        modeButton.setTooltip (TRANS ("Config Mode: everything is editable. Click to switch to Live Mode."));
    }
    // Always visible, so the toolbar layout always makes room for it.
    modeButton.setVisible (true);
}

void MainComponent::toggleLiveMode()
{
    // Leaving Live Mode needs no confirmation; entering it asks first, told how many loads are
    // still pending.
    if (engine.performanceMode.isLive())
    {
        engine.performanceMode.setMode (PerformanceMode::Config);
        return;
    }

    juce::Component::SafePointer<MainComponent> safeThis (this);
    LiveModeSummary::askToEnter (engine.rackEngine.pendingLoadCount.load(), [safeThis] (bool enter)
    {
        // The answer becomes 1 or 0 for enterLiveModeConfirmed, and only 1 switches to Live Mode.
        if (safeThis != nullptr)
            safeThis->enterLiveModeConfirmed (enter ? 1 : 0);
    });
}

void MainComponent::enterLiveModeConfirmed (int result)
{
    if (result == 1)
        engine.performanceMode.setMode (PerformanceMode::Live);
}

void MainComponent::recallNextSnapshot()
{
    engine.snapshotManager.recallNext();
}

void MainComponent::recallPreviousSnapshot()
{
    engine.snapshotManager.recallPrevious();
}

void MainComponent::toggleChannelMute (int index)
{
    auto& channels = engine.rackEngine.channels;
    // An index outside the engine's channel list, here or in toggleChannelBypass, is ignored.
    if (index >= 0 && index < (int) channels.size())
        channels[(size_t) index]->setMuted (! channels[(size_t) index]->muted);
}

void MainComponent::toggleChannelBypass (int index)
{
    auto& channels = engine.rackEngine.channels;
    if (index >= 0 && index < (int) channels.size())
        channels[(size_t) index]->setChannelBypassed (! channels[(size_t) index]->channelBypassed.load());
}

void MainComponent::performMidiAction (const juce::String& action)
{
    // Channel indexes are positions in the engine's list, not on screen.
    const auto parsed = MidiActionText::parse (action);
    const auto& id = parsed.id;

    // An id not matched below is ignored.
    if (id == "bypassAll")
        setBypassAll (! isBypassAllActive());
    else if (id == "muteAll")
        setMuteAll (! isMuteAllActive());
    else if (id == "muteEnable")
        toggleMuteEnable();
    else if (id == "tapTempo")
        tapTempo();
    else if (id == "snapshotNext")
        recallNextSnapshot();
    else if (id == "snapshotPrev")
        recallPreviousSnapshot();
    else if (id == "channelMute")
        toggleChannelMute (parsed.index);
    else if (id == "channelBypass")
        toggleChannelBypass (parsed.index);
}

bool MainComponent::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    // Only a plain or shifted space with at least one snapshot is taken; returning false leaves
    // other keys, and Ctrl or Alt combinations, to other handlers.
    if (key.getKeyCode() != juce::KeyPress::spaceKey || engine.snapshotManager.getNumSnapshots() == 0)
        return false;

    const auto modifiers = key.getModifiers();
    if (modifiers.isCtrlDown() || modifiers.isAltDown())
        return false;

    if (modifiers.isShiftDown())
        recallPreviousSnapshot();
    else
        recallNextSnapshot();
    return true;
}

void MainComponent::toggleFullScreenOfWindow()
{
    // Does nothing unless the top-level component is a MainWindow.
    if (auto* window = dynamic_cast<MainWindow*> (getTopLevelComponent()))
        window->toggleFullScreen();
}
} // namespace zq
