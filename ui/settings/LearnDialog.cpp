/*
 * Lets the user pick a MIDI Learn action and, where the action needs one, a channel. It then runs
 * a learning pass on the manager and waits for it to end. listenClicked starts the pass and a
 * timer. The manager's change messages reach changeListenerCallback, which closes the window once
 * this dialog's own pass has stopped learning, while timerCallback measures the time-out on Clock
 * and cancels the pass itself. ownPassRunning links the two paths, and the destructor always calls
 * cancelLearning.
 */
#include "ui/settings/LearnDialog.h"

#include "services/Clock.h"
#include "engine/MidiLearnManager.h"
#include "engine/PerformanceMode.h"
#include "engine/RackEngine.h"
#include "ui/settings/MidiLearnActions.h"

namespace zq
{
namespace
{
constexpr juce::uint32 background = 0xff1e1e2e;

void makeLabel (juce::Label& label, const juce::String& text, float size, int style, juce::Colour colour)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (juce::Font (size, style));
    label.setColour (juce::Label::textColourId, colour);
}
} // namespace

LearnDialog::LearnDialog (MidiLearnManager& m, RackEngine& rack, int replace)
    : manager (m), rackEngine (rack), replaceIndex (replace)
{
    makeLabel (instructionsLabel,
               TRANS ("1. Pick the host action you want to control.\n2. Click \"Listen for MIDI\" and press a key, "
                      "pad or pedal."),
               14.0f, juce::Font::plain, juce::Colour (0xffd3d3d3));
    instructionsLabel.setJustificationType (juce::Justification::topLeft);

    makeLabel (actionCaption, TRANS ("Action:"), 14.0f, juce::Font::plain, juce::Colours::white);
    // Combo ids run from 1 to count and map back to actions through forComboId. They start at 1
    // because a ComboBox id of 0 means no selection.
    for (int id = 1; id <= MidiLearnActions::count; ++id)
        actionCombo.addItem (TRANS (MidiLearnActions::forComboId (id)->label), id);
    actionCombo.setSelectedId (1, juce::dontSendNotification);
    actionCombo.onChange = [this] { actionChanged(); };

    makeLabel (channelCaption, TRANS ("Channel:"), 14.0f, juce::Font::plain, juce::Colours::white);
    // The channels as they are now; the list does not follow later changes.
    const int channels = (int) rackEngine.channels.size();
    // The ids are 1-based channel numbers. With no channels the combo stays empty, its selected id
    // is 0, and listenClicked returns without starting a pass.
    for (int k = 1; k <= channels; ++k)
        channelCombo.addItem (TRANS ("Channel") + " " + juce::String (k), k);
    if (channels >= 1)
        channelCombo.setSelectedId (1, juce::dontSendNotification);

    listenButton.setButtonText (TRANS ("Listen for MIDI"));
    listenButton.onClick = [this] { listenClicked(); };

    makeLabel (statusLabel, TRANS ("Waiting..."), 14.0f, juce::Font::bold, juce::Colour (0xffd4a300));
    statusLabel.setJustificationType (juce::Justification::centred);

    cancelButton.setButtonText (TRANS ("Cancel"));
    cancelButton.onClick = [this] { cancelClicked(); };

    for (auto* child : std::initializer_list<juce::Component*> { &instructionsLabel, &actionCaption, &actionCombo,
                                                                 &channelCaption, &channelCombo, &listenButton,
                                                                 &statusLabel, &cancelButton })
        addAndMakeVisible (child);

    // The listener is removed in the destructor before cancelLearning, so the announcement of that
    // cancel is not delivered to an object being destroyed.
    manager.addChangeListener (this);
    updateChannelComboEnablement();
    setSize (width, height);
}

LearnDialog::~LearnDialog()
{
    manager.removeChangeListener (this);
    // However the window went, a pass it started must not go on capturing.
    manager.cancelLearning();
}

void LearnDialog::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (background));
}

void LearnDialog::resized()
{
    auto area = getLocalBounds().reduced (16);
    instructionsLabel.setBounds (area.removeFromTop (50));
    area.removeFromTop (10);

    auto actionRow = area.removeFromTop (32);
    actionCaption.setBounds (actionRow.removeFromLeft (90));
    actionCombo.setBounds (actionRow.removeFromLeft (300));
    area.removeFromTop (6);

    auto channelRow = area.removeFromTop (32);
    channelCaption.setBounds (channelRow.removeFromLeft (90));
    channelCombo.setBounds (channelRow.removeFromLeft (200));
    area.removeFromTop (12);

    listenButton.setBounds (area.removeFromTop (40).reduced (60, 0));
    area.removeFromTop (4);
    statusLabel.setBounds (area.removeFromTop (36));

    cancelButton.setBounds (area.removeFromBottom (36).removeFromRight (140));
}

void LearnDialog::updateChannelComboEnablement()
{
    // An id with no matching row, such as 0, leaves both controls as they were.
    if (const auto* row = MidiLearnActions::forComboId (actionCombo.getSelectedId()))
    {
        channelCaption.setEnabled (row->needsChannel);
        channelCombo.setEnabled (row->needsChannel);
    }
}

void LearnDialog::actionChanged()
{
    updateChannelComboEnablement();
}

void LearnDialog::listenClicked()
{
    const auto* row = MidiLearnActions::forComboId (actionCombo.getSelectedId());
    if (row == nullptr)
        return;
    // The dialog may have been opened before Live Mode began.
    if (rackEngine.performanceMode != nullptr && rackEngine.performanceMode->isLive())
    {
        PerformanceMode::showLockedAlert (TRANS ("MIDI Learn"));
        return;
    }

    MidiLearnAction action (row->id);
    if (row->needsChannel)
    {
        const int channelIndex = channelCombo.getSelectedId() - 1;
        if (channelIndex < 0)
            return;
        // Appends the zero-based channel index after a colon: the third channel in the combo gives
        // ":2".
        action << ":" << channelIndex;
    }

    // The flag is set before startLearning, so the change message for the start finds it set.
    // changeListenerCallback then ignores that message only because isLearning is still true.
    ownPassRunning = true;
    listenStartedMs = Clock::milliseconds();
    manager.startLearning (action, replaceIndex);
    statusLabel.setText (TRANS ("Listening - press your MIDI control..."), juce::dontSendNotification);
    setListeningControlsEnabled (false);
    // Each pass restarts the timer at the full time-out.
    startTimer (timeoutMs);
}

void LearnDialog::setListeningControlsEnabled (bool enabled)
{
    listenButton.setEnabled (enabled);
    actionCombo.setEnabled (enabled);
    // Re-enabling goes through updateChannelComboEnablement, so the channel combo comes back only
    // for actions that need a channel.
    if (enabled)
        updateChannelComboEnablement();
    else
        channelCombo.setEnabled (false);
}

void LearnDialog::cancelClicked()
{
    manager.cancelLearning();
    closeDialog();
}

void LearnDialog::closeDialog()
{
    // Cleared first, so a change message that arrives later does not try to close the window a
    // second time.
    ownPassRunning = false;
    stopTimer();
    // Outside a DialogWindow, for example when the component is built on its own, nothing is
    // closed.
    if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
        window->exitModalState (0);
}

void LearnDialog::timerCallback()
{
    // The time-out is read from the clock, which a test can move; the
    // framework's timer only wakes this up.
    const auto elapsed = Clock::milliseconds() - listenStartedMs;
    // If the pass started at 1000 ms and the clock reads 4000, elapsed is 3000, and the timer is
    // rearmed for the remaining 7000 ms. The unsigned subtraction stays correct when the clock
    // wraps.
    if (manager.isLearning() && elapsed < (juce::uint32) timeoutMs)
    {
        // jmax keeps the interval at least 1 ms.
        startTimer (juce::jmax (1, timeoutMs - (int) elapsed));
        return;
    }

    stopTimer();
    if (! manager.isLearning())
        return; // a capture came first: its change message closes the window

    // The pass is over before cancelLearning announces it, so that
    // announcement leaves the window open.
    ownPassRunning = false;
    manager.cancelLearning();
    statusLabel.setText (TRANS ("Timed out - try again."), juce::dontSendNotification);
    // The dialog stays open, with Listen and the combos usable again for another try.
    setListeningControlsEnabled (true);
}

void LearnDialog::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Only the end of this dialog's own pass closes it: other changes of the
    // mappings (and the announcement of its own start) leave it as it is.
    if (! ownPassRunning || manager.isLearning())
        return;

    closeDialog();
}
} // namespace zq
