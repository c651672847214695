#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <limits>
#include <vector>

namespace zq
{
// How well one plug-in matches a typed search. Callers keep the matches and
// order them by tier, then position, then name.
struct PluginSearchMatch
{
    static constexpr int notMatched = std::numeric_limits<int>::max();
    static constexpr int notInName = 1000000;

    bool matched = false;
    int tier = notMatched;     // 0 best .. 4
    int position = notMatched; // index of the hit in the name, notInName when the tier ignores the name
};

// Ignores case and blanks around the query; looks only at the name and the
// manufacturer. Pure, any thread.
//   0  empty query, or the name starts with it
//   1  the manufacturer starts with it
//   2  the name contains it
//   3  the manufacturer contains it
//   4  two or more words, each somewhere in "name manufacturer"
PluginSearchMatch matchPluginSearchQuery (const juce::PluginDescription& description, const juce::String& query);

// A plug-in that matched a search, with how well.
struct PluginSearchEntry
{
    juce::PluginDescription description;
    PluginSearchMatch match;
};

// The plug-ins of types that match query, best first: by tier, then by
// position, then by name ignoring case. Plug-ins equal in all three come in
// no particular order. Every search list of the program orders this way.
std::vector<PluginSearchEntry> rankPluginSearch (const juce::Array<juce::PluginDescription>& types,
                                                 const juce::String& query);
} // namespace zq
