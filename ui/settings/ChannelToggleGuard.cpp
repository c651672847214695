/*
 * Wraps a channel list's own model and forwards every ListBoxModel call to it. Three paths are
 * checked first: tick-box clicks, double-clicks and Return. Each asks whether turning the row's
 * pair on would exceed the channel maximum, and refuses with a notice if so. The check reads the
 * device manager's live setup each time, so the guard keeps no channel state of its own. It holds
 * only the list, the model, which side it serves and the maximum.
 */
#include "ui/settings/ChannelToggleGuard.h"

#include "services/Alerts.h"

namespace zq
{
ChannelToggleGuard::ChannelToggleGuard (juce::ListBox& listBox, juce::ListBoxModel& model,
                                        juce::AudioDeviceManager& manager, bool isInputList, int maximum)
    : list (&listBox), original (model), deviceManager (manager), inputs (isInputList), maxChannels (maximum)
{
}

bool ChannelToggleGuard::wouldExceedMaximum (int row) const
{
    const auto setup = deviceManager.getAudioDeviceSetup();
    const auto& active = inputs ? setup.inputChannels : setup.outputChannels;
    // Row r stands for channels 2r and 2r+1. If either is on, the click turns the pair off, which
    // never raises the count.
    if (active[row * 2] || active[row * 2 + 1])
        return false; // turning a pair off is always allowed

    int activePairs = 0;
    // After each set bit, (bit | 1) + 1 jumps to the next pair's first channel, so a fully active
    // pair counts once. Bits 0, 1 and 4 give two pairs: the search resumes at 2, finds 4, resumes
    // at 6 and ends.
    for (int bit = active.findNextSetBit (0); bit >= 0; bit = active.findNextSetBit ((bit | 1) + 1))
        ++activePairs;
    // With a maximum of 8, four active pairs refuse a new tick, while three still allow it.
    return activePairs * 2 >= maxChannels;
}

bool ChannelToggleGuard::allowFlip (int row) const
{
    if (! wouldExceedMaximum (row))
        return true;

    // The notice only informs: the click is dropped before the original model sees it, so the
    // setup stays as it was.
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Channel limit reached"),
                        TRANS ("The rack uses at most") + " " + juce::String (maxChannels) + " "
                            + (inputs ? TRANS ("input channels, and that many are active.")
                                      : TRANS ("output channels, and that many are active."))
                            + "\n" + TRANS ("Untick another pair first. Nothing was changed."));
    return false;
}

// Calls without a checked path go straight to the original, so the list draws and behaves exactly
// as with its own model.
int ChannelToggleGuard::getNumRows()
{
    return original.getNumRows();
}

void ChannelToggleGuard::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    original.paintListBoxItem (row, g, width, height, selected);
}

juce::Component* ChannelToggleGuard::refreshComponentForRow (int row, bool selected, juce::Component* existing)
{
    return original.refreshComponentForRow (row, selected, existing);
}

juce::String ChannelToggleGuard::getNameForRow (int row)
{
    return original.getNameForRow (row);
}

void ChannelToggleGuard::listBoxItemClicked (int row, const juce::MouseEvent& e)
{
    // The framework flips the pair for a click on its tick box, which is
    // one row height wide.
    const bool onTick = list != nullptr && e.x < list->getRowHeight();
    if (onTick && ! allowFlip (row))
        return;
    original.listBoxItemClicked (row, e);
}

void ChannelToggleGuard::listBoxItemDoubleClicked (int row, const juce::MouseEvent& e)
{
    // A double-click is checked wherever it lands in the row, not only on the tick box.
    if (allowFlip (row))
        original.listBoxItemDoubleClicked (row, e);
}

void ChannelToggleGuard::backgroundClicked (const juce::MouseEvent& e)
{
    original.backgroundClicked (e);
}

void ChannelToggleGuard::selectedRowsChanged (int lastRowSelected)
{
    original.selectedRowsChanged (lastRowSelected);
}

void ChannelToggleGuard::deleteKeyPressed (int lastRowSelected)
{
    original.deleteKeyPressed (lastRowSelected);
}

void ChannelToggleGuard::returnKeyPressed (int lastRowSelected)
{
    // Return is checked against the last selected row, since that is the row the original acts on.
    if (allowFlip (lastRowSelected))
        original.returnKeyPressed (lastRowSelected);
}

void ChannelToggleGuard::listWasScrolled()
{
    original.listWasScrolled();
}

juce::var ChannelToggleGuard::getDragSourceDescription (const juce::SparseSet<int>& rows)
{
    return original.getDragSourceDescription (rows);
}

juce::String ChannelToggleGuard::getTooltipForRow (int row)
{
    return original.getTooltipForRow (row);
}

juce::MouseCursor ChannelToggleGuard::getMouseCursorForRow (int row)
{
    return original.getMouseCursorForRow (row);
}
} // namespace zq
