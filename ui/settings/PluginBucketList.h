#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
class PluginManagerComponent;

// One of the plug-in manager's three lists (the whole catalogue, My list,
// the user blacklist). It shows copies of descriptions its owner hands it,
// paints each row with what the scan manager knows of the plug-in, and turns
// the user's right-click menu, double-click and drops into moves of its
// owner. Drags run in the owner, which is the drag-and-drop container.
// Message thread only.
class PluginBucketList : public juce::Component,
                         public juce::ListBoxModel,
                         public juce::DragAndDropTarget
{
public:
    enum Kind
    {
        AllPlugins = 0,
        MyList = 1,
        Blacklist = 2
    };

    static constexpr int rowHeight = 38;

    // Menu ids of a row's context menu.
    enum MenuId
    {
        addToMyListItem = 1,
        sendToBlacklistItem = 2,
        removeFromMyListItem = 3,
        restoreItem = 4,
        timeBypassItem = 5,
        editReasonItem = 6
    };

    PluginBucketList (PluginManagerComponent& owner, Kind kind);
    ~PluginBucketList() override;

    // Takes the rows over, in display order, and clears the selection.
    void setPlugins (juce::Array<juce::PluginDescription> plugins);

    const juce::Array<juce::PluginDescription>& getItems() const noexcept { return items; }
    Kind getKind() const noexcept { return kind; }
    juce::ListBox& getListBox() noexcept { return listBox; }
    bool isShowingDropHighlight() const noexcept { return dragHover; }

    // Copies of the selected rows in ascending row order.
    juce::Array<juce::PluginDescription> getSelectedPlugins() const;

    // The context menu of one row, and what a choice in it does.
    juce::PopupMenu buildRowMenu (const juce::PluginDescription& description) const;
    static void rowMenuChosen (juce::Component::SafePointer<PluginManagerComponent> owner,
                               const juce::PluginDescription& description, int result);

    // juce::Component
    void paintOverChildren (juce::Graphics& g) override;
    void resized() override;

    // juce::ListBoxModel
    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;
    void listBoxItemClicked (int row, const juce::MouseEvent& event) override;
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent& event) override;
    juce::var getDragSourceDescription (const juce::SparseSet<int>& selectedRows) override;

    // juce::DragAndDropTarget
    bool isInterestedInDragSource (const SourceDetails& details) override;
    void itemDragEnter (const SourceDetails& details) override;
    void itemDragExit (const SourceDetails& details) override;
    void itemDropped (const SourceDetails& details) override;

private:
    juce::Array<juce::PluginDescription> rowsAt (const juce::SparseSet<int>& rows) const;
    void paintSecondLine (juce::Graphics& g, const juce::PluginDescription& description, int width, int height,
                          int nameHeight);
    juce::Colour nameColour (const juce::PluginDescription& description) const;
    bool isDropFromAnotherList() const;

    PluginManagerComponent& owner;
    const Kind kind;
    juce::ListBox listBox;
    juce::Array<juce::PluginDescription> items;
    bool dragHover = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginBucketList)
};
} // namespace zq
