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
    // Mode", false for "Cancel" or a dismissed question. loadsUnderWay: the
    // plug-in loads not finished yet, which the question names, as those
    // that land on stage with latency wait for Config Mode.
    static void askToEnter (int loadsUnderWay, std::function<void (bool)> onAnswer);
};
} // namespace zq
