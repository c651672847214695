#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
class MidiLearnManager;
class RackEngine;

// The content of the "Learn MIDI mapping" window: the user picks an action
// (and for a channel action the channel), presses "Listen for MIDI" and the
// manager captures the next note or controller. The window closes when that
// pass ends with a capture; ten seconds without one end the pass and leave
// the dialog open to try again. However the window goes, a pass still
// running goes with it. Message thread only.
class LearnDialog : public juce::Component,
                    public juce::ChangeListener,
                    public juce::Timer
{
public:
    static constexpr int width = 520;
    static constexpr int height = 320;
    static constexpr int timeoutMs = 10000;

    // replaceIndex: -1 adds a mapping, a row re-learns that row's source.
    LearnDialog (MidiLearnManager& manager, RackEngine& rackEngine, int replaceIndex);
    ~LearnDialog() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    void updateChannelComboEnablement();
    void actionChanged();
    void listenClicked();
    void cancelClicked();
    void closeDialog();
    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    MidiLearnManager& manager;
    RackEngine& rackEngine;
    const int replaceIndex;
    juce::Label instructionsLabel;
    juce::Label actionCaption;
    juce::ComboBox actionCombo;
    juce::Label channelCaption;
    juce::ComboBox channelCombo;
    juce::TextButton listenButton;
    juce::Label statusLabel;
    juce::TextButton cancelButton;

private:
    void setListeningControlsEnabled (bool enabled);

    // True from Listen until this dialog's pass ends by its own time-out or
    // the dialog closes: only the end of that pass closes the window, not
    // any other change the manager announces.
    bool ownPassRunning = false;
    juce::uint32 listenStartedMs = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LearnDialog)
};
} // namespace zq
