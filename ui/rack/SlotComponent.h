#pragma once

#include "ui/toolbar/CpuBar.h"
#include "ui/rack/SafeToggleButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <climits>
#include <memory>

namespace zq
{
class PluginScanManager;
class PluginWindowList;
class RackChannel;
class RackEngine;

// One insert slot of a channel column: the plug-in's name (or the empty-slot
// text), its latency and load figures with a load bar, and the slot's Bypass
// and sidechain buttons. It reads the slot from its channel every 166 ms;
// nothing in the engine tells it of changes. The channel may go away under
// it (a session opened, a snapshot recalled with another layout): then it
// shows an empty slot and stops polling.
//
// It is also what the user acts on: a press on an empty slot opens the
// plug-in picker, a click on a loaded one its editor, a right click its
// context menu. Each action ends in one call on the channel, the user
// defaults or the window list, and keeps no state of its own.
class SlotComponent : public juce::Component,
                      public juce::DragAndDropTarget,
                      public juce::SettableTooltipClient,
                      private juce::Timer
{
public:
    static constexpr int timerIntervalMs = 166;
    static constexpr juce::uint32 emptyFillColour = 0xff2a2a3a;
    static constexpr juce::uint32 loadedFillColour = 0xff3a8ca8;
    static constexpr juce::uint32 outlineColour = 0xff101018;
    static constexpr juce::uint32 emptyNameColour = 0xff808080;
    static constexpr juce::uint32 loadedNameColour = 0xffffffff;
    static constexpr juce::uint32 missingNameColour = 0xffffa040;
    static constexpr juce::uint32 statisticsColour = 0xffd3d3d3;
    static constexpr juce::uint32 overloadColour = 0xff9adfff;
    static constexpr juce::uint32 sidechainOnColour = 0xffb86b00;
    static constexpr const char* keyRefusedTooltip =
        "This plugin refused its key input in every layout:\nno sidechain reaches it.";
    static constexpr juce::uint32 dropHoverColour = 0xffffe04a;
    static constexpr const char* dragDescription = "zq-slot";
    // A press must travel this far (squared, in pixels) before it drags.
    static constexpr int dragStartDistanceSquared = 25;

    SlotComponent (int slotIndex, RackChannel& channel, PluginScanManager* scanManager, PluginWindowList& windowList);
    ~SlotComponent() override;

    // Brings every child in line with the slot.
    void refresh();

    // The slot held no plug-in at the last refresh (or its channel is gone).
    bool isEmpty() const noexcept { return empty; }
    int getSlotIndex() const noexcept { return slotIndex; }
    // Null once the channel has been removed.
    RackChannel* getChannel() const;
    PluginScanManager* getScanManager() const noexcept { return scanManager; }
    PluginWindowList& getWindowList() const noexcept { return windowList; }
    // Clicks at or below this y do not open the editor.
    int getButtonRowTop() const noexcept { return buttonRowTop; }

    const juce::Label& getNameLabel() const noexcept { return nameLabel; }
    const juce::Label& getStatisticsLabel() const noexcept { return statisticsLabel; }
    const CpuBar& getCpuBar() const noexcept { return cpuBar; }
    SafeToggleButton& getBypassButton() noexcept { return bypassButton; }
    juce::TextButton& getSidechainButton() noexcept { return sidechainButton; }

    // The statistics text of a loaded slot: latency in ms with two
    // decimals, whole average and whole peak load in percent.
    static juce::String statisticsText (int latencySamples, double sampleRate, float averagePercent,
                                        float peakPercent);

    // The notice the program raises by itself when a slot's plug-in faulted
    // on its settings and the slot holds it back with them
    // (RackEngine::onPluginHeldAfterFault): which plug-in, where, that its
    // settings are kept, and how to try it again.
    static void showHeldAfterFaultNotice (const RackChannel& channel, int slot);

    //==============================================================================
    // What the user can do to the slot.

    // An empty slot: the plug-in picker over the user's list, or a notice
    // when that list is empty (then null). The window deletes itself.
    juce::DialogWindow* openPluginPicker();
    // The picker's choice, loaded into the slot (Live Mode may refuse it:
    // the user hears why).
    void onPluginPicked (const juce::PluginDescription& description);
    // Opens or brings forward the editor window of the slot's plug-in.
    void openEditor();
    // An open editor window takes the channel's current name into its title.
    void refreshEditorTitle();
    // The context menu of a loaded slot; modal.
    void showSlotMenu();
    // Asks before taking the plug-in out of the slot. The answer removes
    // only the plug-in it asked about: when the slot holds another by then,
    // nothing is removed and the user hears why.
    void confirmRemovePlugin();
    // A plug-in held after a fault on its settings: try it again with them,
    // or remove it.
    void askToRetryOrRemoveHeld();

    // The "Can't load in Live Mode" notice for one of the load road's Live
    // Mode refusals (RackChannel::liveRefusal...).
    static void explainLiveModeRefusal (const juce::String& refusal);

    // The Bypass button's confirmed second tap and the "SC" button's click.
    void onBypassToggled (bool bypassed);
    void onSidechainClicked();

    enum SlotMenuId
    {
        openEditorItem = 1,
        saveDefaultItem = 2,
        resetToDefaultItem = 3,
        resetToFactoryItem = 4,
        removeDefaultItem = 5,
        removePluginItem = 9
    };

    static constexpr int sidechainNoneItem = 1;
    static constexpr int sidechainInputItemBase = 1000;
    static constexpr int sidechainOutputItemBase = 2000;

    void mouseDown (const juce::MouseEvent& event) override;
    void mouseDrag (const juce::MouseEvent& event) override;
    void mouseUp (const juce::MouseEvent& event) override;

    //==============================================================================
    // Dragging a loaded slot onto another slot.

    // Another slot has taken this slot's last drag (so letting go of it
    // elsewhere must not ask to remove the plug-in).
    bool isDropAccepted() const noexcept { return dropAccepted; }
    bool isDragHovering() const noexcept { return dragHover; }

    bool isInterestedInDragSource (const SourceDetails& details) override;
    void itemDragEnter (const SourceDetails& details) override;
    void itemDragExit (const SourceDetails& details) override;
    // Reads Alt at this moment (through KeyModifiers) and takes the drop.
    void itemDropped (const SourceDetails& details) override;

    // Takes source's plug-in into this slot: a swap within one channel, a
    // move across channels, a copy with copy set.
    void takeDropFrom (SlotComponent& source, bool copy);

    // The 166 ms poll: skipped while a window is being dragged and while the
    // slot is not on screen; stamps the engine's slot-timing request.
    void timerCallback() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    struct Figures
    {
        int latencySamples = 0;
        double sampleRate = 48000.0;
        float averagePercent = 0.0f;
        float peakPercent = 0.0f;
    };

    bool readIsEmpty() const;
    // The slot's missing plug-in (its record kept from a session), if any.
    const RackChannel* missingOwner() const;
    void showMissingName (const juce::String& name);
    Figures readFigures() const;
    bool readSlotBypassed() const;
    bool isSidechainCapable() const;
    bool isSidechainSourceSet() const;
    bool isSidechainHeard() const;
    void showKeyHeard (bool heard);
    void showEmptyStatistics();
    void showStatistics (const Figures& figures);

    // What a question about the slot's plug-in asked about: its graph node,
    // or the kept record of a missing one, and its name.
    struct AskedPlugin
    {
        juce::uint32 node = 0;
        std::shared_ptr<const juce::XmlElement> missing;
        juce::String name;
        int slot = 0;
        juce::String channelName; // the input-based name, as the question said it
    };
    AskedPlugin askedPlugin() const;
    bool stillHolds (const AskedPlugin& asked) const;
    // Why an answer changed nothing: the slot no longer holds the plug-in.
    static void explainSlotChanged (const juce::String& title, const AskedPlugin& asked,
                                    const juce::String& nothingDone);

    bool hasUserDefault() const;
    juce::PopupMenu buildSlotMenu (bool hasDefault) const;
    void handleSlotMenuResult (int itemId);
    void saveUserDefault();
    void askToReload (bool applyUserDefault);
    void askToRemoveUserDefault();
    void onRemovePluginConfirmed (const AskedPlugin& asked);
    void onReloadConfirmed (const AskedPlugin& asked, bool applyUserDefault);
    void onSidechainMenuResult (int result);
    void onRetryHeldConfirmed (const AskedPlugin& asked);
    // A load the user asked for failed: the user hears why (nothing on success).
    static void onLoadFinished (const juce::String& pluginName, const juce::String& error);
    void closeEditorOf (RackChannel& owner, int index);
    juce::String editorTitle (const RackChannel& owner, const juce::AudioProcessorGraph::Node& node) const;
    void explainRefusedSwap();

    const int slotIndex;
    juce::WeakReference<RackChannel> channel;
    PluginScanManager* const scanManager;
    PluginWindowList& windowList;

    juce::Label nameLabel;
    juce::Label statisticsLabel;
    CpuBar cpuBar;
    SafeToggleButton bypassButton { "Bypass" };
    juce::TextButton sidechainButton { "SC" };

    bool empty = true;
    bool sidechainShown = false;
    juce::String lastName;
    int lastLatency = -1;
    int lastMillisecondsKey = INT_MIN;
    int lastStatisticsKey = INT_MIN;
    bool statisticsHidden = false;
    int buttonRowTop = 0;
    juce::Point<int> mouseDownPosition;
    bool dragging = false;
    bool clickArmed = false;
    bool dragHover = false;
    bool dropAccepted = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SlotComponent)
};
} // namespace zq
