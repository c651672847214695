// Keys that follow clicks on the real main window under a window manager:
// the framework hands the keyboard to whatever button or picker was
// clicked, and Return then clicked it again and the arrows stepped a
// picker's choice. On stage Return, the arrows and a page-turner pedal do
// only what the window's own keys are documented to do; a route changes
// only by a pick in a picker's list, and each pick is logged.

#include "UiTestSupport.h"

#include "app/MainWindow.h"
#include "harness/WindowManager.h"
#include "services/WindowOwnership.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/rack/RackColumns.h"
#include "uiharness/XInput.h"

namespace zq::test
{
namespace
{
class KeysAfterClicks : public EngineWithWindowTest
{
protected:
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        const char* display = std::getenv ("DISPLAY");
        ASSERT_NE (display, nullptr);
        manager = std::make_unique<WindowManager> (display);
    }

    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessages (50);
        window.reset();
        EngineWithWindowTest::TearDown();
        manager.reset();
    }

    void openMainWindow() { openFocusedMainWindow (window, settings.store, *engine); }

    MainComponent& main() { return window->getMainComponent(); }
    RackChannelComponent& column (int index) { return *main().getRackColumns().getColumn (index); }

    // A real click in the middle of a control, then a key, each given time
    // to arrive.
    static void click (juce::Component& control)
    {
        ASSERT_TRUE (XInput::click (screenCentre (control)));
        pumpMessages (200);
    }
    static void press (const juce::String& key)
    {
        ASSERT_TRUE (XInput::key (key));
        pumpMessages (300);
    }

    // The snapshot bar's button of the snapshot at index.
    juce::TextButton* snapshotButton (int index)
    {
        for (auto* button : findAll<juce::TextButton> (*main().getSnapshotBar()))
            if (button->getButtonText().startsWith (juce::String (index + 1) + "."))
                return button;
        return nullptr;
    }

    // Nothing clicked holds the keys: they are the main component's.
    ::testing::AssertionResult keysStayWithTheWindow()
    {
        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        if (focused == &main())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the keys are with a "
                                             << (focused == nullptr ? juce::String ("nothing")
                                                                    : juce::String (typeid (*focused).name()))
                                             << " \"" << (focused != nullptr ? focused->getName() : juce::String()) << "\"";
    }

    std::unique_ptr<WindowManager> manager;
    std::unique_ptr<MainWindow> window;
};

// Seen on stage: Mute All on, Space, Return: every channel played again;
// LIVE entered through its question, Return: Config Mode; a snapshot
// clicked, Space, Return: the old scene came back; a channel's X, answered
// Cancel, Return: asked again.
TEST_F (KeysAfterClicks, ReturnAfterAClickOnAToolbarSwitchOrASnapshotChangesNothing)
{
    addChannels ({ 1, 1 });
    engine->snapshotManager.captureSnapshot ("Verse");
    engine->snapshotManager.captureSnapshot ("Chorus");
    openMainWindow();

    click (main().muteAllButton);
    ASSERT_TRUE (main().isMuteAllActive());
    EXPECT_TRUE (keysStayWithTheWindow()) << "Mute All";
    press ("space");
    press ("Return");
    EXPECT_TRUE (main().isMuteAllActive()) << "Return undid Mute All";
    EXPECT_TRUE (main().muteAllButton.getToggleState());
    click (main().muteAllButton);
    ASSERT_FALSE (main().isMuteAllActive());

    click (main().modeButton);
    const int question = alerts.newestTitled ("Switch to Live Mode?");
    ASSERT_GE (question, 0);
    ASSERT_TRUE (alerts.answer (question, 0)); // "Enter Live Mode"
    ASSERT_TRUE (engine->performanceMode.isLive());
    press ("Return");
    EXPECT_TRUE (engine->performanceMode.isLive()) << "Return switched to Config Mode";
    EXPECT_EQ (main().modeButton.getButtonText(), " LIVE ");
    engine->performanceMode.setMode (PerformanceMode::Config);

    auto* verse = snapshotButton (0);
    ASSERT_NE (verse, nullptr);
    click (*verse);
    ASSERT_EQ (engine->snapshotManager.getCurrentIndex(), 0);
    EXPECT_TRUE (keysStayWithTheWindow()) << "snapshot button";
    press ("space");
    ASSERT_EQ (engine->snapshotManager.getCurrentIndex(), 1) << "Space steps on";
    press ("Return");
    EXPECT_EQ (engine->snapshotManager.getCurrentIndex(), 1) << "Return recalled the snapshot clicked before";

    const int asked = alerts.size();
    click (column (1).deleteButton);
    ASSERT_EQ (alerts.size(), asked + 1) << "the removal question";
    ASSERT_TRUE (alerts.answerLast (1)); // "Cancel"
    press ("Return");
    EXPECT_EQ (alerts.size(), asked + 1) << "Return asked to remove the channel again";
    EXPECT_EQ (engine->rackEngine.channels.size(), 2u);
    EXPECT_TRUE (keysStayWithTheWindow());
}

// Tab and Return read in one batch (a quick hand, a busy message thread)
// switched Bypass All on in Live Mode: Tab gave the keyboard to the first
// switch, and the keys were taken back only after Return had clicked it. The
// keys come here straight through the window's peer, one after the other
// with no message handled between them; Tab and Shift+Tab also leave a
// channel's name being typed in without moving the keys onto a control.
TEST_F (KeysAfterClicks, TabAndReturnInOneBatchMoveTheKeysNowhere)
{
    addChannels ({ 1, 2 });
    engine->snapshotManager.captureSnapshot ("Verse");
    engine->performanceMode.setMode (PerformanceMode::Live);
    openMainWindow();
    auto* peer = window->getPeer();
    ASSERT_NE (peer, nullptr);

    std::vector<juce::String> wantingKeys;
    for (auto* component : findAll<juce::Component> (main()))
        if (component->getWantsKeyboardFocus() && dynamic_cast<juce::TextEditor*> (component) == nullptr)
            wantingKeys.push_back (typeid (*component).name() + juce::String (" \"") + component->getName() + "\"");
    EXPECT_TRUE (wantingKeys.empty()) << "wants the keyboard: " << wantingKeys.front();

    const int currentSnapshot = engine->snapshotManager.getCurrentIndex();
    const juce::KeyPress tab (juce::KeyPress::tabKey), shiftTab (juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0),
        returnKey (juce::KeyPress::returnKey);
    for (int burst = 0; burst < 10; ++burst)
    {
        peer->handleKeyPress (burst % 2 == 0 ? tab : shiftTab);
        EXPECT_TRUE (keysStayWithTheWindow()) << "burst " << burst;
        peer->handleKeyPress (returnKey);
    }
    pumpMessages (200);
    EXPECT_FALSE (main().isBypassAllActive());
    EXPECT_FALSE (main().isMuteAllActive());
    EXPECT_TRUE (engine->performanceMode.isLive());
    EXPECT_EQ (engine->snapshotManager.getCurrentIndex(), currentSnapshot) << "Return recalled a snapshot";

    // A channel's name being typed in keeps the keys; Tab moves them onto
    // no control.
    column (0).nameLabel.showEditor();
    auto* nameField = column (0).nameLabel.getCurrentTextEditor();
    ASSERT_NE (nameField, nullptr);
    nameField->grabKeyboardFocus();
    ASSERT_TRUE (nameField->hasKeyboardFocus (false));
    for (const auto& key : { tab, shiftTab })
    {
        peer->handleKeyPress (key);
        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        EXPECT_TRUE (focused == nullptr || focused == &main() || dynamic_cast<juce::TextEditor*> (focused) != nullptr)
            << "the keys went to a " << typeid (*focused).name();
        peer->handleKeyPress (returnKey);
    }
    pumpMessages (200);
    EXPECT_FALSE (main().isBypassAllActive());
    EXPECT_FALSE (main().isMuteAllActive());
    EXPECT_TRUE (engine->performanceMode.isLive());
}

// A picker once used kept the keys, and an arrow key (a page-turner pedal
// sends them) re-routed the channel without a word. Only a pick in the
// opened list changes the route, and the pick is logged.
TEST_F (KeysAfterClicks, AnArrowAfterAPickerWasUsedLeavesTheRouteAndAPickIsLogged)
{
    addChannels ({ 1 });
    channel (0).setFirstInputChannel (0);
    engine->performanceMode.setMode (PerformanceMode::Live);
    openMainWindow();
    auto& picker = column (0).inputPicker;

    click (picker);
    ASSERT_TRUE (runMessagesUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }, 10.0)) << "the list opens";
    press ("Escape");
    ASSERT_TRUE (runMessagesUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }, 10.0));
    EXPECT_TRUE (keysStayWithTheWindow()) << "input picker";
    for (const char* key : { "Down", "Down", "Up", "Right", "Return" })
        press (key);
    EXPECT_EQ (channel (0).firstInputCh, 0) << "a key re-routed the channel";
    EXPECT_FALSE (log.text().contains ("[Routing]")) << log.text();
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    pumpMessages (200);

    // A pick in the list (its keys are the list's while it is open).
    const auto name = channel (0).getDisplayName();
    click (picker);
    ASSERT_TRUE (runMessagesUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }, 10.0));
    pumpMessages (300);
    press ("Down");
    press ("Return");
    EXPECT_TRUE (runMessagesUntil ([&] { return channel (0).firstInputCh != 0; }, 10.0)) << "nothing was picked";
    EXPECT_TRUE (log.text().contains ("[Routing] Channel \"" + name + "\" input picked: 1 -> "
                                      + juce::String (channel (0).firstInputCh + 1)))
        << log.text();
}
} // namespace
} // namespace zq::test
