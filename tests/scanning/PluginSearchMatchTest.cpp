/*
 * Checks the ranking of matchPluginSearchQuery against a description's name and maker with a table
 * of cases. Each row gives whether the query matched, its tier and its position. The tier comes
 * from the first rule that holds: name prefix, maker prefix, name contains, maker contains, or
 * every word found somewhere.
 */
#include "scanning/PluginSearchMatch.h"

#include <gtest/gtest.h>

namespace zq
{
namespace
{
// Only name and maker are set, the two fields the cases vary.
juce::PluginDescription plugin (const char* name, const char* maker)
{
    juce::PluginDescription d;
    d.name = name;
    d.manufacturerName = maker;
    return d;
}

TEST (PluginSearchMatch, RanksByTheFirstRuleThatApplies)
{
    constexpr int notInName = PluginSearchMatch::notInName;
    constexpr int none = PluginSearchMatch::notMatched;
    // Position is where a query word is found in the name, for example "comp" at 5 in "MultiComp",
    // or notInName.
    const struct
    {
        const char* query;
        const char* name;
        const char* maker;
        bool matched;
        int tier;
        int position;
    } cases[] = {
        { "", "Compressor", "Acme", true, 0, 0 },
        { "   ", "Compressor", "Acme", true, 0, 0 },
        { "comp", "Compressor", "Acme", true, 0, 0 },
        { "comp", "MultiComp", "Acme", true, 2, 5 },
        { "comp", "Limiter", "Compton Works", true, 1, notInName },
        { "works", "Limiter", "Compton Works", true, 3, notInName },
        { "acme comp", "MultiComp", "Acme", true, 4, 5 },
        { "works compton", "Limiter", "Compton Works", true, 4, notInName },
        { "ter com", "Limiter", "Compton Works", true, 4, 4 },  // words may span name and maker
        { "acme  verb", "MultiComp", "Acme", false, none, none },
        { "  COMP\t", "MultiComp", "Acme", true, 2, 5 },         // trimmed, case ignored
        { "  verb  ", "MultiComp", "Acme", false, none, none },  // one word never reaches tier 4
    };

    for (const auto& c : cases)
    {
        // The trace names the failing row, since all rows share one loop.
        SCOPED_TRACE (std::string ("'") + c.query + "' against " + c.name + " by " + c.maker);
        const auto match = matchPluginSearchQuery (plugin (c.name, c.maker), c.query);
        EXPECT_EQ (match.matched, c.matched);
        EXPECT_EQ (match.tier, c.tier);
        EXPECT_EQ (match.position, c.position);
    }
}
} // namespace
} // namespace zq
