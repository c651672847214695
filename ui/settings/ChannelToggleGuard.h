#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// Stands between one of the device selector's channel lists and the list's
// own model. Every call is passed on, except a tick that would turn a pair
// on while the most channels the rack takes are already active: the
// framework would make room by turning the lowest active pair off (the
// rack's first channels fall silent, and the device restarts), so the tick
// is refused with a message instead. Message thread only.
class ChannelToggleGuard : public juce::ListBoxModel
{
public:
    // list shows stereo pairs; its model is original, which outlives this
    // guard's use (the list is its own model in the framework's selector).
    ChannelToggleGuard (juce::ListBox& list, juce::ListBoxModel& original, juce::AudioDeviceManager& deviceManager,
                        bool inputs, int maxChannels);

    juce::ListBox* getList() const { return list.getComponent(); }

    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;
    juce::Component* refreshComponentForRow (int row, bool selected, juce::Component* existing) override;
    juce::String getNameForRow (int row) override;
    void listBoxItemClicked (int row, const juce::MouseEvent& e) override;
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent& e) override;
    void backgroundClicked (const juce::MouseEvent& e) override;
    void selectedRowsChanged (int lastRowSelected) override;
    void deleteKeyPressed (int lastRowSelected) override;
    void returnKeyPressed (int lastRowSelected) override;
    void listWasScrolled() override;
    juce::var getDragSourceDescription (const juce::SparseSet<int>& rows) override;
    juce::String getTooltipForRow (int row) override;
    juce::MouseCursor getMouseCursorForRow (int row) override;

    // Whether ticking this row would go past the maximum: it is off and the
    // maximum's worth of pairs is on.
    bool wouldExceedMaximum (int row) const;

private:
    // False (and the message shown) when the row's tick must not go on.
    bool allowFlip (int row) const;

    juce::Component::SafePointer<juce::ListBox> list;
    juce::ListBoxModel& original;
    juce::AudioDeviceManager& deviceManager;
    const bool inputs;
    const int maxChannels;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelToggleGuard)
};
} // namespace zq
