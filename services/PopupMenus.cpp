/*
 * Sends each popup menu either to the framework or, while a recorder exists, into the newest
 * recorder's list. A modal show takes that recorder's next prepared answer, turns it into 0 when
 * canChoose rejects it, records the menu with that answer, runs the pending action once and
 * returns the answer. An asynchronous show records the menu with its callback, and
 * Recorder::choose calls that callback later. Recorders form a stack through previous: each
 * constructor pushes and each destructor pops, so recorders must end in the reverse order of their
 * creation.
 */
#include "services/PopupMenus.h"

#include <utility>

namespace zq
{
namespace
{
// The newest living recorder; null while menus reach the screen.
PopupMenus::Recorder* activePopupMenusRecorder = nullptr;
}

int PopupMenus::show (juce::PopupMenu menu, const juce::PopupMenu::Options& options)
{
    if (activePopupMenusRecorder == nullptr)
        return menu.showMenu (options);

    int answer = 0;
    if (! activePopupMenusRecorder->preparedAnswers.empty())
    {
        answer = activePopupMenusRecorder->preparedAnswers.front();
        activePopupMenusRecorder->preparedAnswers.pop_front();
    }
    // A prepared 7 for a menu whose item 7 is disabled or absent returns 0, just as a dismissal
    // would.
    if (! canChoose (menu, answer))
        answer = 0;
    activePopupMenusRecorder->shown.push_back ({ menu, options, {}, answer });
    // std::exchange empties duringNextShow before the action runs, so it runs at most once; an
    // action that calls whileNextShowRuns sets up the following show.
    if (auto action = std::exchange (activePopupMenusRecorder->duringNextShow, {}))
        action();
    return answer;
}

void PopupMenus::showAsync (juce::PopupMenu menu, const juce::PopupMenu::Options& options,
                            std::function<void (int)> onResult)
{
    if (activePopupMenusRecorder != nullptr)
    {
        // A recorded menu needs a callback to be chosen from; a caller that
        // wants none gets an empty one.
        if (! onResult)
            onResult = [] (int) {};
        activePopupMenusRecorder->shown.push_back ({ menu, options, std::move (onResult), 0 });
        return;
    }
    menu.showMenuAsync (options, std::move (onResult));
}

std::vector<PopupMenus::Item> PopupMenus::itemsOf (const juce::PopupMenu& menu)
{
    std::vector<Item> items;
    // The true argument walks into submenus; the submenu entries themselves are skipped below, so
    // only items that can be chosen remain.
    for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isSeparator || item.isSectionHeader || item.subMenu != nullptr)
            continue;
        items.push_back ({ item.text, item.itemID, item.isEnabled, item.isTicked });
    }
    return items;
}

bool PopupMenus::canChoose (const juce::PopupMenu& menu, int itemId)
{
    // A dismissal is always allowed, even for an empty menu.
    if (itemId == 0)
        return true;
    for (const auto& item : itemsOf (menu))
        if (item.id == itemId && item.enabled)
            return true;
    return false;
}

PopupMenus::Recorder::Recorder() : previous (activePopupMenusRecorder)
{
    activePopupMenusRecorder = this;
}

PopupMenus::Recorder::~Recorder()
{
    activePopupMenusRecorder = previous;
}

int PopupMenus::Recorder::idOf (int index, const juce::String& text) const
{
    for (const auto& item : items (index))
        if (item.text == text)
            return item.id;
    return 0;
}

bool PopupMenus::Recorder::choose (int index, int itemId)
{
    if (index < 0 || index >= size())
        return false;
    // This reference is used only until the callback is copied; pushing onto shown may reallocate
    // the vector.
    const auto& entry = shown[(size_t) index];
    if (! entry.onResult || ! canChoose (entry.menu, itemId))
        return false;

    // The callback may show the next menu, which grows the list under us.
    const auto callback = entry.onResult;
    callback (itemId);
    return true;
}
} // namespace zq
