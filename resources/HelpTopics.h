#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace zq
{
// One topic of the help window: its numbered title and its text (plain text,
// line breaks between paragraphs, lists with " - ", arrows as "->").
struct HelpTopic
{
    juce::String title;
    juce::String body;
};

// The twelve help topics, in order, in each language of the interface. Both
// sets state the same facts.
std::vector<HelpTopic> englishHelpTopics();
std::vector<HelpTopic> spanishHelpTopics();
} // namespace zq
