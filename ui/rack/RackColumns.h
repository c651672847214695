#pragma once

#include "ui/rack/ChannelBlockBar.h"
#include "ui/rack/RackChannelComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace zq
{
class AudioEngine;
class PluginWindowList;
class RackChannel;

// The rack's columns: one channel column per rack channel in the user's
// display order, shown a block of eight at a time with the add-channel panel
// after the last one, and the block bar that pages through them. It carries
// out what a column asks for (remove its channel, move a dragged column
// beside it, copy a dragged column's inserts onto it).
//
// The display order belongs to the screen only: the engine keeps its own
// order, which sessions, snapshots and MIDI channel actions use.
//
// Channels can be destroyed under the columns when the whole rack is
// replaced (a session opened, created or closed, a snapshot with another
// layout): on the engine's announcement the columns are detached at once
// and deleted later, and the rack is rebuilt when the new list stands.
class RackColumns : public juce::Component,
                    private juce::ChangeListener
{
public:
    static constexpr int columnsPerBlock = 8;
    static constexpr int columnPitch = 156;
    static constexpr int addPanelWidth = 110;
    // The height the columns' area needs for columns of columnHeight.
    static constexpr int heightForColumnHeight (int columnHeight) { return columnHeight + 8; }
    // The width that shows a whole block of columns and the add panel after it.
    static constexpr int widthForFullBlock() { return 8 + columnPitch * columnsPerBlock + addPanelWidth; }
    // The height at which every column shows all its pieces and five slots whole.
    static constexpr int wholeHeight() { return heightForColumnHeight (RackChannelComponent::wholeHeight); }

    RackColumns (AudioEngine& engine, PluginWindowList& windowList);
    ~RackColumns() override;

    // Every rebuild goes through here when set (the main window lays itself
    // out around the new count); else rebuild() runs directly.
    std::function<void()> onRebuildNeeded;

    // Brings the columns in line with the engine's channels: new columns
    // only when the set or order of channels changed, else the names are
    // refreshed, so that a session saved or auto-saved costs nothing and a
    // column whose menu is open stays. Returns the number of columns.
    int rebuild();

    int getNumColumns() const noexcept { return (int) columns.size(); }
    // Every channel of the engine has its column, and no column a channel
    // that has gone.
    bool showsEveryChannel() const;
    RackChannelComponent* getColumn (int displayIndex) const;
    // The channels in display order (null where one has gone).
    std::vector<RackChannel*> getDisplayOrder() const;

    int getCurrentBlock() const noexcept { return currentBlock; }
    int getLastBlock() const noexcept;
    void setCurrentBlock (int block);

    void addMonoChannel() { addChannel (1); }
    void addStereoChannel() { addChannel (2); }
    void confirmRemoveChannel (RackChannelComponent& column);
    void confirmRemoveLastChannel();

    void handleColumnReorderDrop (RackChannelComponent& target, RackChannelComponent& source, bool insertAfter);
    void handleChainCopyDrop (RackChannelComponent& target, RackChannelComponent& source);
    void handleBlockDrop (RackChannelComponent& source, int block);

    ChannelBlockBar& getBlockBar() noexcept { return blockBar; }
    juce::Component& getAddChannelPanel() noexcept { return addChannelPanel; }

    void resized() override;

    // The width the shown block's columns and the add panel after them take.
    int neededWidth() const;
    // The size the columns take in a scrolling view of viewSize whose scroll
    // bars are scrollBarThickness wide: what they need, or more to fill the
    // view, less the room of a scroll bar that the other direction brings.
    juce::Point<int> sizeInView (juce::Point<int> viewSize, int scrollBarThickness) const;
    // Takes that size in the viewport that shows the columns, if any: on a
    // small screen the rack scrolls rather than cut its slots short.
    void fitToView();

    juce::TextButton addMonoButton, addStereoButton, removeLastButton;

private:
    using ChannelRef = juce::WeakReference<RackChannel>;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void updateAddChannelPanel();
    void updateBlockBar();
    void addChannel (int width);
    void tellSnapshotsMeetAnAddedChannel();
    void confirmRemoval (RackChannel& channel, const juce::String& question);
    void removeChannel (int result, const ChannelRef& channel);
    void requestRebuild();
    void syncChannelOrder();
    bool columnsMatchDisplayOrder() const;
    void createColumns();
    void refreshNames();
    void retireColumns();
    void onChannelListReplaced();
    void onChannelListRebuilt();
    // In Live Mode a channel whose plug-ins add latency stays: says so and
    // answers true.
    bool isRemovalLockedInLiveMode (const RackChannel& channel) const;
    static int countLoadedSlots (const RackChannel& channel);
    static juce::String loadedPluginsSentence (int loaded);

    AudioEngine& engine;
    PluginWindowList& windowList;
    ChannelBlockBar blockBar;
    juce::Component addChannelPanel;

    std::vector<ChannelRef> displayOrder;
    std::vector<std::unique_ptr<RackChannelComponent>> columns;
    // Columns taken off the screen whose deletion waits for the message loop,
    // so none goes while one of its own callbacks runs.
    std::vector<std::unique_ptr<RackChannelComponent>> retired;
    bool replacingChannels = false;
    int currentBlock = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackColumns)
};
} // namespace zq
