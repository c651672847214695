// The plug-in manager's lists: what each shows, in which order, and the moves
// and small dialogs that change the catalogue records behind them.

#include "ui/settings/PluginManagerComponent.h"

#include "app/Alerts.h"
#include "scanning/PluginSearchMatch.h"

#include <algorithm>

namespace zq
{
const juce::String PluginManagerComponent::dragDescription { "zq.plugins" };

namespace
{
// Case-insensitive name order, always ascending; it breaks ties in every order and in the search
// results, so plug-ins with equal keys do not swap places when the direction changes.
bool nameBefore (const juce::PluginDescription& a, const juce::PluginDescription& b)
{
    return a.name.compareIgnoreCase (b.name) < 0;
}

// Says whether a comes before b in the chosen order.
struct OrderComparator
{
    PluginManagerComponent::Order order;
    bool ascending;
    const PluginScanManager& scanManager;

    // Descending name order flips the sign of the comparison rather than swapping a and b. Names
    // equal apart from case compare false both ways, so std::sort may leave them either way round.
    bool operator() (const juce::PluginDescription& a, const juce::PluginDescription& b) const
    {
        // byName, and any value not listed in the switch, falls through to the name comparison
        // below it.
        switch (order)
        {
            case PluginManagerComponent::byManufacturer: return byManufacturer (a, b);
            case PluginManagerComponent::byLatency: return byLatency (a, b);
            case PluginManagerComponent::byName: break;
        }
        const int c = a.name.compareIgnoreCase (b.name);
        return ascending ? c < 0 : c > 0;
    }

    // Plug-ins of one manufacturer stay in name order either way.
    bool byManufacturer (const juce::PluginDescription& a, const juce::PluginDescription& b) const
    {
        const int c = a.manufacturerName.compareIgnoreCase (b.manufacturerName);
        if (c != 0)
            return ascending ? c < 0 : c > 0;
        // Only the manufacturer follows the direction. Descending, manufacturer "B" comes before
        // "A", yet within "A" the plug-in "Alpha" still comes before "Beta".
        return nameBefore (a, b);
    }

    // Plug-ins without a measured latency go last in both directions.
    bool byLatency (const juce::PluginDescription& a, const juce::PluginDescription& b) const
    {
        const int la = scanManager.getLatencySamples (a);
        const int lb = scanManager.getLatencySamples (b);
        // A negative latency counts as not measured. Ascending, latencies 64, -1 and 0 sort as 0,
        // 64, then the unmeasured one. Descending they sort as 64, 0, then the unmeasured one,
        // because the measured-first check comes before the direction.
        const bool aMeasured = la >= 0, bMeasured = lb >= 0;
        if (aMeasured != bMeasured)
            return aMeasured;
        // Two unmeasured plug-ins, or two with the same latency, fall back to ascending name order
        // in either direction.
        if (! aMeasured || la == lb)
            return nameBefore (a, b);
        return ascending ? la < lb : la > lb;
    }
};

// Keeps each match beside its description, so the sort can rank by it without matching again.
struct PluginSearchEntry
{
    juce::PluginDescription description;
    PluginSearchMatch match;
};

juce::Array<juce::PluginDescription> searchOrdered (const juce::Array<juce::PluginDescription>& types,
                                                    const juce::String& query)
{
    std::vector<PluginSearchEntry> entries;
    for (const auto& type : types)
    {
        // Types that do not match are dropped, so a search can show fewer rows than the bucket
        // holds.
        const auto match = matchPluginSearchQuery (type, query);
        if (match.matched)
            entries.push_back ({ type, match });
    }

    // Lower tier first, then the earlier match position, then the name. Two matches in one tier at
    // positions 0 and 4 put the one at 0 first. The chosen order and direction play no part in
    // search results.
    std::sort (entries.begin(), entries.end(), [] (const PluginSearchEntry& a, const PluginSearchEntry& b) {
        if (a.match.tier != b.match.tier)
            return a.match.tier < b.match.tier;
        if (a.match.position != b.match.position)
            return a.match.position < b.match.position;
        return nameBefore (a.description, b.description);
    });

    juce::Array<juce::PluginDescription> ordered;
    for (const auto& entry : entries)
        ordered.add (entry.description);
    return ordered;
}
} // namespace

juce::Array<juce::PluginDescription>
    PluginManagerComponent::filterAndSortPlugins (const juce::Array<juce::PluginDescription>& types,
                                                  const juce::String& query, Order order, bool ascending,
                                                  const PluginScanManager& scanManager)
{
    // Any non-empty query ignores order and ascending. This function does not trim, so a query of
    // spaces alone would count as a search; refreshLists trims before calling it.
    if (query.isNotEmpty())
        return searchOrdered (types, query);

    // The sort works on a copy, so the caller's array keeps its order. Zero or one entry is
    // returned as it came.
    auto ordered = types;
    if (ordered.size() >= 2)
        std::sort (ordered.begin(), ordered.end(), OrderComparator { order, ascending, scanManager });
    return ordered;
}

void PluginManagerComponent::refreshLists()
{
    const auto query = searchBox.getText().trim();

    // One bucket per list kind, indexed like lists and headers.
    std::array<juce::Array<juce::PluginDescription>, 3> split;
    for (const auto& type : scanManager.getKnownPluginList().getTypes())
    {
        // Every catalogue type lands in the first bucket. A user-blacklisted type goes to the
        // blacklist even when it is not excluded. Only a type that is neither blacklisted nor
        // excluded reaches My list, so an excluded type that is not blacklisted shows in All
        // plugins alone.
        split[PluginBucketList::AllPlugins].add (type);
        if (scanManager.isUserBlacklisted (type))
            split[PluginBucketList::Blacklist].add (type);
        else if (! scanManager.isExcluded (type))
            split[PluginBucketList::MyList].add (type);
    }

    // The header texts follow the bucket index order. Each count is read back from the list after
    // it took the filtered set, so during a search it counts matches.
    static const char* const headerTexts[] = { "All plugins", "My list", "Blacklist" };
    for (size_t kind = 0; kind < lists.size(); ++kind)
    {
        lists[kind]->setPlugins (filterAndSortPlugins (split[kind], query, order, ascending, scanManager));
        headers[kind].setText (juce::translate (headerTexts[kind]) + " (" + juce::String (lists[kind]->getNumRows())
                                   + ")",
                               juce::dontSendNotification);
    }

    // The move buttons follow the read-only flag again on each rebuild.
    for (auto* button : { &addButton, &blacklistFromCatalogueButton, &blacklistFromMyListButton, &removeButton,
                          &restoreButton })
        button->setEnabled (! readOnly);
}

//==============================================================================
// Moves

void PluginManagerComponent::applyMove (const juce::PluginDescription& description, MoveTarget target)
{
    // Each target sets both flags, so the list a plug-in ends in does not depend on the list it
    // came from. ToMyList clears both flags, and ToCatalogue leaves it excluded only. ToBlacklist
    // marks it excluded and blacklisted, unless it is already blacklisted.
    switch (target)
    {
        case ToMyList:
            scanManager.setUserBlacklisted (description, false);
            scanManager.setExcluded (description, false);
            break;
        case ToCatalogue:
            scanManager.setUserBlacklisted (description, false);
            scanManager.setExcluded (description, true);
            break;
        case ToBlacklist:
            // Already banned: keep the reason the user gave (a drag or a
            // mixed selection can carry such rows onto the blacklist again).
            if (scanManager.isUserBlacklisted (description))
                break;
            scanManager.setExcluded (description, true);
            scanManager.setUserBlacklisted (description, true);
            break;
    }
}

void PluginManagerComponent::movePlugins (const juce::Array<juce::PluginDescription>& descriptions, MoveTarget target)
{
    // A read-only manager or an empty selection changes nothing and skips the rebuild as well.
    if (readOnly || descriptions.isEmpty())
        return;

    {
        // The batch lives only in this block, so it ends before refreshLists. The lists are then
        // rebuilt from the records after every move is applied.
        PluginScanManager::ScopedSaveBatch batch (scanManager);
        for (const auto& description : descriptions)
            applyMove (description, target);
    }
    refreshLists();
}

void PluginManagerComponent::moveSelected (PluginBucketList::Kind sourceKind, MoveTarget target)
{
    // An empty selection ends in the early return of movePlugins.
    movePlugins (list (sourceKind).getSelectedPlugins(), target);
}

//==============================================================================
// Dialogs

double PluginManagerComponent::parseTimeBypassSeconds (const juce::String& text)
{
    // A text with no number gives 0, so "abc" stores 0. "6.5" gives 6.5, "75" is clamped to 60 and
    // "-3" to 0.
    return juce::jlimit (0.0, maximumTimeBypassSeconds, text.trim().getDoubleValue());
}

void PluginManagerComponent::showTimeBypassDialog (const juce::PluginDescription& description)
{
    // Nothing opens while read-only.
    if (readOnly)
        return;

    const double seconds = scanManager.getTimeBypassSeconds (description);

    Alerts::TextRequest request;
    request.icon = juce::MessageBoxIconType::QuestionIcon;
    request.title = TRANS ("Time Bypass");
    request.message = TRANS ("Seconds the channel stays on the DRY signal after loading this plugin (it "
                             "processes/warms up meanwhile), then switches to the plugin. 0 = off.");
    // A set value shows with one decimal, so 6 appears as "6.0". A value of 0 or less leaves the
    // field empty, so the hint text is seen.
    request.fields.push_back ({ "sec", seconds > 0.0 ? juce::String (seconds, 1) : juce::String(), TRANS ("e.g. 6") });
    request.buttons = { TRANS ("Save"), TRANS ("Cancel") };

    // The answer can arrive after this component is gone. The safe pointer then reads null and the
    // answer is dropped.
    juce::Component::SafePointer<PluginManagerComponent> self (this);
    request.onResult = [self, description] (int result, const juce::StringArray& texts) {
        auto* alive = self.getComponent();
        // Only result 1 saves. Any other result, or Live Mode having begun since the dialog
        // opened, leaves the record as it is.
        if (alive == nullptr || result != 1 || alive->refuseAnswerWhileReadOnly())
            return;
        // The typed text goes through the same clamp, so an emptied field stores 0, which is off.
        alive->scanManager.setTimeBypassSeconds (description, parseTimeBypassSeconds (texts[0]));
        alive->refreshLists();
    };
    Alerts::askForText (std::move (request));
}

void PluginManagerComponent::showBlacklistReasonDialog (const juce::PluginDescription& description)
{
    // Only a plug-in already on the blacklist gets a reason.
    if (readOnly || ! scanManager.isUserBlacklisted (description))
        return;

    Alerts::TextRequest request;
    request.icon = juce::MessageBoxIconType::QuestionIcon;
    request.title = TRANS ("Reason for blacklist");
    request.message = TRANS ("Why is this plugin in the blacklist?");
    request.fields.push_back ({ "reason", scanManager.getUserBlacklistReason (description),
                                TRANS ("Examples: requires licence, high latency, VSTi not used") });
    request.buttons = { TRANS ("Save"), TRANS ("Cancel") };

    juce::Component::SafePointer<PluginManagerComponent> self (this);
    request.onResult = [self, description] (int result, const juce::StringArray& texts) {
        auto* alive = self.getComponent();
        if (alive == nullptr || result != 1 || alive->refuseAnswerWhileReadOnly())
            return;
        // Keeps the plug-in blacklisted and stores the text as given, an empty text included.
        alive->scanManager.setUserBlacklistedWithReason (description, true, texts[0]);
        alive->refreshLists();
    };
    Alerts::askForText (std::move (request));
}
} // namespace zq
