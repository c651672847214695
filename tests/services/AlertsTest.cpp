/*
 * Checks that alerts turn a pressed button's position into the framework's result code, and that a
 * Recorder takes questions, notices and text requests instead of showing them, then answers them
 * through their callbacks. Recorders nest: the innermost living one takes each alert, and notices
 * whose title was set aside go to a separate list. Without a recorder, a question appears as a
 * real modal alert window that gives the same results, while a notice goes onto a NoticeBoard and
 * opens no modal window.
 */
#include "services/Alerts.h"
#include "services/NoticeBoard.h"

#include "harness/TestDisplay.h"

#include <gtest/gtest.h>

namespace zq
{
namespace
{
TEST (Alerts, ButtonsAnswerLikeTheFrameworksAlertWindow)
{
    // The last button always gives 0, and every other button gives its index + 1. With 3 buttons,
    // index 0 gives 1, index 1 gives 2 and index 2 gives 0. A single button gives 0.
    const struct { int buttons; int index; int result; } cases[] = {
        { 1, 0, 0 },
        { 2, 0, 1 }, { 2, 1, 0 },
        { 3, 0, 1 }, { 3, 1, 2 }, { 3, 2, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Alerts::resultForButton (c.index, c.buttons), c.result)
            << c.buttons << " buttons, index " << c.index;
}

TEST (Alerts, RecorderSeesWhatWasAskedAndAnswersIt)
{
    juce::ScopedJuceInitialiser_GUI gui;
    Alerts::Recorder recorder;

    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, "Title", "Text");
    ASSERT_EQ (recorder.size(), 1);
    EXPECT_EQ (recorder[0].icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (recorder[0].title, "Title");
    EXPECT_EQ (recorder[0].message, "Text");
    EXPECT_EQ (recorder[0].buttons, juce::StringArray ("OK"));
    EXPECT_FALSE (recorder[0].onResult) << "a notice carries no result callback";
    EXPECT_TRUE (recorder[0].notice);
    // Answering a notice succeeds even though it has no callback to call.
    EXPECT_TRUE (recorder.answer (0, 0)) << "pressing OK is harmless";

    std::vector<int> results;
    Alerts::ask (juce::MessageBoxIconType::QuestionIcon, "Save?", "Unsaved changes.",
                 { "Save", "Don't save", "Cancel" }, [&] (int r) { results.push_back (r); });
    ASSERT_EQ (recorder.size(), 2);
    EXPECT_EQ (recorder.last().buttons, juce::StringArray ({ "Save", "Don't save", "Cancel" }));
    // The same question can be answered again and again, and each answer calls its callback. With
    // three buttons, indexes 1, 2 and 0 give 2, 0 and 1.
    EXPECT_TRUE (recorder.answerLast (1));
    EXPECT_TRUE (recorder.answerLast (2));
    EXPECT_TRUE (recorder.answerLast (0));
    // A button index past the last one, or an alert index the recorder does not hold, returns
    // false and calls nothing.
    EXPECT_FALSE (recorder.answerLast (3));
    EXPECT_FALSE (recorder.answer (7, 0));
    EXPECT_EQ (results, (std::vector<int> { 2, 0, 1 }));
    EXPECT_FALSE (recorder.last().notice) << "a question is no notice";
    EXPECT_FALSE (recorder.last().beforeLoss);

    Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, "Quit?", "", { "Quit", "Cancel" },
                           [&] (int r) { results.push_back (r); });
    EXPECT_TRUE (recorder.last().beforeLoss);
    EXPECT_FALSE (recorder.last().notice);
    // With two buttons, index 0 gives 1.
    EXPECT_TRUE (recorder.answerLast (0));
    EXPECT_EQ (results.back(), 1);
}

TEST (Alerts, AnAnswerMayAskTheNextQuestion)
{
    juce::ScopedJuceInitialiser_GUI gui;
    Alerts::Recorder recorder;
    int secondResult = -1;
    // The callback asks a second question while the first answer is being handled, and the
    // recorder records it before answerLast returns.
    Alerts::ask (juce::MessageBoxIconType::WarningIcon, "First", "", { "Yes", "No" }, [&] (int r) {
        if (r == 1)
            Alerts::ask (juce::MessageBoxIconType::WarningIcon, "Second", "", { "Yes", "No" },
                         [&] (int r2) { secondResult = r2; });
    });
    ASSERT_TRUE (recorder.answerLast (0));
    ASSERT_EQ (recorder.size(), 2);
    EXPECT_EQ (recorder.last().title, "Second");
    ASSERT_TRUE (recorder.answerLast (1));
    EXPECT_EQ (secondResult, 0);
}

TEST (Alerts, NestedRecordersHandBackInOrder)
{
    juce::ScopedJuceInitialiser_GUI gui;
    Alerts::Recorder outer;
    {
        // While the inner recorder lives it takes every alert. Once it is destroyed, the outer one
        // receives again and never sees "inner".
        Alerts::Recorder inner;
        Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, "inner", "");
        EXPECT_EQ (inner.size(), 1);
    }
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, "outer", "");
    ASSERT_EQ (outer.size(), 1);
    EXPECT_EQ (outer[0].title, "outer");
}

// A notice set aside, in English or translated, never comes between a
// question and its answer.
TEST (Alerts, AlertsSetAsideAreRecordedApart)
{
    juce::ScopedJuceInitialiser_GUI gui;
    // Ownership of the mappings passes to setCurrentMappings. They are cleared before the checks
    // so that later tests see untranslated text.
    auto* spanish = new juce::LocalisedStrings ("language: Spanish\n\"Notice\" = \"Aviso\"\n", false);
    juce::LocalisedStrings::setCurrentMappings (spanish);
    Alerts::Recorder recorder;
    recorder.setAside ("Notice");

    Alerts::ask (juce::MessageBoxIconType::QuestionIcon, "Remove?", "", { "Remove", "Cancel" }, {});
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, "Notice", "");
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, juce::translate ("Notice"), "");
    juce::LocalisedStrings::setCurrentMappings (nullptr);

    // Both the English and the translated notice were set aside, and the translated one keeps its
    // shown title, "Aviso". The question therefore stays last.
    ASSERT_EQ (recorder.size(), 1);
    EXPECT_EQ (recorder.last().title, "Remove?");
    ASSERT_EQ (recorder.setAsideAlerts().size(), 2u);
    EXPECT_EQ (recorder.setAsideAlerts().back().title, "Aviso");
}

// Without a recorder the alert reaches the screen as a framework alert window
// whose buttons answer what the recorder promises.
TEST (Alerts, OnScreenAlertAnswersTheSameResults)
{
    ZQ_REQUIRE_DISPLAY();

    // The framework installs its X error handlers only for an application
    // object; this test binary is none, so it claims to be one.
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI gui;
    auto* mm = juce::MessageManager::getInstance();
    auto* modal = juce::ModalComponentManager::getInstance();

    // Runs the message loop in 10 ms steps, up to 200 times, until a modal component appears, then
    // returns it as an AlertWindow, or null if it is not one.
    const auto frontAlert = [&]() -> juce::AlertWindow* {
        for (int i = 0; i < 200 && modal->getNumModalComponents() == 0; ++i)
            mm->runDispatchLoopUntil (10);
        return dynamic_cast<juce::AlertWindow*> (modal->getModalComponent (0));
    };

    std::vector<int> results;
    const juce::StringArray labels { "Save", "Don't save", "Cancel" };
    for (int pressed = 0; pressed < 3; ++pressed)
    {
        Alerts::ask (juce::MessageBoxIconType::QuestionIcon, "Title", "Text", labels,
                     [&] (int r) { results.push_back (r); });
        auto* alert = frontAlert();
        ASSERT_NE (alert, nullptr);
        EXPECT_EQ (alert->getName(), "Title");
        EXPECT_EQ (alert->getNumButtons(), 3);
        alert->triggerButtonClick (labels[pressed]);
        // The test waits for the window to close before asking again, so that frontAlert finds the
        // new window at index 0.
        for (int i = 0; i < 200 && modal->getNumModalComponents() > 0; ++i)
            mm->runDispatchLoopUntil (10);
    }
    // The results follow the same rule as resultForButton for three buttons.
    EXPECT_EQ (results, (std::vector<int> { 1, 2, 0 }));

    // A message that only tells takes no answer: it goes on the main
    // window's board and leaves every window free to take clicks and keys.
    NoticeBoard board;
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, "Notice", "Text");
    // The loop gets 50 ms before the counts are read, so a window shown later would still be
    // counted.
    mm->runDispatchLoopUntil (50);
    EXPECT_EQ (modal->getNumModalComponents(), 0);
    ASSERT_EQ (board.getNumNotices(), 1);
    EXPECT_EQ (board.getNotice (0).shownTitle(), "Notice");
    EXPECT_EQ (board.getNotice (0).message, "Text");
}

TEST (Alerts, TextRequestsAreRecordedAndAnsweredWithTexts)
{
    juce::ScopedJuceInitialiser_GUI gui;
    Alerts::Recorder recorder;
    std::vector<std::pair<int, juce::StringArray>> answers;
    // One field, with "Verse" as its starting text.
    Alerts::askForText ({ juce::MessageBoxIconType::QuestionIcon, "Rename snapshot", "New name:",
                          { { "name", "Verse", "" } }, { "OK", "Cancel" },
                          [&] (int result, const juce::StringArray& texts) { answers.push_back ({ result, texts }); } });

    EXPECT_EQ (recorder.size(), 0) << "text requests are kept apart";
    ASSERT_EQ (recorder.textSize(), 1);
    EXPECT_EQ (recorder.lastText().title, "Rename snapshot");
    ASSERT_EQ (recorder.lastText().fields.size(), 1u);
    EXPECT_EQ (recorder.lastText().fields[0].text, "Verse");

    // The answer needs exactly one text per field and a button index within range.
    EXPECT_FALSE (recorder.answerLastText (0, {})) << "one text per field";
    EXPECT_FALSE (recorder.answerLastText (2, { "x" }));
    EXPECT_TRUE (recorder.answerLastText (0, { " Chorus " }));
    EXPECT_TRUE (recorder.answerLastText (1, { "ignored" }));
    ASSERT_EQ (answers.size(), 2u);
    EXPECT_EQ (answers[0].first, 1);
    // The text reaches the callback as given, spaces included. Button 0 of two gives result 1.
    EXPECT_EQ (answers[0].second, juce::StringArray (" Chorus "));
    EXPECT_EQ (answers[1].first, 0);
}
} // namespace
} // namespace zq
