/*
 * Shows one plug-in list, chosen by kind (all plug-ins, My list or Blacklist), with multiple
 * selection. It turns right-click menus, double-clicks and drags into moves on the owning
 * PluginManagerComponent. The list keeps only the descriptions given to setPlugins; colours,
 * latency, time bypass and blacklist reasons are read from the owner's scan manager on each paint.
 * A drag stores its plug-ins and source kind on the owner, and the list it lands on reads them
 * back to pick the target.
 */
#include "ui/settings/PluginBucketList.h"

#include "services/PopupMenus.h"
#include "scanning/PluginScanManager.h"
#include "ui/settings/PluginManagerComponent.h"

namespace zq
{
namespace
{
constexpr juce::uint32 selectedRowColour = 0x8c3a8ca8;
constexpr juce::uint32 oddRowColour = 0xff262633;
constexpr juce::uint32 evenRowColour = 0xff20202c;
constexpr juce::uint32 blacklistedColour = 0xffd9737d;
constexpr juce::uint32 greyText = 0xff808080;
constexpr juce::uint32 inMyListColour = 0xff8fd49b;
constexpr juce::uint32 timeBypassColour = 0xffd9a441;
constexpr juce::uint32 dropHighlightColour = 0xff3a8ca8;

// Latencies are shown at 48 kHz whatever the device runs at, so a figure
// reads the same on every machine.
juce::String latencyMs (int samples)
{
    // Example: 480 samples gives 480 / 48 = "10.0 ms", with one decimal place.
    return juce::String ((double) samples / 48.0, 1) + " ms";
}
} // namespace

PluginBucketList::PluginBucketList (PluginManagerComponent& ownerComponent, Kind listKind)
    : owner (ownerComponent), kind (listKind), listBox ({}, this)
{
    listBox.setMultipleSelectionEnabled (true);
    listBox.setRowHeight (rowHeight);
    listBox.setColour (juce::ListBox::backgroundColourId, juce::Colour (0xff181826));
    listBox.setColour (juce::ListBox::outlineColourId, juce::Colour (0xff32323f));
    listBox.setOutlineThickness (1);
    addAndMakeVisible (listBox);
}

PluginBucketList::~PluginBucketList()
{
    listBox.setModel (nullptr);
}

void PluginBucketList::setPlugins (juce::Array<juce::PluginDescription> plugins)
{
    // The selection is cleared because the old row numbers would now point at other plug-ins.
    items = std::move (plugins);
    listBox.deselectAllRows();
    listBox.updateContent();
    listBox.repaint();
}

juce::Array<juce::PluginDescription> PluginBucketList::rowsAt (const juce::SparseSet<int>& rows) const
{
    juce::Array<juce::PluginDescription> chosen;
    // Selected rows outside items are skipped, so a selection older than the last setPlugins can't
    // read past the end.
    for (int i = 0; i < rows.size(); ++i)
        if (juce::isPositiveAndBelow (rows[i], items.size()))
            chosen.add (items.getReference (rows[i]));
    return chosen;
}

juce::Array<juce::PluginDescription> PluginBucketList::getSelectedPlugins() const
{
    return rowsAt (listBox.getSelectedRows());
}

void PluginBucketList::resized()
{
    listBox.setBounds (getLocalBounds());
}

void PluginBucketList::paintOverChildren (juce::Graphics& g)
{
    // The drop frame is drawn over the list box, because the list box would cover anything drawn
    // in paint.
    if (dragHover)
    {
        g.setColour (juce::Colour (dropHighlightColour));
        g.drawRect (getLocalBounds(), 3);
    }
}

//==============================================================================
// Rows

int PluginBucketList::getNumRows()
{
    return items.size();
}

juce::Colour PluginBucketList::nameColour (const juce::PluginDescription& description) const
{
    const auto& scans = owner.getScanManager();
    // Only the all-plug-ins list colours rows by state; blacklisting is checked before exclusion,
    // so a plug-in that is both shows as blacklisted.
    switch (kind)
    {
        case MyList: return juce::Colours::white;
        case Blacklist: return juce::Colour (blacklistedColour);
        case AllPlugins: break;
    }
    if (scans.isUserBlacklisted (description))
        return juce::Colour (blacklistedColour);
    if (scans.isExcluded (description))
        return juce::Colour (greyText);
    return juce::Colour (inMyListColour);
}

void PluginBucketList::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    if (! juce::isPositiveAndBelow (row, items.size()))
        return;

    const auto& description = items.getReference (row);
    // Row 0 takes the even colour and row 1 the odd colour; a selected row takes the selection
    // colour instead of either.
    g.fillAll (juce::Colour (selected ? selectedRowColour : (row % 2 == 1 ? oddRowColour : evenRowColour)));

    // The name takes the top 56% of the row; for example, a 40-pixel row gives a 22-pixel name
    // band and an 18-pixel second line.
    const int nameHeight = height * 56 / 100;
    g.setColour (nameColour (description));
    g.setFont (juce::Font (14.0f, juce::Font::plain));
    g.drawText (description.name, 8, 0, width - 16, nameHeight, juce::Justification::bottomLeft, true);

    paintSecondLine (g, description, width, height, nameHeight);
}

void PluginBucketList::paintSecondLine (juce::Graphics& g, const juce::PluginDescription& description, int width,
                                        int height, int nameHeight)
{
    const auto& scans = owner.getScanManager();
    g.setColour (juce::Colour (greyText));
    g.setFont (juce::Font (11.5f, juce::Font::plain));

    // In the Blacklist, a stored reason replaces the manufacturer and latency line; with an empty
    // reason the usual line is drawn.
    if (kind == Blacklist)
    {
        const auto reason = scans.getUserBlacklistReason (description);
        if (reason.isNotEmpty())
        {
            g.drawText (reason, 8, nameHeight, width - 16, height - nameHeight, juce::Justification::topLeft, true);
            return;
        }
    }

    auto text = description.manufacturerName;
    const int latency = scans.getLatencySamples (description);
    // A negative value means no latency is known, so nothing is added; otherwise the line reads
    // the manufacturer, a spaced dash, then for example "10.0 ms".
    if (latency >= 0)
    {
        if (text.isNotEmpty())
            text << "  -  ";
        text << latencyMs (latency);
    }
    // The text stops 88 pixels short of the right edge to leave room for the badge, but keeps at
    // least 10 pixels.
    g.drawText (text, 8, nameHeight, juce::jmax (width - 88, 10), height - nameHeight, juce::Justification::topLeft,
                true);

    const double timeBypass = scans.getTimeBypassSeconds (description);
    // A value of zero or less shows no badge; 2.5 seconds shows "TB 2.5s" right-aligned in the
    // last 80 pixels.
    if (timeBypass > 0.0)
    {
        g.setColour (juce::Colour (timeBypassColour));
        g.setFont (juce::Font (11.5f, juce::Font::bold));
        g.drawText ("TB " + juce::String (timeBypass, 1) + "s", width - 80, nameHeight, 72, height - nameHeight,
                    juce::Justification::topRight, true);
    }
}

//==============================================================================
// Menu and double-click

juce::PopupMenu PluginBucketList::buildRowMenu (const juce::PluginDescription& description) const
{
    const auto& scans = owner.getScanManager();
    const bool blacklisted = scans.isUserBlacklisted (description);
    // A plug-in is in My list when it is neither blacklisted nor excluded; read-only mode disables
    // every item but keeps its tick.
    const bool inMyList = ! blacklisted && ! scans.isExcluded (description);
    const bool locked = owner.isReadOnly();

    juce::PopupMenu menu;
    menu.addItem (addToMyListItem, TRANS ("Add to My list"), ! locked && ! inMyList, inMyList);
    menu.addItem (sendToBlacklistItem, TRANS ("Send to Blacklist"), ! locked && ! blacklisted, blacklisted);
    menu.addItem (removeFromMyListItem, TRANS ("Remove from My list"), ! locked && inMyList, false);
    if (blacklisted)
        menu.addItem (restoreItem, TRANS ("Restore to catalogue"), ! locked, false);
    menu.addSeparator();

    auto timeBypassText = TRANS ("Set Time Bypass...");
    const double seconds = scans.getTimeBypassSeconds (description);
    // A set time bypass is added to the item text, for example "(2.5 s)".
    if (seconds > 0.0)
        timeBypassText << " (" << juce::String (seconds, 1) << " s)";
    menu.addItem (timeBypassItem, timeBypassText, ! locked, false);
    if (blacklisted)
        menu.addItem (editReasonItem, TRANS ("Edit blacklist reason..."), ! locked, false);
    return menu;
}

void PluginBucketList::rowMenuChosen (juce::Component::SafePointer<PluginManagerComponent> owner,
                                      const juce::PluginDescription& description, int result)
{
    // The menu answers later, so the owner may be gone by then; a dismissed menu gives 0, which
    // the default case ignores.
    auto* alive = owner.getComponent();
    if (alive == nullptr)
        return;

    switch (result)
    {
        case addToMyListItem: alive->movePlugins ({ description }, PluginManagerComponent::ToMyList); break;
        case sendToBlacklistItem: alive->movePlugins ({ description }, PluginManagerComponent::ToBlacklist); break;
        case removeFromMyListItem:
        // Removing from My list and restoring from the Blacklist both move the plug-in back to the
        // catalogue.
        case restoreItem: alive->movePlugins ({ description }, PluginManagerComponent::ToCatalogue); break;
        case timeBypassItem: alive->showTimeBypassDialog (description); break;
        case editReasonItem: alive->showBlacklistReasonDialog (description); break;
        default: break;
    }
}

void PluginBucketList::listBoxItemClicked (int row, const juce::MouseEvent& event)
{
    // Only popup-menu clicks on a real row open a menu; plain clicks are left to the list box's
    // selection.
    if (! event.mods.isPopupMenu() || ! juce::isPositiveAndBelow (row, items.size()))
        return;

    // The description is copied into the callback, so the choice applies to the plug-in the menu
    // was opened for, even if items change meanwhile.
    const auto description = items.getReference (row);
    juce::Component::SafePointer<PluginManagerComponent> safeOwner (&owner);
    PopupMenus::showAsync (buildRowMenu (description), juce::PopupMenu::Options().withMousePosition(),
                           [safeOwner, description] (int result) { rowMenuChosen (safeOwner, description, result); });
}

void PluginBucketList::listBoxItemDoubleClicked (int row, const juce::MouseEvent&)
{
    if (! juce::isPositiveAndBelow (row, items.size()))
        return;

    const auto description = items.getReference (row);
    switch (kind)
    {
        case AllPlugins: owner.movePlugins ({ description }, PluginManagerComponent::ToMyList); break;
        case MyList: owner.showTimeBypassDialog (description); break;
        case Blacklist: owner.showBlacklistReasonDialog (description); break;
    }
}

//==============================================================================
// Drag and drop

juce::var PluginBucketList::getDragSourceDescription (const juce::SparseSet<int>& selectedRows)
{
    // A read-only owner or an empty selection returns an empty var, which starts no drag.
    if (owner.isReadOnly())
        return {};

    auto dragged = rowsAt (selectedRows);
    if (dragged.isEmpty())
        return {};

    // The var only carries the marker string, so the dragged plug-ins and their source list are
    // kept on the owner.
    owner.dragPayload = std::move (dragged);
    owner.dragSourceKind = kind;
    return PluginManagerComponent::dragDescription;
}

bool PluginBucketList::isInterestedInDragSource (const SourceDetails& details)
{
    // Only drags that carry the owner's marker are accepted.
    return ! owner.isReadOnly() && details.description.toString() == PluginManagerComponent::dragDescription;
}

bool PluginBucketList::isDropFromAnotherList() const
{
    // The owner recorded the source kind at drag start; a drop onto the same list counts as not
    // being from another list.
    return owner.dragSourceKind != kind;
}

void PluginBucketList::itemDragEnter (const SourceDetails&)
{
    if (! isDropFromAnotherList())
        return;
    dragHover = true;
    repaint();
}

void PluginBucketList::itemDragExit (const SourceDetails&)
{
    // Exit always clears the frame, even when enter didn't set it.
    dragHover = false;
    repaint();
}

void PluginBucketList::itemDropped (const SourceDetails& details)
{
    dragHover = false;
    repaint();

    // The checks are repeated at drop time, and a drop onto the list the drag came from does
    // nothing.
    if (owner.isReadOnly() || details.description.toString() != PluginManagerComponent::dragDescription
        || ! isDropFromAnotherList())
        return;

    // The target follows this list's kind, so a drop onto the all-plug-ins list moves the plug-ins
    // back to the catalogue.
    const auto target = kind == MyList      ? PluginManagerComponent::ToMyList
                        : kind == Blacklist ? PluginManagerComponent::ToBlacklist
                                            : PluginManagerComponent::ToCatalogue;
    owner.movePlugins (owner.dragPayload, target);
}
} // namespace zq
