/*
 * Keeps a row of channel columns in step with the engine's rack channels, in a display order of
 * its own held as weak references, and pages them eight to a block with the add/remove panel after
 * the last block. rebuild() first syncs that order with the engine's channel list, then either
 * refreshes names or rebuilds the column list, keeping the columns whose channel stays. Columns
 * taken off screen are detached at once and deleted later from the message loop. Between the
 * engine's "replaced" and "rebuilt" announcements, replacingChannels holds every rebuild off.
 * Removals and drops act later, through an asynchronous answer or call, and check again through
 * weak references that the channel and this object still exist.
 */
#include "ui/rack/RackColumns.h"

#include "services/Alerts.h"
#include "engine/AudioEngine.h"
#include "engine/RackChannel.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/rack/SlotComponent.h"

#include <algorithm>

namespace zq
{
RackColumns::RackColumns (AudioEngine& audioEngine, PluginWindowList& windows)
    : engine (audioEngine), windowList (windows)
{
    addMonoButton.setButtonText (TRANS ("+ Mono"));
    addMonoButton.setTooltip (TRANS ("Add a mono rack channel"));
    // The three buttons live in addChannelPanel, not directly in this component, so resized() can
    // hide or place them together as one panel.
    addMonoButton.onClick = [this] { addMonoChannel(); };
    addStereoButton.setButtonText (TRANS ("+ Stereo"));
    addStereoButton.setTooltip (TRANS ("Add a stereo rack channel"));
    addStereoButton.onClick = [this] { addStereoChannel(); };
    removeLastButton.setButtonText (TRANS ("-"));
    removeLastButton.onClick = [this] { confirmRemoveLastChannel(); };
    for (auto* button : { &addMonoButton, &addStereoButton, &removeLastButton })
        addChannelPanel.addAndMakeVisible (*button);
    addAndMakeVisible (addChannelPanel);

    // The block bar reports a chosen page and columns dragged onto a page; both are handled here,
    // against this object's own display order.
    blockBar.onBlockChosen = [this] (int block) { setCurrentBlock (block); };
    blockBar.onColumnDroppedOnBlock = [this] (RackChannelComponent& source, int block)
    { handleBlockDrop (source, block); };

    // Listening to performance mode lets the remove button's tooltip follow the switch between
    // Live and Config Mode.
    engine.performanceMode.addChangeListener (this);
    updateAddChannelPanel();

    // These callbacks capture this, so the destructor clears them before the object goes.
    engine.rackEngine.onChannelListReplaced = [this] { onChannelListReplaced(); };
    engine.rackEngine.onChannelListRebuilt = [this] { onChannelListRebuilt(); };
}

RackColumns::~RackColumns()
{
    engine.rackEngine.onChannelListReplaced = {};
    engine.rackEngine.onChannelListRebuilt = {};
    engine.performanceMode.removeChangeListener (this);
}

void RackColumns::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &engine.performanceMode)
        updateAddChannelPanel();
}

void RackColumns::updateAddChannelPanel()
{
    // The tooltip only describes the Live Mode limit; the limit itself is checked in
    // isRemovalLockedInLiveMode.
    removeLastButton.setTooltip (engine.performanceMode.isLive()
                                     ? TRANS ("Remove the last channel (only if it has no latency plugins)")
                                     : TRANS ("Remove the last channel"));
}

//==============================================================================
// Display order and columns.

RackChannelComponent* RackColumns::getColumn (int displayIndex) const
{
    // Any index outside 0..count-1 gives null rather than failing.
    if (displayIndex < 0 || displayIndex >= (int) columns.size())
        return nullptr;
    return columns[(size_t) displayIndex].get();
}

std::vector<RackChannel*> RackColumns::getDisplayOrder() const
{
    std::vector<RackChannel*> order;
    for (const auto& ref : displayOrder)
        order.push_back (ref.get());
    return order;
}

void RackColumns::syncChannelOrder()
{
    // Weak references: a channel destroyed since is dropped here, and a new
    // channel built where an old one lived is never taken for it.
    const auto& channels = engine.rackEngine.channels;
    // First drops every reference whose channel is gone (null) or no longer in the engine's list.
    displayOrder.erase (std::remove_if (displayOrder.begin(), displayOrder.end(),
                                        [&channels] (const ChannelRef& ref)
                                        {
                                            return std::none_of (channels.begin(), channels.end(),
                                                                 [&ref] (const auto& c)
                                                                 { return ref.get() != nullptr && c.get() == ref.get(); });
                                        }),
                        displayOrder.end());

    // Then appends, in engine order, each channel not yet listed; e.g. order B A with engine
    // channels A B C becomes B A C.
    for (const auto& channel : channels)
    {
        const bool listed = std::any_of (displayOrder.begin(), displayOrder.end(),
                                         [&channel] (const ChannelRef& ref) { return ref.get() == channel.get(); });
        if (! listed)
            displayOrder.emplace_back (channel.get());
    }
}

bool RackColumns::showsEveryChannel() const
{
    const auto& channels = engine.rackEngine.channels;
    // While a replacement is under way there is nothing to show, so the answer is true; otherwise
    // a count mismatch alone already answers false.
    if (replacingChannels || columns.size() != channels.size())
        return replacingChannels;
    return std::all_of (channels.begin(), channels.end(), [this] (const auto& channel)
    {
        return std::any_of (columns.begin(), columns.end(),
                            [&channel] (const auto& column) { return column->getChannel() == channel.get(); });
    });
}

bool RackColumns::columnsMatchDisplayOrder() const
{
    // A column whose channel has gone reads null and forces new columns.
    if (columns.size() != displayOrder.size())
        return false;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i]->getChannel() == nullptr || columns[i]->getChannel() != displayOrder[i].get())
            return false;
    return true;
}

int RackColumns::rebuild()
{
    // Between the announcements of a replaced rack there is nothing to show.
    if (! replacingChannels)
    {
        syncChannelOrder();
        // Equal order and channels only need names refreshed, so columns with an open menu or
        // editor stay as they are.
        if (columnsMatchDisplayOrder())
            refreshNames();
        else
            createColumns();
    }

    // The count may have shrunk: e.g. on block 2 with 9 columns left, the last block is 1 and the
    // page moves there.
    currentBlock = juce::jmin (currentBlock, getLastBlock());
    updateBlockBar();
    resized();
    fitToView();
    return getNumColumns();
}

void RackColumns::createColumns()
{
    // Columns whose channel stays are kept (an open editor or menu of theirs
    // stays put); only new channels get new columns.
    std::vector<std::unique_ptr<RackChannelComponent>> next;
    for (const auto& ref : displayOrder)
    {
        auto* channel = ref.get();
        auto kept = std::find_if (columns.begin(), columns.end(),
                                  [channel] (const auto& c) { return c != nullptr && c->getChannel() == channel; });
        if (kept != columns.end())
        {
            // Moving the kept column into next means retireColumns() below only retires the
            // columns whose channel has left the order.
            next.push_back (std::move (*kept));
            continue;
        }

        // A channel with no name gets its automatic name before its column reads it.
        if (channel->name.isEmpty())
            channel->setName (RackChannelComponent::automaticName (*channel));

        auto column = std::make_unique<RackChannelComponent> (*channel, &engine.scanManager, windowList,
                                                              engine.deviceManager);
        // The callbacks capture this raw pointer because the unique_ptr is moved into next; they
        // live no longer than the column itself.
        auto* target = column.get();
        target->nameLabel.setText (channel->getDisplayName(), juce::dontSendNotification);
        target->onDeleteRequested = [this, target] { confirmRemoveChannel (*target); };
        target->onReorderDrop = [this, target] (RackChannelComponent& source, bool after)
        { handleColumnReorderDrop (*target, source, after); };
        target->onCopyInsertsDrop = [this, target] (RackChannelComponent& source)
        { handleChainCopyDrop (*target, source); };
        // Added hidden: resized() decides which columns the current block shows.
        addChildComponent (*target);
        next.push_back (std::move (column));
    }

    retireColumns();
    columns = std::move (next);
    refreshNames();
}

void RackColumns::refreshNames()
{
    for (auto& column : columns)
        column->showChannelName();
}

void RackColumns::retireColumns()
{
    for (auto& column : columns)
    {
        if (column == nullptr)
            continue;
        // Detached at once, but the component object is only deleted later, so a column whose own
        // callback started this is not freed under it.
        column->detach();
        removeChildComponent (column.get());
        retired.push_back (std::move (column));
    }
    columns.clear();

    // The deferred clear runs once the current callback has returned; the SafePointer skips it if
    // this component has been deleted by then.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<RackColumns> (this)]
                                     {
                                         if (safeThis != nullptr)
                                             safeThis->retired.clear();
                                     });
}

void RackColumns::onChannelListReplaced()
{
    // The channels are about to be destroyed: nothing may hold them past
    // this point, neither the columns, nor the order, nor an editor window.
    replacingChannels = true;
    retireColumns();
    displayOrder.clear();
    // The window list is told to close all windows too, along with the columns and the order,
    // before the channels are destroyed.
    windowList.closeAll();
}

void RackColumns::onChannelListRebuilt()
{
    // Cleared before the rebuild request, or rebuild() would still skip syncing and columns.
    replacingChannels = false;
    requestRebuild();
}

void RackColumns::requestRebuild()
{
    // When the owner has set onRebuildNeeded it runs the rebuild itself and lays itself out around
    // the new count.
    if (onRebuildNeeded)
        onRebuildNeeded();
    else
        rebuild();
}

//==============================================================================
// Paging and layout.

int RackColumns::getLastBlock() const noexcept
{
    const int count = getNumColumns();
    // Ceiling division less one, with at least block 0: 0 or 8 columns give 0, 9 columns give
    // (9+7)/8-1 = 1.
    return (count > 0 ? (count + columnsPerBlock - 1) / columnsPerBlock : 1) - 1;
}

void RackColumns::setCurrentBlock (int block)
{
    // Negative blocks clamp to 0 and large ones to the last block, so the bar can pass any number.
    const int target = block < 0 ? 0 : juce::jmin (block, getLastBlock());
    if (target == currentBlock)
        return;
    currentBlock = target;
    resized();
    fitToView();
    updateBlockBar();
    repaint();
}

void RackColumns::updateBlockBar()
{
    blockBar.update (currentBlock, getNumColumns());
}

void RackColumns::resized()
{
    // The column height is the component height less the 8 pixels of margin, never negative.
    const int height = juce::jmax (getHeight() - heightForColumnHeight (0), 0);
    const int first = columnsPerBlock * currentBlock;
    const int end = juce::jmin (first + columnsPerBlock, getNumColumns());

    for (int i = 0; i < getNumColumns(); ++i)
    {
        auto& column = *columns[(size_t) i];
        const bool shown = i >= first && i < end;
        if (shown)
            column.setBounds (8 + columnPitch * (i - first), 4, RackChannelComponent::defaultWidth, height);
        column.setVisible (shown);
    }

    // The panel shows only on the last block, right after its columns: with 3 shown it starts at 8
    // + 468 = 476.
    const bool panelShown = currentBlock == getLastBlock();
    addChannelPanel.setVisible (panelShown);
    if (panelShown)
        addChannelPanel.setBounds (8 + columnPitch * juce::jmax (end - first, 0), 4, addPanelWidth, height);

    auto inner = addChannelPanel.getLocalBounds().reduced (6);
    for (auto* button : { &addMonoButton, &addStereoButton, &removeLastButton })
    {
        // Each button takes up to 32 pixels plus a 4-pixel gap, both capped by what is left, so a
        // short panel squeezes the lower buttons to zero height instead of past its edge.
        button->setBounds (inner.removeFromTop (juce::jmin (32, inner.getHeight())));
        inner.removeFromTop (juce::jmin (4, inner.getHeight()));
    }
}

int RackColumns::neededWidth() const
{
    const int first = columnsPerBlock * currentBlock;
    // Columns shown on the current block, 0 to 8: e.g. 11 columns on block 1 give 3, so 8 + 468 +
    // 110 = 586; on block 0, 8 columns and no panel give 1256.
    const int shown = juce::jlimit (0, columnsPerBlock, getNumColumns() - first);
    return 8 + columnPitch * shown + (currentBlock == getLastBlock() ? addPanelWidth : 0);
}

juce::Point<int> RackColumns::sizeInView (juce::Point<int> viewSize, int scrollBarThickness) const
{
    const int width = neededWidth();
    // Without columns the add panel alone shows: nothing to scroll to.
    const int height = getNumColumns() > 0 ? wholeHeight() : 0;
    // A scroll bar in one direction eats room in the other, so each test is made again with that
    // room taken away: a 995-wide rack in a 1000-wide view whose content overflows downwards also
    // needs a horizontal bar once the vertical one takes 10.
    bool across = width > viewSize.x;
    bool down = height > viewSize.y;
    across = across || (down && width > viewSize.x - scrollBarThickness);
    down = down || (across && height > viewSize.y - scrollBarThickness);
    // Never smaller than the view less any scroll bar, so the columns fill the visible area.
    return { juce::jmax (width, viewSize.x - (down ? scrollBarThickness : 0)),
             juce::jmax (height, viewSize.y - (across ? scrollBarThickness : 0)) };
}

void RackColumns::fitToView()
{
    // Without an enclosing viewport the size is left as it is.
    if (auto* view = findParentComponentOfClass<juce::Viewport>())
    {
        const auto size = sizeInView ({ view->getWidth(), view->getHeight() }, view->getScrollBarThickness());
        setSize (size.x, size.y);
    }
}

//==============================================================================
// Adding and removing channels.

void RackColumns::addChannel (int width)
{
    // A non-negative result from addChannel counts as a channel added; the notice comes only in
    // Live Mode with at least one snapshot.
    if (engine.rackEngine.addChannel (width) >= 0 && engine.performanceMode.isLive()
        && engine.snapshotManager.getNumSnapshots() > 0)
        tellSnapshotsMeetAnAddedChannel();
    requestRebuild();
    // Pages to the block of the engine's last channel: with 9 channels that is (9-1)/8 = 1.
    if (! engine.rackEngine.channels.empty())
        setCurrentBlock (((int) engine.rackEngine.channels.size() - 1) / columnsPerBlock);
}

// The snapshots were taken without the channel: what a recall on stage does
// with it is said when it comes, not when Space first meets it.
void RackColumns::tellSnapshotsMeetAnAddedChannel()
{
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Channel added in Live Mode"),
                        TRANS ("Snapshots are recalled on the rack's first channels, as they were taken; the channels "
                               "added in Live Mode play on as they are. A snapshot whose channels are not the rack's "
                               "first ones (more of them, or other mono and stereo) still needs Config Mode."));
}

int RackColumns::countLoadedSlots (const RackChannel& channel)
{
    if (channel.graph == nullptr)
        return 0;
    // A slot counts as loaded when its node id's uid is non-zero.
    return (int) std::count_if (channel.graph->slotNodeIds.begin(), channel.graph->slotNodeIds.end(),
                                [] (auto id) { return id.uid != 0; });
}

juce::String RackColumns::loadedPluginsSentence (int loaded)
{
    if (loaded <= 0)
        return {};
    // E.g. 2 gives a blank line and "This channel has 2 loaded plugin(s). Their state will be
    // lost."; 0 or fewer gives an empty string.
    return "\n\n" + TRANS ("This channel has") + " " + juce::String (loaded) + " "
           + TRANS ("loaded plugin(s). Their state will be lost.");
}

void RackColumns::confirmRemoveChannel (RackChannelComponent& column)
{
    auto* channel = column.getChannel();
    // A null channel or a negative channel index asks nothing.
    if (channel == nullptr || channel->getChannelIndex() < 0)
        return;
    // By the name the user reads on the column, not by its inputs.
    confirmRemoval (*channel, TRANS ("Remove the channel \"NAME\"?").replace ("NAME", channel->getDisplayName()));
}

void RackColumns::confirmRemoveLastChannel()
{
    auto& channels = engine.rackEngine.channels;
    if (channels.empty())
        return;
    auto& channel = *channels.back();
    // The name goes in last, so a name holding "WIDTH" stays as it is.
    confirmRemoval (channel, TRANS ("Remove the last rack channel, \"NAME\" (WIDTH)?")
                                 .replace ("WIDTH", channel.numChannels == 2 ? TRANS ("stereo") : TRANS ("mono"))
                                 .replace ("NAME", channel.getDisplayName()));
}

bool RackColumns::isRemovalLockedInLiveMode (const RackChannel& channel) const
{
    if (! engine.performanceMode.isLive() || channel.hasOnlyZeroLatencyPlugins())
        return false;
    // A notice: mid-show, the rack must keep answering Space and Mute All.
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Locked in Live Mode"),
                         TRANS ("In Live Mode you can only remove a channel with no plugins, or with only "
                                "zero-latency plugins. This one has a plugin that adds latency - click LIVE in the "
                                "toolbar to switch to Config Mode, then remove it."));
    return true;
}

void RackColumns::confirmRemoval (RackChannel& channel, const juce::String& question)
{
    if (isRemovalLockedInLiveMode (channel))
        return;

    // The answer comes later: by then the channel may be gone, or another
    // one may live at its address. The weak reference knows.
    Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Remove channel?"),
                           question + loadedPluginsSentence (countLoadedSlots (channel)),
                           { TRANS ("Remove"), TRANS ("Cancel") },
                           [safeThis = juce::Component::SafePointer<RackColumns> (this), ref = ChannelRef (&channel)] (int result)
                           {
                               // The dialog may outlive this component; without the SafePointer
                               // check the callback would call into freed memory.
                               if (safeThis != nullptr)
                                   safeThis->removeChannel (result, ref);
                           });
}

void RackColumns::removeChannel (int result, const ChannelRef& ref)
{
    auto* channel = ref.get();
    // Any result other than 1, or a channel destroyed while the question was open, leaves the rack
    // untouched.
    if (result != 1 || channel == nullptr)
        return;
    // The question may have been answered after Live Mode began.
    if (isRemovalLockedInLiveMode (*channel))
        return;
    // The engine removes by its own index, which can differ from the column's place in the display
    // order.
    const int index = channel->getChannelIndex();
    if (index < 0)
        return;

    engine.rackEngine.removeChannel (index);
    // The window list is told to close all before the rebuild, so no window still refers to the
    // removed channel.
    windowList.closeAll();
    requestRebuild();
}

//==============================================================================
// Column drops.

void RackColumns::handleColumnReorderDrop (RackChannelComponent& target, RackChannelComponent& source,
                                           bool insertAfter)
{
    auto* moved = source.getChannel();
    auto* anchor = target.getChannel();
    if (moved == nullptr || moved == anchor)
        return;

    // Syncing first makes sure the dragged channel is listed even if it is newer than the last
    // rebuild.
    syncChannelOrder();
    auto isMoved = [moved] (const ChannelRef& ref) { return ref.get() == moved; };
    const auto found = std::find_if (displayOrder.begin(), displayOrder.end(), isMoved);
    if (found == displayOrder.end())
        return;
    // Removing the moved channel before finding the anchor keeps the anchor's position right: for
    // A B C D, dropping D before B gives A D B C, after B gives A B D C.
    displayOrder.erase (found);

    const auto at = std::find_if (displayOrder.begin(), displayOrder.end(),
                                  [anchor] (const ChannelRef& ref) { return anchor != nullptr && ref.get() == anchor; });
    // A column with no channel or one no longer listed as anchor sends the moved channel to the
    // end.
    if (at == displayOrder.end())
        displayOrder.emplace_back (moved);
    else
        displayOrder.insert (insertAfter ? at + 1 : at, ChannelRef (moved));

    // This runs inside the target column's drop callback: rebuild once it
    // has returned.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<RackColumns> (this)]
                                     {
                                         if (safeThis != nullptr)
                                             safeThis->requestRebuild();
                                     });
}

void RackColumns::handleBlockDrop (RackChannelComponent& source, int block)
{
    auto* moved = source.getChannel();
    if (moved == nullptr)
        return;

    syncChannelOrder();
    const auto found = std::find_if (displayOrder.begin(), displayOrder.end(),
                                     [moved] (const ChannelRef& ref) { return ref.get() == moved; });
    if (found == displayOrder.end())
        return;
    displayOrder.erase (found);
    // Inserts at the first place of the chosen block, capped at the end: with 10 channels left,
    // block 1 puts it ninth, block 2 appends it.
    const auto index = (size_t) juce::jmin (columnsPerBlock * block, (int) displayOrder.size());
    displayOrder.insert (displayOrder.begin() + (std::ptrdiff_t) index, ChannelRef (moved));

    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<RackColumns> (this), block]
                                     {
                                         if (safeThis == nullptr)
                                             return;
                                         // The rebuild comes first so setCurrentBlock clamps
                                         // against the new last block.
                                         safeThis->requestRebuild();
                                         safeThis->setCurrentBlock (block);
                                     });
}

void RackColumns::handleChainCopyDrop (RackChannelComponent& target, RackChannelComponent& source)
{
    auto* to = target.getChannel();
    auto* from = source.getChannel();
    if (to == nullptr || from == nullptr || to == from)
        return;
    // copySlotsFrom answers with an empty string on success and a non-empty reason when it
    // refuses; that reason is handed to the slot's explanation.
    if (const auto refusal = to->copySlotsFrom (*from); refusal.isNotEmpty())
    {
        SlotComponent::explainLiveModeRefusal (refusal);
        return;
    }
}
} // namespace zq
