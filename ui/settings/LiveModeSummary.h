#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace zq
{
// What Live Mode locks and what it leaves free, said in one place: the
// question before entering it (from the toolbar or the Performance page) and
// the page's description show this same list, so neither can promise a lock
// the program does not hold.
class LiveModeSummary
{
public:
    // The translated list: a heading and one "  - " line per lock, then a
    // heading and one line per thing that stays available.
    static juce::String list();

    // Asks before entering Live Mode; onAnswer receives true for "Enter Live
    // Mode", false for "Cancel" or a dismissed question.
    static void askToEnter (std::function<void (bool)> onAnswer);
};
} // namespace zq
