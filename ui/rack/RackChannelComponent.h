#pragma once

#include "ui/rack/ChannelPresets.h"
#include "ui/rack/PeakMeter.h"
#include "ui/rack/SafeToggleButton.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <limits>
#include <functional>
#include <memory>
#include <vector>

namespace zq
{
class PluginScanManager;
class PluginWindowList;
class RackChannel;
class SlotComponent;

// The column that shows one rack channel: a title row with a drag grip and
// a delete button, the editable name, BYPASS and MUTE, the input and output
// pickers with their meters, the latency and load label, the "Inserts"
// heading and the five insert slots.
//
// The routing pickers follow the device manager's change messages: a device
// that comes, goes or changes its channels refills them.
//
// Nothing in the engine tells the column of changes: a 41 ms timer keeps the
// buttons in line with the channel, feeds the meters and rebuilds the
// latency label when a figure changed. The channel may be destroyed under
// the column (a whole rack replaced): the column then shows what it last
// showed and does nothing more, and its owner is told to drop it.
//
// What a column cannot do alone (delete its channel, move a dragged column
// beside it, copy a dragged column's inserts) it asks its owner for through
// three callbacks.
class RackChannelComponent : public juce::Component,
                             public juce::DragAndDropTarget,
                             private juce::ChangeListener,
                             private juce::Timer
{
public:
    static constexpr int defaultWidth = 150;
    static constexpr int defaultHeight = 641;
    // The height at which every piece of the column and all five slots are
    // whole (at the default height the fifth slot is cut short).
    static constexpr int wholeHeight = 649;
    static constexpr int timerIntervalMs = 41;
    static constexpr const char* reorderDragDescription = "zq-chan-reorder";
    static constexpr const char* copyDragDescription = "zq-chan-copy";
    static constexpr juce::uint32 backgroundColour = 0xff202030;
    static constexpr juce::uint32 outlineColour = 0xff101018;
    static constexpr juce::uint32 gripColour = 0xff2c2c3e;
    static constexpr juce::uint32 gripBarColour = 0xb2808080;
    static constexpr juce::uint32 dropMarkerColour = 0xff00ffff;

    RackChannelComponent (RackChannel& channel, PluginScanManager* scanManager, PluginWindowList& windowList,
                          juce::AudioDeviceManager& deviceManager);
    ~RackChannelComponent() override;

    std::function<void()> onDeleteRequested;
    std::function<void (RackChannelComponent& source, bool insertAfter)> onReorderDrop;
    std::function<void (RackChannelComponent& source)> onCopyInsertsDrop;

    // Null once the channel has been destroyed.
    RackChannel* getChannel() const;

    // The name the rack gives a channel it adds: "Channel" and its inputs,
    // in the user's language. It follows the inputs until the user renames
    // the channel.
    static juce::String automaticName (const RackChannel& channel);

    // Shows the channel's name on the column (unless the user is editing
    // it) and in the titles of its open editor windows.
    void showChannelName();

    // Refills both pickers from the device's channel names and selects the
    // channel's routing.
    void refreshDevicePickers();

    //==============================================================================
    // The channel menu (a right click on the name): presets, clearing the
    // slots and the colour tag.

    enum ChannelMenuId
    {
        savePresetItem = 1,
        loadPresetItem = 2,
        clearAllItem = 3,
        firstColourItem = 100
    };

    struct ChannelColour
    {
        const char* name;
        juce::uint32 argb; // 0: no tag
    };

    // The tags the menu offers, by menu id firstColourItem + row.
    static const std::array<ChannelColour, 9> channelColours;

    // Modal: shows the menu and acts on the choice.
    void showChannelMenu();
    juce::PopupMenu buildChannelMenu() const;
    void handleChannelMenuResult (int itemId);

    void onClearAllConfirmed (int result);
    // The preset dialogs' answers (see ChannelPresets).
    void onSavePresetChosen (const juce::Array<juce::File>& chosen) { presets.onSavePresetChosen (chosen); }
    void onLoadPresetChosen (const juce::Array<juce::File>& chosen) { presets.onLoadPresetChosen (chosen); }
    void onLoadPresetConfirmed (int result, const juce::XmlElement& preset)
    {
        presets.onLoadPresetConfirmed (result, preset);
    }

    // Stops every periodic read and hides the column: its channel is about
    // to go. A detached column never touches its channel again.
    void detach();
    bool isDetached() const noexcept { return detached; }

    // Whether a column drag hovers, what kind, and on which half.
    bool isDragHovering() const noexcept { return dragHover; }
    bool isReorderHovering() const noexcept { return reorderDrag; }
    bool isInsertAfter() const noexcept { return insertAfter; }

    SlotComponent& getSlot (int index) const { return *slots[(size_t) juce::jlimit (0, 4, index)]; }

    // The first physical channel that picker item index stands for (-1 for
    // "(none)" or no selection).
    int firstChannelForInputItem (int itemIndex) const;
    int firstChannelForOutputItem (int itemIndex) const;

    // The 41 ms tick (public so that a test can run it at will).
    void timerCallback() override;

    //==============================================================================
    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent& event) override;
    void mouseDrag (const juce::MouseEvent& event) override;

    bool isInterestedInDragSource (const SourceDetails& details) override;
    void itemDragEnter (const SourceDetails& details) override;
    void itemDragMove (const SourceDetails& details) override;
    void itemDragExit (const SourceDetails& details) override;
    void itemDropped (const SourceDetails& details) override;

    //==============================================================================
    // The children, read by the owner and by tests.
    juce::Component grip;
    juce::TextButton deleteButton { "X" };
    juce::Label nameLabel;
    SafeToggleButton bypassButton { "BYPASS" };
    juce::TextButton muteButton { "MUTE" };
    juce::ComboBox inputPicker, outputPicker;
    PeakMeter inputMeter, outputMeter;
    juce::Label insertsLabel, latencyLabel;

private:
    struct Figures
    {
        double sampleRate = 48000.0;
        int inputLatency = 0, outputLatency = 0, pluginLatency = 0, padding = 0;
        int activeSlots = 0;
        float averagePercent = 0.0f, peakPercent = 0.0f;
        int total() const { return pluginLatency + padding + inputLatency + outputLatency; }
    };

    void createChildren();
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    juce::StringArray currentPickerSource() const;
    void fillChannelPicker (juce::ComboBox& picker, const juce::StringArray& names, int currentFirst,
                            std::vector<int>& itemFirstChannels);
    void onInputPickerChanged();
    void onOutputPickerChanged();
    // A route changes only by a pick in a picker's list: each is logged, the
    // channel's inputs or outputs before and after.
    void logRoutePicked (const char* side, const juce::ComboBox& picker, int firstBefore, int firstAfter) const;
    void startDragOf (const char* description);
    void setColourTag (juce::uint32 argb);
    void askToClearAll();
    void updateButtons (RackChannel& channel);
    void updateMeters (RackChannel& channel);
    void updateLatencyLabel (RackChannel& channel);
    Figures readFigures (RackChannel& channel) const;
    void rebuildLatencyLabel (const Figures& figures);
    void updateMeterActivity (RackChannel& channel, bool showing);
    static bool isColumnDrag (const SourceDetails& details);
    void retitleEditors();
    static int firstChannelFor (const std::vector<int>& itemFirstChannels, int itemIndex);

    juce::WeakReference<RackChannel> channel;
    PluginScanManager* const scanManager;
    PluginWindowList& windowList;
    juce::AudioDeviceManager& deviceManager;
    std::array<std::unique_ptr<SlotComponent>, 5> slots;
    ChannelPresets presets { *this };

    // The physical channel each picker item stands for, by item index.
    std::vector<int> inputItemFirstChannels, outputItemFirstChannels;
    // What the pickers were last filled from: a change message that finds
    // the same device names and routing leaves them (and an open picker
    // list) alone.
    juce::StringArray pickerSource;

    bool detached = false;
    bool dragHover = false, reorderDrag = false, insertAfter = false;

    std::array<float, 4> meterHolds {};
    int lastTotalLatency = -1, lastInputLatency = -1, lastOutputLatency = -1;
    juce::int64 lastCpuKey = std::numeric_limits<juce::int64>::min();

    JUCE_DECLARE_WEAK_REFERENCEABLE (RackChannelComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackChannelComponent)
};
} // namespace zq
