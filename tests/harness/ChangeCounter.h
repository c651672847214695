#pragma once

#include <juce_events/juce_events.h>

namespace zq::test
{
// Counts the change messages of the broadcasters it listens to.
struct ChangeCounter : juce::ChangeListener
{
    int count = 0;
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
};
} // namespace zq::test
