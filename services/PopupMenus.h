#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <deque>
#include <functional>
#include <vector>

namespace zq
{
// Every popup menu of the program is shown through here. Callers build the
// menu in one function and act on the chosen id in another, so that a test
// can see the menu that would have opened and choose an item without a
// modal loop or a screen. A chosen id of 0 means the menu was dismissed.
class PopupMenus
{
public:
    // Shows the menu modally and returns the chosen id. With a recorder the
    // menu is recorded and the recorder's next prepared answer is returned.
    static int show (juce::PopupMenu menu, const juce::PopupMenu::Options& options = {});

    // Shows the menu without blocking; onResult receives the chosen id. With
    // a recorder the menu is recorded and waits for Recorder::choose.
    static void showAsync (juce::PopupMenu menu, const juce::PopupMenu::Options& options,
                           std::function<void (int)> onResult);

    // One item of a menu, its submenus' items included.
    struct Item
    {
        juce::String text;
        int id = 0;
        bool enabled = true;
        bool ticked = false;
    };

    // The items of a menu and its submenus in display order, without
    // separators and section headers.
    static std::vector<Item> itemsOf (const juce::PopupMenu& menu);

    // Test seam: while a recorder exists, menus are recorded instead of
    // shown. Recorders nest; the newest one receives the menus. Message
    // thread only.
    class Recorder
    {
    public:
        struct Shown
        {
            juce::PopupMenu menu;
            juce::PopupMenu::Options options;
            std::function<void (int)> onResult; // empty for a modal show
            int answeredWith = 0;               // what a modal show returned
        };

        Recorder();
        ~Recorder();

        // The answer the next modal show returns, in order of calls. An id
        // that is not an enabled item of that menu answers 0, as a click
        // beside the menu would; no prepared answer also answers 0.
        void answerNextWith (int itemId) { preparedAnswers.push_back (itemId); }

        // Runs action inside the next modal show, before it returns: what a
        // timer or a posted call can do while a real menu's modal loop runs
        // (delete the component that opened the menu, for one).
        void whileNextShowRuns (std::function<void()> action) { duringNextShow = std::move (action); }

        int size() const { return (int) shown.size(); }
        const Shown& operator[] (int index) const { return shown.at ((size_t) index); }
        const Shown& last() const { return shown.back(); }
        std::vector<Item> items (int index) const { return itemsOf (shown.at ((size_t) index).menu); }

        // The id of the first item with this text in a recorded menu, or 0.
        int idOf (int index, const juce::String& text) const;

        // Chooses an item of a recorded asynchronous menu (0 dismisses it).
        // Returns false for a bad index, a modal show, or an id that is not
        // an enabled item of that menu.
        bool choose (int index, int itemId);
        bool chooseInLast (int itemId) { return choose (size() - 1, itemId); }

    private:
        friend class PopupMenus;
        std::vector<Shown> shown;
        std::deque<int> preparedAnswers;
        std::function<void()> duringNextShow;
        Recorder* previous = nullptr;

        Recorder (const Recorder&) = delete;
        Recorder& operator= (const Recorder&) = delete;
    };

    // True when itemId is an enabled item of the menu (or 0, "dismissed").
    static bool canChoose (const juce::PopupMenu& menu, int itemId);
};
} // namespace zq
