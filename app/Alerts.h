#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace zq
{
// Every asynchronous alert of the program goes through here, so that each one
// is built the same way (icon, title, message, one to three buttons) and so
// that a test can see what was asked and answer it without a screen.
//
// Texts arrive already translated: callers compose messages from translated
// pieces, so translating here again could mix languages.
//
// Results: one button answers 0 (and a one-button alert carries no result
// callback), two buttons answer 1 and 0, three buttons answer 1, 2 and 0; a
// dismissed alert answers 0.
class Alerts
{
public:
    struct Request
    {
        juce::MessageBoxIconType icon = juce::MessageBoxIconType::NoIcon;
        juce::String title;
        juce::String message;
        juce::StringArray buttons;
        std::function<void (int)> onResult; // empty for a one-button notice
    };

    // A notice with the translated "OK" button and no result.
    static void showMessage (juce::MessageBoxIconType icon, const juce::String& title,
                             const juce::String& message);

    // A question with two or three buttons; onResult receives the result above.
    static void ask (juce::MessageBoxIconType icon, const juce::String& title,
                     const juce::String& message, const juce::StringArray& buttons,
                     std::function<void (int)> onResult);

    // Shows any request: on screen, or to the installed recorder.
    static void show (Request request);

    // The result that the button at buttonIndex answers among numButtons.
    static int resultForButton (int buttonIndex, int numButtons);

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

        // Presses a button of a recorded alert: calls its result callback, if
        // any, with that button's result. Returns false for a bad index.
        bool answer (int alertIndex, int buttonIndex);
        bool answerLast (int buttonIndex) { return answer (size() - 1, buttonIndex); }

        void clear() { requests.clear(); }

    private:
        friend class Alerts;
        std::vector<Request> requests;
        Recorder* previous = nullptr;

        Recorder (const Recorder&) = delete;
        Recorder& operator= (const Recorder&) = delete;
    };

private:
    static void showOnScreen (const Request& request);
};
} // namespace zq
