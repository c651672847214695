// The settings window's MIDI pages on the real engine, over fake MIDI ports:
// the device choices going to the device manager and coming back at the
// next start; the MIDI-learn table, the learn dialog driven by notes and
// controllers from another thread, each learned action firing on the rack;
// re-learn, remove, clear, the time-out on the test clock, Live Mode, and
// the dialog's place among the windows deleted before the engine.

#include "SettingsWindowTestSupport.h"

#include "services/DisplayList.h"
#include "services/MidiDeviceChoices.h"
#include "services/MidiDeviceList.h"
#include "services/TopLevelWindowRegistry.h"
#include "services/UiLanguage.h"
#include "ui/widgets/ZQLookAndFeel.h"
#include "ui/settings/AudioSettingsComponent.h"
#include "ui/settings/LearnDialog.h"
#include "ui/settings/MidiDevicesTab.h"
#include "ui/settings/MidiLearnRowButton.h"
#include "ui/settings/MidiLearnTab.h"
#include "ui/settings/MidiParentTab.h"
#include "ui/settings/SettingsDocumentWindow.h"
#include "ui/settings/SettingsWindowBuilder.h"
#include "uiharness/Screenshots.h"

#include <thread>

namespace zq::test
{
namespace
{
using Info = juce::MidiDeviceInfo;
using DevicesPage = AudioSettingsComponent::MidiDevicesTab;

// Fixture for the MIDI pages. ports gives three inputs and three outputs, one of them nameless,
// and some tests add inputs to it before a refresh. clock is a fake that tests move forward by
// hand with advance.
class MidiSettingsTest : public SettingsWindowFixture
{
protected:
    AudioSettingsComponent& openSettings()
    {
        // The top tab is picked by its name, not by its position; indexOf gives -1 when no tab is
        // called "MIDI".
        auto& c = content (openSettingsWindow());
        c.tabs.setCurrentTabIndex (c.tabs.getTabNames().indexOf ("MIDI"));
        return c;
    }

    // The page, shown and laid out inside the open settings window.
    DevicesPage& devicesPage()
    {
        auto& c = openSettings();
        // Index 0 is the "MIDI Devices" tab, as the first test checks against getTabNames.
        c.midiParent->tabs.setCurrentTabIndex (0);
        return *c.midiDevices;
    }

    MidiLearnTab& learnPage()
    {
        auto& c = openSettings();
        // Index 1 is "MIDI Control". Unlike devicesPage, the window is also shown and focused
        // here; a failure only records an expectation, and the page is still returned.
        c.midiParent->tabs.setCurrentTabIndex (1);
        EXPECT_TRUE (showAndFocus (*SettingsWindowBuilder::getOpenWindow()));
        return *c.midiControl;
    }

    static juce::DialogWindow* learnWindow()
    {
        // Walks every modal component and keeps only a DialogWindow whose content is a
        // LearnDialog, so any other modal window open at the time is passed over. Gives nullptr
        // when none is open, and dialogGone relies on that.
        auto& modal = *juce::ModalComponentManager::getInstance();
        for (int i = 0; i < modal.getNumModalComponents(); ++i)
            if (auto* window = dynamic_cast<juce::DialogWindow*> (modal.getModalComponent (i)))
                if (dynamic_cast<LearnDialog*> (window->getContentComponent()) != nullptr)
                    return window;
        return nullptr;
    }

    static LearnDialog* dialog()
    {
        auto* window = learnWindow();
        // The null check lets dialog() be polled while no learn window exists yet.
        return window != nullptr ? dynamic_cast<LearnDialog*> (window->getContentComponent()) : nullptr;
    }

    LearnDialog& openDialogWith (juce::Button& button)
    {
        click (button);
        // The dialog appears through the message loop, so it is polled for up to ten seconds after
        // the click.
        EXPECT_TRUE (runMessagesUntil ([] { return dialog() != nullptr; }, 10.0));
        return *dialog();
    }

    static bool dialogGone() { return learnWindow() == nullptr; }

    // Hands a message to the learn manager from a thread of its own, as the
    // MIDI input thread would, and lets what it posted run.
    void sendFromMidiThread (const juce::MidiMessage& message)
    {
        auto& midi = engine->midiLearnManager;
        // The lambda captures by reference, and join() returns only after the handler has finished
        // on the other thread. settleMessages(30) then runs whatever the handler posted to the
        // message thread.
        std::thread input ([&] { midi.handleIncomingMidiMessage (nullptr, message); });
        input.join();
        settleMessages (30);
    }

    // A mapping learned without the dialog, to fill the table.
    void learnDirectly (const juce::String& action, int controller)
    {
        // Starts a pass for the action without the dialog. A controller on channel 1 with value
        // 127 then completes it. Each call appends one row: three calls in the relearn test give
        // rows 0 to 2 with CC 5, 6 and 7.
        engine->midiLearnManager.startLearning (action, -1);
        sendFromMidiThread (juce::MidiMessage::controllerEvent (1, controller, 127));
    }

    juce::StringArray cellTexts()
    {
        juce::StringArray rows;
        // The texts are built from the manager's mappings rather than from the table, so they can
        // be checked before the table repaints. For example, muteAll learned from controller 5 on
        // channel 1 reads "Mute All toggle | CC #5 ch 1".
        for (int row = 0; row < engine->midiLearnManager.getNumMappings(); ++row)
        {
            const auto mapping = engine->midiLearnManager.getMapping (row);
            rows.add (MidiLearnTab::actionText (mapping.action) + " | "
                      + MidiLearnTab::sourceText (mapping.type, mapping.number, mapping.channel));
        }
        return rows;
    }

    // The output list holds a port with an empty name. On the devices page the ids then run
    // "(none)" 1, Lights 2, the nameless port 3 and Synth 4, while only three items are listed.
    MidiDeviceList::Fake ports { { Info ("Keys", "in-keys"), Info ("Pads", "in-pads"), Info ("Drums", "in-drums") },
                                 { Info ("Lights", "out-lights"), Info ("", "out-nameless"), Info ("Synth", "out-synth") } };
    Clock::Fake clock;
};

//==============================================================================
// The MIDI Devices page.

TEST_F (MidiSettingsTest, DeviceChoicesGoToTheDeviceManagerAndComeBackAtTheNextStart)
{
    // Kept as a pointer because restartEngine below rebuilds the page, and the pointer is set
    // again afterwards.
    auto* page = &devicesPage();
    auto& c = *dynamic_cast<AudioSettingsComponent*> (SettingsWindowBuilder::getOpenWindow()->getContentComponent());
    EXPECT_EQ (c.midiParent->tabs.getTabNames(), juce::StringArray ({ "MIDI Devices", "MIDI Control" }));

    // Each fake input gets one toggle, in list order. All start unticked because no input has been
    // enabled yet.
    ASSERT_EQ (page->inputToggles.size(), 3u);
    EXPECT_EQ (page->inputToggles[1]->getButtonText(), "Pads");
    for (auto& toggle : page->inputToggles)
        EXPECT_FALSE (toggle->getToggleState());

    // A nameless port keeps its id, so the ids stay in step, but shows no row.
    auto& combo = page->outputCombo;
    ASSERT_EQ (combo.getNumItems(), 3);
    EXPECT_EQ (combo.getItemText (0), "(none)");
    EXPECT_EQ (combo.getItemText (2), "Synth");
    // Item index 2 has id 4, because id 3 belongs to the nameless port, which has no item.
    EXPECT_EQ (combo.getItemId (2), 4);
    EXPECT_EQ (combo.getSelectedId(), 1);

    click (*page->inputToggles[1]);
    // sendNotificationSync makes the combo's change reach the device manager before the checks
    // below run.
    combo.setSelectedId (4, juce::sendNotificationSync);
    auto& devices = engine->deviceManager;
    EXPECT_TRUE (MidiDeviceChoices::isInputEnabled (devices, "in-pads"));
    EXPECT_FALSE (MidiDeviceChoices::isInputEnabled (devices, "in-keys"));
    EXPECT_EQ (MidiDeviceChoices::getDefaultOutput (devices), "out-synth");

    // After the restart, the choices must come back from the user settings stored under
    // deviceStateKey.
    restartEngine();
    EXPECT_TRUE (settings.user().getValue (AudioEngine::deviceStateKey).contains ("in-pads"));
    EXPECT_TRUE (MidiDeviceChoices::isInputEnabled (engine->deviceManager, "in-pads"));
    EXPECT_EQ (MidiDeviceChoices::getDefaultOutput (engine->deviceManager), "out-synth");

    // Reopened on the new engine; the toggles and combo must show the restored choices.
    page = &devicesPage();
    EXPECT_TRUE (page->inputToggles[1]->getToggleState());
    EXPECT_FALSE (page->inputToggles[0]->getToggleState());
    EXPECT_EQ (page->outputCombo.getSelectedId(), 4);

    // "(none)" takes the output away again; unticking disables the input.
    page->outputCombo.setSelectedId (1, juce::sendNotificationSync);
    click (*page->inputToggles[1]);
    EXPECT_EQ (MidiDeviceChoices::getDefaultOutput (engine->deviceManager), "");
    EXPECT_FALSE (MidiDeviceChoices::isInputEnabled (engine->deviceManager, "in-pads"));
}

TEST_F (MidiSettingsTest, DevicesPageFollowsTheDeviceManagerAndReadsPortsOnlyOnRefresh)
{
    auto& page = devicesPage();
    auto& devices = engine->deviceManager;

    // Choices made elsewhere reach the page through the change message.
    MidiDeviceChoices::setInputEnabled (devices, "in-drums", true);
    MidiDeviceChoices::setDefaultOutput (devices, "out-lights");
    // Drums is input index 2, and Lights has output id 2.
    ASSERT_TRUE (runMessagesUntil ([&] { return page.inputToggles[2]->getToggleState(); }, 10.0));
    EXPECT_EQ (page.outputCombo.getSelectedId(), 2);

    // A controller plugged in (and enabled) shows only after a refresh.
    ports.inputs.add (Info ("Knobs", "in-knobs"));
    MidiDeviceChoices::setInputEnabled (devices, "in-knobs", true);
    settleMessages (50);
    EXPECT_EQ (page.inputToggles.size(), 3u);

    // Refresh rescans the ports. The new toggle is ticked because its input was enabled before it
    // was listed.
    click (page.refreshButton);
    ASSERT_EQ (page.inputToggles.size(), 4u);
    EXPECT_EQ (page.inputToggles[3]->getButtonText(), "Knobs");
    EXPECT_TRUE (page.inputToggles[3]->getToggleState());
    EXPECT_TRUE (page.inputToggles[3]->isVisible());
    EXPECT_FALSE (page.inputToggles[3]->getBounds().isEmpty()) << "the refresh lays the page out";
}

// Toggles that do not fit used to keep their old bounds and lie over the
// output controls after the page shrank.
TEST_F (MidiSettingsTest, InputTogglesNeverRunOverTheOutputControls)
{
    // 3 + 9 = 12 inputs, more than fit at the smaller heights below.
    for (int i = 0; i < 9; ++i)
        ports.inputs.add (Info ("Port " + juce::String (i), "in-port-" + juce::String (i)));
    auto& page = devicesPage();
    // Called directly rather than through a click; the page has to be refilled with the twelve
    // ports either way.
    page.refreshDevicesClicked();
    ASSERT_EQ (page.inputToggles.size(), 12u);

    // The heights shrink and then return to 900, so toggles hidden at 240 must come back into
    // place.
    for (int height : { 900, 520, 330, 240, 900 })
    {
        page.setSize (600, height);
        const int listTop = page.inputsHint.getBottom() + 8;
        const int listBottom = page.outputHeading.getY() - 12;
        // n rows take n·rowHeight + (n−1)·gap, so adding one gap to the span and dividing by
        // rowHeight + gap gives n. jmax keeps the count at zero when the span is negative.
        const int rowsThatFit = juce::jmax (0, (listBottom - listTop + DevicesPage::toggleRowGap)
                                                   / (DevicesPage::toggleRowHeight + DevicesPage::toggleRowGap));
        // The list must keep jmin(40, height − 98) pixels. For every height here that is 40; at
        // 240 it is jmin(40, 142) = 40.
        EXPECT_GE (listBottom - listTop, juce::jmin (40, height - 28 - 70)) << height;

        int shown = 0;
        for (auto& toggle : page.inputToggles)
        {
            if (! toggle->isVisible())
                continue;
            ++shown;
            EXPECT_GE (toggle->getY(), listTop) << height;
            EXPECT_LE (toggle->getBottom(), listBottom) << height << " " << toggle->getButtonText();
        }
        // Exactly as many toggles are visible as fit, capped at the 12 inputs; the rest are hidden
        // rather than drawn over the output controls.
        EXPECT_EQ (shown, juce::jmin (12, rowsThatFit)) << height;
    }
}

//==============================================================================
// The MIDI Control page and the learn dialog.

TEST (MidiLearnCells, TextsOfTheActionAndSourceColumns)
{
    // Pairs of a stored action and its table text. The channel index is stored from zero and shown
    // from one. A missing or oversized index drops the channel suffix. tapTempo shows no suffix
    // even with an index, an unknown action shows as stored, and empty stays empty.
    const struct
    {
        const char* stored;
        const char* shown;
    } actions[] = {
        { "channelMute:2", "Channel mute  (Ch 3)" },
        { "channelBypass:0", "Channel bypass  (Ch 1)" },
        { "channelMute", "Channel mute" },
        { "channelBypass:99999999999", "Channel bypass" },
        { "bypassAll", "Bypass All toggle" },
        { "snapshotPrev", "Snapshot previous" },
        { "tapTempo:3", "Tap Tempo" },
        { "lightsOn:1", "lightsOn:1" },
        { "", "" },
    };
    for (const auto& a : actions)
        EXPECT_EQ (MidiLearnTab::actionText (a.stored), a.shown) << a.stored;

    // The type argument 0 reads as CC and 1 as Note; channel 0 reads "any".
    EXPECT_EQ (MidiLearnTab::sourceText (0, 7, 0), "CC #7 ch any");
    EXPECT_EQ (MidiLearnTab::sourceText (0, 7, 1), "CC #7 ch 1");
    EXPECT_EQ (MidiLearnTab::sourceText (1, 60, 10), "Note #60 ch 10");
}

TEST_F (MidiSettingsTest, EveryActionIsLearnedThroughTheDialogAndFiresOnTheRack)
{
    // Three channels give indexes 0 to 2, which the channel cases address.
    addChannels ({ 1, 1, 2 });
    // Two snapshots give next and previous somewhere to go. The cases expect index 0 after next
    // and index 1 after previous.
    engine->snapshotManager.captureSnapshot ("A");
    engine->snapshotManager.captureSnapshot ("B");
    auto& rack = engine->rackEngine;
    auto& page = learnPage();

    // Each action with its channel (0 when it needs none), a note or a
    // controller to learn it from, and what firing it shows on the rack.
    const struct
    {
        // Id of the action in the dialog's combo. Id 4 is skipped in the table because it is tap
        // tempo, which is learned after the loop.
        int comboId;
        // 0 when the action needs no channel. Otherwise it is the combo id, one more than the
        // stored index: id 2 gives channelMute:1 and id 3 gives channelBypass:2.
        int channelId;
        bool fromNote;
        const char* stored;
        const char* row;
        // Polled after the learned control is sent a second time.
        std::function<bool()> fired;
    } cases[] = {
        { 1, 0, true, "bypassAll", "Bypass All toggle | Note #40 ch 10",
          [&] { return main->isBypassAllActive() && channel (0).channelBypassed.load(); } },
        { 2, 0, false, "muteAll", "Mute All toggle | CC #41 ch 1",
          [&] { return main->isMuteAllActive() && channel (2).muted; } },
        { 3, 0, true, "muteEnable", "Mute Enable toggle | Note #42 ch 10",
          [&] { return ! rack.muteEnabled.load(); } },
        { 5, 0, true, "snapshotNext", "Snapshot next | Note #43 ch 10",
          [&] { return engine->snapshotManager.getCurrentIndex() == 0; } },
        { 6, 0, false, "snapshotPrev", "Snapshot previous | CC #44 ch 1",
          [&] { return engine->snapshotManager.getCurrentIndex() == 1; } },
        // Mute All, on since the second case, holds the channel muted: the
        // action plays it by hand, and Mute All stays on.
        { 7, 2, true, "channelMute:1", "Channel mute  (Ch 2) | Note #45 ch 10",
          [&] { return main->isMuteAllActive() && ! channel (1).muted; } },
        // Bypass All, on since the first case, held through the snapshot
        // steps: the channel plays again and the switch stays on, as when
        // its BYPASS is clicked.
        { 8, 3, false, "channelBypass:2", "Channel bypass  (Ch 3) | CC #46 ch 1",
          [&] { return main->isBypassAllActive() && ! channel (2).channelBypassed.load(); } },
    };

    // Notes go on channel 10 with velocity 100 and controllers on channel 1 with value 127, which
    // matches "ch 10" and "ch 1" in the expected rows.
    auto source = [] (bool fromNote, int number) {
        return fromNote ? juce::MidiMessage::noteOn (10, number, (juce::uint8) 100)
                        : juce::MidiMessage::controllerEvent (1, number, 127);
    };

    // Each case learns a new number from 40 up, so no two mappings share a source; the numbers in
    // the expected rows follow this counter.
    int number = 40;
    for (const auto& c : cases)
    {
        auto& d = openDialogWith (page.addButton);
        EXPECT_EQ (d.statusLabel.getText(), "Waiting...");
        d.actionCombo.setSelectedId (c.comboId, juce::sendNotificationSync);
        // The channel combo is enabled only for the channel actions, as soon as the action is
        // chosen.
        EXPECT_EQ (d.channelCombo.isEnabled(), c.channelId != 0) << c.stored;
        if (c.channelId != 0)
            d.channelCombo.setSelectedId (c.channelId, juce::dontSendNotification);

        click (d.listenButton);
        EXPECT_EQ (d.statusLabel.getText(), "Listening - press your MIDI control...");
        EXPECT_FALSE (d.listenButton.isEnabled());
        EXPECT_FALSE (d.actionCombo.isEnabled());
        EXPECT_FALSE (d.channelCombo.isEnabled());

        // The first send is captured by the pass and closes the dialog. The new mapping is the
        // last row.
        sendFromMidiThread (source (c.fromNote, number));
        EXPECT_TRUE (runMessagesUntil (dialogGone, 10.0)) << c.stored << ": a capture closes the dialog";
        const int row = engine->midiLearnManager.getNumMappings() - 1;
        EXPECT_EQ (engine->midiLearnManager.getMapping (row).action, c.stored);
        EXPECT_EQ (cellTexts()[row], c.row);

        // The same message sent again now fires the learned action instead of being learned.
        sendFromMidiThread (source (c.fromNote, number));
        EXPECT_TRUE (runMessagesUntil (c.fired, 5.0)) << c.stored;
        ++number;
    }

    // Tap tempo: two taps half a second apart on the test clock.
    auto& d = openDialogWith (page.addButton);
    // Id 4 is tap tempo, learned from CC 30. The two taps after the dialog closes are 500 ms apart
    // on the fake clock, and 60000 / 500 gives the expected 120 BPM.
    d.actionCombo.setSelectedId (4, juce::sendNotificationSync);
    click (d.listenButton);
    sendFromMidiThread (source (false, 30));
    ASSERT_TRUE (runMessagesUntil (dialogGone, 10.0));
    sendFromMidiThread (source (false, 30));
    clock.advance (500);
    sendFromMidiThread (source (false, 30));
    EXPECT_TRUE (runMessagesUntil ([&] { return main->tapButton.getButtonText() == "TAP\n120 BPM"; }, 5.0));
    // Seven cases plus tap tempo make 8 mappings.
    EXPECT_EQ (engine->midiLearnManager.getNumMappings(), 8);
}

TEST_F (MidiSettingsTest, TenSecondsWithoutMidiLeaveTheDialogOpenToTryAgain)
{
    auto& page = learnPage();
    auto& d = openDialogWith (page.addButton);
    auto& midi = engine->midiLearnManager;

    click (d.listenButton);
    // One millisecond short of timeoutMs. The timer callback is called by hand, so the result
    // depends only on the fake clock and not on real time.
    clock.advance (LearnDialog::timeoutMs - 1);
    d.timerCallback();
    EXPECT_TRUE (midi.isLearning()) << "not yet";

    clock.advance (1);
    // At exactly timeoutMs the pass ends and the dialog's controls are enabled again.
    d.timerCallback();
    EXPECT_FALSE (midi.isLearning());
    EXPECT_EQ (d.statusLabel.getText(), "Timed out - try again.");
    EXPECT_TRUE (d.listenButton.isEnabled());
    EXPECT_TRUE (d.actionCombo.isEnabled());
    settleMessages (100);
    // The time-out posts a change message of its own, and the dialog must stay open so that Listen
    // can be pressed again.
    ASSERT_EQ (dialog(), &d) << "the time-out's own change message leaves it open";

    // A second pass.
    click (d.listenButton);
    EXPECT_TRUE (midi.isLearning());
    // No action was chosen, so the combo's first item, Bypass All, is learned from controller 11
    // on channel 3.
    sendFromMidiThread (juce::MidiMessage::controllerEvent (3, 11, 90));
    EXPECT_TRUE (runMessagesUntil (dialogGone, 10.0));
    ASSERT_EQ (midi.getNumMappings(), 1);
    EXPECT_EQ (cellTexts()[0], "Bypass All toggle | CC #11 ch 3");
}

// The dialog used to close on any change message of the manager, so a
// mapping removed or saved elsewhere closed it before Listen was pressed.
TEST_F (MidiSettingsTest, OnlyTheEndOfItsOwnPassClosesTheDialog)
{
    learnDirectly ("muteAll", 5);
    learnDirectly ("tapTempo", 6);
    auto& page = learnPage();
    auto& d = openDialogWith (page.addButton);
    auto& midi = engine->midiLearnManager;

    // Remove and clear each send the manager's change message; the dialog must stay open with its
    // status unchanged.
    midi.removeMapping (0);
    settleMessages (100);
    midi.clearMappings();
    settleMessages (100);
    ASSERT_EQ (dialog(), &d);
    EXPECT_EQ (d.statusLabel.getText(), "Waiting...");

    click (d.listenButton);
    settleMessages (100);
    // Starting its own pass also changes the manager, and that must not close the dialog either.
    EXPECT_EQ (dialog(), &d) << "its own start is no end";
    // A note with velocity 1 still completes the capture.
    sendFromMidiThread (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 1));
    EXPECT_TRUE (runMessagesUntil (dialogGone, 10.0));
}

TEST_F (MidiSettingsTest, RelearnKeepsTheActionRemoveAndClearAllActAtOnce)
{
    addChannels ({ 1, 1 });
    learnDirectly ("muteAll", 5);
    learnDirectly ("channelMute:1", 6);
    learnDirectly ("snapshotNext", 7);
    auto& page = learnPage();
    // Row cells exist only once the table has built them, so the test waits for the third row's
    // Re-learn cell.
    ASSERT_TRUE (runMessagesUntil ([&] { return page.table.getCellComponent (MidiLearnTab::relearnColumn, 2) != nullptr; }, 10.0));

    // Re-learn the middle row while the dialog shows another action.
    auto* relearn = dynamic_cast<MidiLearnRowButton*> (page.table.getCellComponent (MidiLearnTab::relearnColumn, 1));
    ASSERT_NE (relearn, nullptr);
    EXPECT_EQ (relearn->button.getButtonText(), "Re-learn");
    auto& d = openDialogWith (relearn->button);
    // Re-learn opens the dialog with the index of the row to replace.
    EXPECT_EQ (d.replaceIndex, 1);
    // Tap tempo is chosen, yet the expected row keeps channelMute:1. Only its source changes, to
    // note 72 on channel 16.
    d.actionCombo.setSelectedId (4, juce::sendNotificationSync);
    click (d.listenButton);
    sendFromMidiThread (juce::MidiMessage::noteOn (16, 72, (juce::uint8) 100));
    ASSERT_TRUE (runMessagesUntil (dialogGone, 10.0));
    EXPECT_EQ (cellTexts(), juce::StringArray ({ "Mute All toggle | CC #5 ch 1", "Channel mute  (Ch 2) | Note #72 ch 16",
                                                      "Snapshot next | CC #7 ch 1" }));

    auto* remove = dynamic_cast<MidiLearnRowButton*> (page.table.getCellComponent (MidiLearnTab::removeColumn, 0));
    ASSERT_NE (remove, nullptr);
    EXPECT_EQ (remove->button.getButtonText(), "Remove");
    click (remove->button);
    // Remove changes the manager at once; the table's row count catches up through messages.
    EXPECT_EQ (cellTexts(), juce::StringArray ({ "Channel mute  (Ch 2) | Note #72 ch 16", "Snapshot next | CC #7 ch 1" }));
    EXPECT_TRUE (runMessagesUntil ([&] { return page.table.getNumRows() == 2; }, 5.0));

    click (page.clearButton);
    EXPECT_EQ (engine->midiLearnManager.getNumMappings(), 0);
    EXPECT_TRUE (runMessagesUntil ([&] { return page.table.getNumRows() == 0; }, 5.0));
    // The settings file is read back from disk to show that clearing saved the mappings
    // immediately.
    juce::PropertiesFile file (settings.options);
    EXPECT_FALSE (file.getValue ("midiLearnMappings").contains ("snapshotNext")) << "saved at once";
}

TEST_F (MidiSettingsTest, LiveModeRefusesLearningButNotRemoving)
{
    learnDirectly ("muteAll", 5);
    learnDirectly ("tapTempo", 6);
    auto& page = learnPage();
    ASSERT_TRUE (runMessagesUntil ([&] { return page.table.getCellComponent (MidiLearnTab::relearnColumn, 1) != nullptr; }, 10.0));
    // Live Mode starts after the mappings and table cells exist in Config Mode.
    engine->performanceMode.setMode (PerformanceMode::Live);

    auto* relearn = dynamic_cast<MidiLearnRowButton*> (page.table.getCellComponent (MidiLearnTab::relearnColumn, 0));
    // Both ways into learning, Add and a row's Re-learn, must open no dialog and raise exactly one
    // alert.
    for (auto* button : { static_cast<juce::Button*> (&page.addButton), static_cast<juce::Button*> (&relearn->button) })
    {
        alerts.clear();
        click (*button);
        EXPECT_EQ (dialog(), nullptr);
        ASSERT_EQ (alerts.size(), 1);
        EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
        EXPECT_TRUE (alerts.last().message.startsWith ("MIDI Learn "));
    }
    EXPECT_FALSE (engine->midiLearnManager.isLearning());

    // Removing a row and clearing all still work in Live Mode.
    click (dynamic_cast<MidiLearnRowButton*> (page.table.getCellComponent (MidiLearnTab::removeColumn, 1))->button);
    EXPECT_EQ (engine->midiLearnManager.getNumMappings(), 1);
    click (page.clearButton);
    EXPECT_EQ (engine->midiLearnManager.getNumMappings(), 0);
}

// A learn dialog opened in Config Mode listens for nothing once Live Mode began.
TEST_F (MidiSettingsTest, ADialogOpenedBeforeLiveModeDoesNotListenInLiveMode)
{
    auto& page = learnPage();
    auto& d = openDialogWith (page.addButton);
    // The mode changes while the dialog is already open, so the refusal must come when Listen is
    // pressed.
    engine->performanceMode.setMode (PerformanceMode::Live);

    click (d.listenButton);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
    EXPECT_TRUE (alerts.last().message.startsWith ("MIDI Learn "));
    EXPECT_FALSE (engine->midiLearnManager.isLearning());
    // With no pass running, this controller must not be learned.
    sendFromMidiThread (juce::MidiMessage::controllerEvent (1, 7, 127));
    EXPECT_EQ (engine->midiLearnManager.getNumMappings(), 0);
    d.cancelButton.triggerClick();
    // Config Mode is restored after the dialog is cancelled.
    engine->performanceMode.setMode (PerformanceMode::Config);
}

// However the dialog's window goes while it listens, the pass goes with it;
// it is among the windows deleted before the engine.
TEST_F (MidiSettingsTest, ClosingTheDialogInAnyWayEndsItsPass)
{
    auto& page = learnPage();
    const struct
    {
        const char* how;
        std::function<void (juce::DialogWindow&, LearnDialog&)> close;
    } ways[] = {
        { "Escape", [] (juce::DialogWindow& w, LearnDialog&) { static_cast<juce::Component&> (w).keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)); } },
        { "close button", [] (juce::DialogWindow& w, LearnDialog&) { w.closeButtonPressed(); } },
        { "Cancel", [] (juce::DialogWindow&, LearnDialog& d) { d.cancelButton.triggerClick(); } },
        { "shutdown", [this] (juce::DialogWindow&, LearnDialog&) { windows.closeAll(); } },
    };

    for (const auto& way : ways)
    {
        // Reopens the settings window in case an earlier way closed it.
        if (SettingsWindowBuilder::getOpenWindow() == nullptr)
            learnPage();
        // The dialog's window must join the registry as exactly one new entry.
        const int before = windows.size();
        auto& d = openDialogWith (page.addButton);
        auto* window = learnWindow();
        EXPECT_TRUE (windows.contains (window)) << way.how;
        EXPECT_EQ (windows.size(), before + 1) << way.how;

        click (d.listenButton);
        ASSERT_TRUE (engine->midiLearnManager.isLearning()) << way.how;
        way.close (*window, d);
        // The window leaves the registry through messages, and the learning pass must end with it.
        EXPECT_TRUE (runMessagesUntil ([&] { return ! windows.contains (window); }, 10.0)) << way.how;
        EXPECT_FALSE (engine->midiLearnManager.isLearning()) << way.how;

        // A controller sent afterwards must add no mapping.
        sendFromMidiThread (juce::MidiMessage::controllerEvent (1, 20, 127));
        EXPECT_EQ (engine->midiLearnManager.getNumMappings(), 0) << way.how;
        // Shutdown leaves no settings window to reopen, so the loop stops there.
        if (std::string (way.how) == "shutdown")
            break;
    }
}

TEST_F (MidiSettingsTest, SpanishTextsNameTheDevicesPage)
{
    // The language is set before the page opens, so its texts are built in Spanish.
    applyUiLanguage (UiLanguage::spanish);
    auto& page = learnPage();
    auto& c = *dynamic_cast<AudioSettingsComponent*> (SettingsWindowBuilder::getOpenWindow()->getContentComponent());
    EXPECT_EQ (c.midiParent->tabs.getTabNames()[0], "Dispositivos MIDI");
    EXPECT_TRUE (page.hintLabel.getText().contains ("Dispositivos MIDI"));
    // The hint equals the translation of the English sentence, and that translation names the page
    // by its Spanish tab name.
    EXPECT_EQ (page.hintLabel.getText(), TRANS ("Enable a MIDI input device on the MIDI Devices page so the host can "
                                                "receive control messages."));

    auto& d = openDialogWith (page.addButton);
    // fromUTF8 is used because the expected title contains an accented character.
    EXPECT_EQ (learnWindow()->getName(), juce::String::fromUTF8 ("Aprender asignación MIDI"));
    EXPECT_EQ (d.actionCombo.getItemText (0), "Alternar bypass general");
}

//==============================================================================
// Pictures.

TEST_F (MidiSettingsTest, PicturesOfBothPagesAndTheDialog)
{
    // look lives on this stack frame. RestoreLook is declared after it, so it is destroyed first
    // and clears the default before look goes away.
    ZQLookAndFeel look;
    juce::LookAndFeel::setDefaultLookAndFeel (&look);
    struct RestoreLook
    {
        ~RestoreLook() { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
    } restoreLook;

    addChannels ({ 1, 2 });
    MidiDeviceChoices::setInputEnabled (engine->deviceManager, "in-pads", true);
    MidiDeviceChoices::setDefaultOutput (engine->deviceManager, "out-synth");
    learnDirectly ("bypassAll", 7);
    learnDirectly ("channelMute:1", 64);
    // A third mapping is learned from a note, so the table shows both source types.
    engine->midiLearnManager.startLearning ("snapshotNext", -1);
    sendFromMidiThread (juce::MidiMessage::noteOn (10, 60, (juce::uint8) 100));

    devicesPage();
    auto& window = *SettingsWindowBuilder::getOpenWindow();
    ASSERT_TRUE (showAndFocus (window));
    settleMessages (100);
    EXPECT_TRUE (saveWindowImage (window, "midi-devices").existsAsFile());

    auto& page = learnPage();
    settleMessages (100);
    EXPECT_TRUE (saveWindowImage (window, "midi-control").existsAsFile());

    auto& d = openDialogWith (page.addButton);
    d.actionCombo.setSelectedId (7, juce::sendNotificationSync);
    ASSERT_TRUE (showAndFocus (*learnWindow()));
    // The dialog has a fixed size, and the Cancel button sits at fixed bounds within it.
    EXPECT_EQ (d.getWidth(), LearnDialog::width);
    EXPECT_EQ (d.getHeight(), LearnDialog::height);
    EXPECT_EQ (d.cancelButton.getBounds(), juce::Rectangle<int> (364, 268, 140, 36));
    settleMessages (100);
    EXPECT_TRUE (saveWindowImage (*learnWindow(), "learn-dialog-ready").existsAsFile());
    click (d.listenButton);
    settleMessages (100);
    EXPECT_TRUE (saveWindowImage (*learnWindow(), "learn-dialog-listening").existsAsFile());
    // The windows are drawn with look as the default, so they are closed while it still exists.
    windows.closeAll(); // before the look goes
}
} // namespace
} // namespace zq::test
