// The seams' real paths, on the process's own X server.

#include "services/Alerts.h"
#include "services/DisplayList.h"
#include "services/KeyModifiers.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"
#include "uiharness/XInput.h"

namespace zq
{
namespace
{
class SeamsOnScreen : public test::UiTest
{
};

// Asks with two fields, moves the keys into the second one and types there, then checks that
// Return answers 1 and that the texts come back in field order. The untouched first field keeps
// its default "5".
TEST_F (SeamsOnScreen, TextAlertTakesTypedTextAndTheReturnKey)
{
    std::vector<std::pair<int, juce::StringArray>> answers;
    Alerts::askForText ({ juce::MessageBoxIconType::QuestionIcon, "Bypass for a time", "Minutes:",
                          { { "minutes", "5", "Minutes" }, { "reason", "", "Reason" } }, { "OK", "Cancel" },
                          [&] (int result, const juce::StringArray& texts) { answers.push_back ({ result, texts }); } });

    auto* modal = juce::ModalComponentManager::getInstance();
    juce::AlertWindow* alert = nullptr;
    // The alert is found by polling the modal manager. The dynamic_cast yields null while the top
    // modal component is not an AlertWindow, so the wait goes on until the dialog is really up.
    ASSERT_TRUE (test::waitUntil ([&] {
        alert = modal->getNumModalComponents() > 0
                    ? dynamic_cast<juce::AlertWindow*> (modal->getModalComponent (0)) : nullptr;
        return alert != nullptr;
    }));
    // Focus goes to the alert's window first, because the X server sends key events only to the
    // focused window.
    ASSERT_TRUE (test::showAndFocus (*alert));
    ASSERT_NE (alert->getTextEditor ("reason"), nullptr);
    // The minutes field comes first, so without this the typed text would not land in the reason
    // field.
    alert->getTextEditor ("reason")->grabKeyboardFocus();
    ASSERT_TRUE (test::XInput::type ("Repair"));
    test::saveWindowImage (*alert, "text-alert");

    ASSERT_TRUE (test::XInput::key ("Return"));
    ASSERT_TRUE (test::waitUntil ([&] { return ! answers.empty(); }));
    EXPECT_EQ (answers[0].first, 1);
    EXPECT_EQ (answers[0].second, juce::StringArray ({ "5", "Repair" }));
    // A modal count of zero shows the alert was taken off the stack after it answered.
    EXPECT_TRUE (test::waitUntil ([&] { return modal->getNumModalComponents() == 0; })) << "deleted when closed";
}

// Unlike the test above, nothing moves the focus by hand. The wait proves the single field already
// has the keys, and the answer "Gig" proves that the suggestion "New Session" was selected and
// replaced, not added to.
TEST_F (SeamsOnScreen, ANameDialogOpensWithItsFieldFocusedAndSelectedSoTypingReplacesIt)
{
    std::vector<std::pair<int, juce::StringArray>> answers;
    Alerts::askForText ({ juce::MessageBoxIconType::QuestionIcon, "New session", "", { { "name", "New Session", "" } },
                          { "OK", "Cancel" },
                          [&] (int result, const juce::StringArray& texts) { answers.push_back ({ result, texts }); } });
    auto* modal = juce::ModalComponentManager::getInstance();
    ASSERT_TRUE (test::waitUntil ([&] { return modal->getNumModalComponents() > 0; }));
    auto* alert = dynamic_cast<juce::AlertWindow*> (modal->getModalComponent (0));
    ASSERT_NE (alert, nullptr);
    ASSERT_TRUE (test::showAndFocus (*alert));
    ASSERT_TRUE (test::waitUntil ([&] { return alert->getTextEditor ("name")->hasKeyboardFocus (true); }))
        << "the name field has the keys when the dialog shows";

    // Typed straight away, as a user does: the suggestion is replaced.
    ASSERT_TRUE (test::XInput::type ("Gig"));
    test::saveWindowImage (*alert, "name-dialog-typed");
    ASSERT_TRUE (test::XInput::key ("Return"));
    ASSERT_TRUE (test::waitUntil ([&] { return ! answers.empty(); }));
    EXPECT_EQ (answers[0].first, 1);
    EXPECT_EQ (answers[0].second, juce::StringArray ({ "Gig" }));
}

TEST_F (SeamsOnScreen, EscapeCancelsATextAlert)
{
    // The -1 marks that no answer has come. Escape must bring it to 0, the cancel result.
    int result = -1;
    Alerts::askForText ({ juce::MessageBoxIconType::QuestionIcon, "Session name", "", { { "name", "Show", "" } },
                          { "OK", "Cancel" }, [&] (int r, const juce::StringArray&) { result = r; } });
    auto* modal = juce::ModalComponentManager::getInstance();
    ASSERT_TRUE (test::waitUntil ([&] { return modal->getNumModalComponents() > 0; }));
    // Only keys are sent here, so the modal component is focused as it is, with no cast to
    // AlertWindow.
    ASSERT_TRUE (test::showAndFocus (*modal->getModalComponent (0)));
    ASSERT_TRUE (test::XInput::key ("Escape"));
    ASSERT_TRUE (test::waitUntil ([&] { return result != -1; }));
    EXPECT_EQ (result, 0);
}

// A question whose answer ends the audio or throws work away answers no
// Return and no Space, the reflex in front of any window, whatever Tab did
// before; Escape cancels and a button's first letter answers. A plain
// question keeps the framework's Return, which shows the keys arrive.
TEST_F (SeamsOnScreen, AQuestionBeforeALossAnswersNeitherReturnNorSpace)
{
    const juce::StringArray quit { "Quit", "Cancel" }, save { "Save", "Don't save", "Cancel" };
    const struct
    {
        const char* name;
        bool beforeLoss;
        juce::StringArray buttons;
        juce::StringArray keys;
        // The expected results number the buttons from 1, so "q" gives 1 for Quit and "d" gives 2
        // for "Don't save". Escape gives 0.
        int result; // -1: still asking
    } cases[] = {
        { "two buttons, Return", true, quit, { "Return" }, -1 },
        { "two buttons, Space", true, quit, { "space" }, -1 },
        { "two buttons, Tab and Return", true, quit, { "Tab", "Return", "shift+Tab", "space" }, -1 },
        { "two buttons, Escape", true, quit, { "Escape" }, 0 },
        { "two buttons, the first letter", true, quit, { "q" }, 1 },
        { "three buttons, Return", true, save, { "Return" }, -1 },
        { "three buttons, Tab and Space", true, save, { "Tab", "space", "Tab", "Return" }, -1 },
        { "three buttons, Escape", true, save, { "Escape" }, 0 },
        { "three buttons, the second's letter", true, save, { "d" }, 2 },
        { "a plain question, Return", false, quit, { "Return" }, 1 },
    };
    auto* modal = juce::ModalComponentManager::getInstance();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        int result = -1;
        const auto onResult = [&] (int r) { result = r; };
        if (c.beforeLoss)
            Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, "Quit?", "All audio stops.", c.buttons, onResult);
        else
            Alerts::ask (juce::MessageBoxIconType::WarningIcon, "Quit?", "All audio stops.", c.buttons, onResult);
        ASSERT_TRUE (test::waitUntil ([&] { return modal->getNumModalComponents() > 0; }));
        // A SafePointer turns null if an answer deletes the alert, so the check after a forbidden
        // key reads null instead of a dangling pointer.
        juce::Component::SafePointer<juce::Component> alert (modal->getModalComponent (0));
        ASSERT_TRUE (test::showAndFocus (*alert));
        // Messages are pumped so focus changes after showing have settled before focus is
        // inspected.
        test::pumpMessages (200);
        if (c.beforeLoss)
        {
            // Before a loss, no focusable child may hold the keys; a focused button is what Return
            // or Space would press.
            for (auto* child : alert->getChildren())
            {
                EXPECT_FALSE (child->getWantsKeyboardFocus() && child->hasKeyboardFocus (true))
                    << "a button holds the keys: " << child->getName();
            }
        }

        for (const auto& keyName : c.keys)
            ASSERT_TRUE (test::XInput::key (keyName));
        // For the keys that must not answer, the test waits 500 ms and confirms the alert is still
        // modal. It then uses Escape to take the question away, so the next case finds no alert
        // left over.
        if (c.result == -1)
        {
            test::pumpMessages (500);
            EXPECT_EQ (result, -1) << "answered by a key that must not answer";
            EXPECT_TRUE (alert != nullptr && alert->isCurrentlyModal());
            ASSERT_TRUE (test::XInput::key ("Escape"));
            EXPECT_TRUE (test::waitUntil ([&] { return result != -1; })) << "Escape takes the question away";
            EXPECT_EQ (result, 0);
        }
        else
        {
            EXPECT_TRUE (test::waitUntil ([&] { return result != -1; }));
            EXPECT_EQ (result, c.result);
        }
        // The next case reads modal component 0, so the stack must be empty first or it would pick
        // up the old alert.
        ASSERT_TRUE (test::waitUntil ([&] { return modal->getNumModalComponents() == 0; }));
    }
}

TEST_F (SeamsOnScreen, SystemDisplaysAndModifierKeysComeFromTheServer)
{
    // The harness's X server offers one display, with its primary area at 1920 by 1080. Both are
    // asserted here.
    const auto displays = DisplayList::all();
    ASSERT_EQ (displays.size(), 1);
    EXPECT_EQ (DisplayList::primary().totalArea, juce::Rectangle<int> (0, 0, 1920, 1080));

    // The framework learns the keyboard's modifiers from key events, which
    // the X server sends to the focused window only.
    juce::Component window;
    window.setSize (300, 200);
    ASSERT_TRUE (test::showAndFocus (window));
    // The alt key is pressed while the window has focus, so KeyModifiers::now sees it down.
    // Releasing it clears the flag again.
    ASSERT_TRUE (test::XInput::keyDown ("alt"));
    EXPECT_TRUE (KeyModifiers::now().isAltDown());
    ASSERT_TRUE (test::XInput::keyUp ("alt"));
    EXPECT_FALSE (KeyModifiers::now().isAltDown());
}
} // namespace
} // namespace zq
