#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace zq
{
class TopLevelWindowRegistry;

// Every asynchronous alert of the program goes through here, so that each one
// is built the same way (icon, title, message, one to three buttons) and so
// that a test can see what was asked and answer it without a screen.
//
// Texts arrive already translated: callers compose messages from translated
// pieces, so translating here again could mix languages.
//
// Results: one button answers 0 (a one-button alert's callback, when it has
// one, says only that it was closed), two buttons answer 1 and 0, three
// buttons answer 1, 2 and 0; a dismissed alert answers 0.
class Alerts
{
public:
    struct Request
    {
        juce::MessageBoxIconType icon = juce::MessageBoxIconType::NoIcon;
        juce::String title;
        juce::String message;
        juce::StringArray buttons;
        std::function<void (int)> onResult; // usually empty for one button
        // For a one-button notice that may stay open until the program
        // quits: it keeps the alert, so a quit deletes it with the other
        // windows. Null: the alert deletes itself when it closes.
        TopLevelWindowRegistry* keeper = nullptr;
        // Shown as a notice, which blocks nothing (see showNotice).
        bool notice = false;
    };

    // A notice with the translated "OK" button and no result.
    static void showMessage (juce::MessageBoxIconType icon, const juce::String& title,
                             const juce::String& message);

    // A notice the program raises by itself rather than in answer to the
    // user (dropouts, the server's block size, a set-up Live Mode holds
    // back): the same icon, title, words and "OK", on the main window's
    // NoticeBoard (a NoticeWindow while there is none), which is not modal,
    // never takes the keyboard and covers no control, so the rack goes on
    // working while it is up.
    static void showNotice (juce::MessageBoxIconType icon, const juce::String& title,
                            const juce::String& message);

    // Takes the notices with this title away again once their cause has
    // gone by itself (a block size back within the limits), from the board
    // or their windows; nothing when none is up.
    static void withdrawNotice (const juce::String& title);

    // A question with two or three buttons; onResult receives the result above.
    static void ask (juce::MessageBoxIconType icon, const juce::String& title,
                     const juce::String& message, const juce::StringArray& buttons,
                     std::function<void (int)> onResult);

    // Shows any request: on screen, or to the installed recorder.
    static void show (Request request);

    // The window an alert opens centred over; null when none is on screen.
    static juce::Component* ownerWindow();

    // The result that the button at buttonIndex answers among numButtons.
    static int resultForButton (int buttonIndex, int numButtons);

    // An alert with text fields and two buttons (confirm first, answering 1
    // and the Return key; cancel second, answering 0 and Escape). It is
    // entered modally with the keyboard focus and deleted when it closes.
    // onResult receives the result and the fields' texts, in field order,
    // as the user left them (not trimmed).
    struct TextField
    {
        juce::String name;  // the editor's name in the alert window
        juce::String text;  // what the field holds when the alert opens
        juce::String label; // shown beside the field; may be empty
    };

    struct TextRequest
    {
        juce::MessageBoxIconType icon = juce::MessageBoxIconType::QuestionIcon;
        juce::String title;
        juce::String message;
        std::vector<TextField> fields;
        juce::StringArray buttons; // confirm, cancel
        std::function<void (int result, const juce::StringArray& texts)> onResult;
    };

    // Shows a text request: on screen, or to the installed recorder.
    static void askForText (TextRequest request);

    // Test seam: while a recorder exists, alerts are recorded instead of
    // shown. Recorders nest; the newest one receives the alerts. Message
    // thread only.
    class Recorder
    {
    public:
        Recorder();
        ~Recorder();

        int size() const { return (int) requests.size(); }
        const Request& operator[] (int index) const { return requests.at ((size_t) index); }
        const Request& last() const { return requests.back(); }

        // Records alerts with this title (or its translation) apart, in
        // setAsideAlerts(), so a notice the machine raises by itself (the
        // dropouts notice of a loaded machine) cannot come between a test's
        // action and the alert it expects.
        void setAside (const juce::String& title) { setAsideTitles.add (title); }

        // Alerts are recorded and also shown as the program shows them, for
        // a test that must see what a window on screen does to the rack
        // (a modal alert takes every key and click until it is answered).
        void showOnScreenToo() { onScreenToo = true; }
        const std::vector<Request>& setAsideAlerts() const { return asideRequests; }
        // The titles of the notices withdrawn, in order (their requests stay
        // recorded).
        const juce::StringArray& withdrawnNotices() const { return withdrawn; }

        // The newest recorded alert with this title, or -1: other alerts
        // may come between.
        int newestTitled (const juce::String& title) const
        {
            for (int i = size() - 1; i >= 0; --i)
                if (requests[(size_t) i].title == title)
                    return i;
            return -1;
        }

        // Presses a button of a recorded alert: calls its result callback, if
        // any, with that button's result. Returns false for a bad index.
        bool answer (int alertIndex, int buttonIndex);
        bool answerLast (int buttonIndex) { return answer (size() - 1, buttonIndex); }

        // Text requests, kept apart from the button-only alerts above.
        int textSize() const { return (int) textRequests.size(); }
        const TextRequest& text (int index) const { return textRequests.at ((size_t) index); }
        const TextRequest& lastText() const { return textRequests.back(); }

        // Presses a button of a recorded text request with the fields holding
        // texts (one per field, in order). Returns false for a bad index or a
        // wrong number of texts.
        bool answerText (int requestIndex, int buttonIndex, const juce::StringArray& texts);
        bool answerLastText (int buttonIndex, const juce::StringArray& texts)
        {
            return answerText (textSize() - 1, buttonIndex, texts);
        }

        void clear()
        {
            requests.clear();
            textRequests.clear();
            asideRequests.clear();
            withdrawn.clear();
        }

    private:
        friend class Alerts;
        void record (Request request);

        std::vector<Request> requests;
        std::vector<TextRequest> textRequests;
        juce::StringArray setAsideTitles;
        bool onScreenToo = false;
        std::vector<Request> asideRequests;
        juce::StringArray withdrawn;
        Recorder* previous = nullptr;

        Recorder (const Recorder&) = delete;
        Recorder& operator= (const Recorder&) = delete;
    };

private:
    static std::unique_ptr<juce::AlertWindow> build (const Request& request, juce::Component* owner);
    static void showOnScreen (const Request& request);
    static void showTextOnScreen (TextRequest request);
};
} // namespace zq
