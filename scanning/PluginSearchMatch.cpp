/*
 * Scores one plug-in against a typed query and ranks a list by that score. matchPluginSearchQuery
 * tries five tiers from best to worst and returns at the first that holds, so matchAllWords runs
 * only when the whole query occurs nowhere as one piece. rankPluginSearch keeps the matches and
 * sorts them; nothing is shared between calls.
 */
#include "scanning/PluginSearchMatch.h"

#include <algorithm>

namespace zq
{
namespace
{
PluginSearchMatch hit (int tier, int position)
{
    return { true, tier, position };
}

// Every word of a query of two or more words occurs in the name and
// manufacturer joined; the position is the earliest word found in the name.
PluginSearchMatch matchAllWords (const juce::String& name, const juce::String& manufacturer, const juce::String& query)
{
    juce::StringArray words;
    words.addTokens (query, " ", "");
    words.removeEmptyStrings();
    // A single word has already failed the whole-query tiers above, so splitting it cannot match
    // either.
    if (words.size() < 2)
        return {};

    const auto joined = name + " " + manufacturer;
    // Stays notInName when every word is found only in the manufacturer. Example: "comp acme"
    // against name "Big Comp" and manufacturer "Acme" gives position 4 from "comp".
    int position = PluginSearchMatch::notInName;
    for (const auto& word : words)
    {
        if (! joined.containsIgnoreCase (word))
            return {};
        const auto index = name.indexOfIgnoreCase (word);
        if (index >= 0)
            position = juce::jmin (position, index);
    }
    return hit (4, position);
}
} // namespace

PluginSearchMatch matchPluginSearchQuery (const juce::PluginDescription& description, const juce::String& query)
{
    const auto q = query.trim();
    const auto& name = description.name;
    const auto& manufacturer = description.manufacturerName;

    // An empty query matches every plug-in equally, so the list ends up in plain name order.
    if (q.isEmpty() || name.startsWithIgnoreCase (q))
        return hit (0, 0);
    if (manufacturer.startsWithIgnoreCase (q))
        return hit (1, PluginSearchMatch::notInName);
    if (const auto index = name.indexOfIgnoreCase (q); index >= 0)
        return hit (2, index);
    if (manufacturer.containsIgnoreCase (q))
        return hit (3, PluginSearchMatch::notInName);
    return matchAllWords (name, manufacturer, q);
}

std::vector<PluginSearchEntry> rankPluginSearch (const juce::Array<juce::PluginDescription>& types,
                                                 const juce::String& query)
{
    std::vector<PluginSearchEntry> entries;
    for (const auto& description : types)
        if (const auto match = matchPluginSearchQuery (description, query); match.matched)
            entries.push_back ({ description, match });

    // std::sort is not stable, so entries equal in tier, position and name may come in any order.
    std::sort (entries.begin(), entries.end(), [] (const PluginSearchEntry& a, const PluginSearchEntry& b) {
        if (a.match.tier != b.match.tier)
            return a.match.tier < b.match.tier;
        if (a.match.position != b.match.position)
            return a.match.position < b.match.position;
        return a.description.name.compareIgnoreCase (b.description.name) < 0;
    });
    return entries;
}
} // namespace zq
