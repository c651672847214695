#pragma once

#include "ui/settings/AudioSettingsComponent.h"
#include "ui/settings/ChannelToggleGuard.h"
#include "ui/settings/LatencyInfoPanel.h"

#include <juce_audio_utils/juce_audio_utils.h>

namespace zq
{
// The "Audio" page: the framework's device selector over the engine's device
// manager, without a choice of device type (the rack runs on the pro-audio
// type only) and with its buffer sizes held to 32..256 samples (the others
// stay listed, greyed), and the latency read-out below it.
//
// The selector refills its buffer-size list after every device change and
// rebuilds its controls when the device type changes, which would offer the
// greyed sizes again; so the restriction runs after every such change, on a
// 100 ms timer until it first had something to grey out, and after every
// change of the selector's children. In Live Mode every combo box of the
// selector but the buffer size is disabled (a pick asks the JACK server for
// that size, whose change stops its cycles for a moment: each size but the
// running one says so in the list), and the timer keeps re-applying
// that for as long as the lock holds, and so are the channel tick boxes
// (one tick restarts the device, which on JACK drops every connection) and
// the selector's buttons: its "Test" plays a tone at every output, past
// Mute All, and the others act on the device. A
// tick that would turn on more channels than the rack takes is refused (see
// ChannelToggleGuard). Message thread only.
class AudioSettingsComponent::DeviceTab : public juce::Component,
                                          private juce::ComponentListener,
                                          private juce::Timer,
                                          private juce::ChangeListener,
                                          private juce::AsyncUpdater
{
public:
    static constexpr int minBufferSize = 32;
    static constexpr int maxBufferSize = 256;
    static constexpr int restrictionIntervalMs = 100;

    // maxChannels: the input and the output channels the selector may make
    // active, each; the engine's own device channel count, so that a click
    // on one channel toggle never shrinks the device to fewer channels than
    // the rack uses.
    DeviceTab (juce::AudioDeviceManager& deviceManager, int maxChannels);
    ~DeviceTab() override;

    void resized() override;

    // The Live Mode lock: only the buffer size can still be chosen.
    void lockToBufferSize();
    // Lifts the lock again (the window follows a switch back to Config).
    void unlock();
    bool isLiveLocked() const noexcept { return liveLocked; }

    // The buffer-size combo box inside root (the one the selector's "Audio
    // buffer size:" label is attached to), or null.
    static juce::ComboBox* findBufferSizeCombo (juce::Component& root);

    // One pass of the restriction: greys out every buffer-size item outside
    // 32..256 and stops the timer when it greyed out any (unless locked).
    // Returns whether it greyed out any.
    bool restrictBufferSizes();

    // Disables every combo box inside root, at any depth.
    static void disableAllCombos (juce::Component& root);

    // The input or output channel list of the selector, or null.
    juce::ListBox* findChannelList (bool inputs);
    // Every channel list of the selector, outputs first.
    std::vector<juce::ListBox*> findChannelLists();

    // The block size a buffer-size item stands for: the leading integer of
    // its text up to the first blank, 0 when there is none.
    static int sizeOfItem (const juce::String& itemText);

    // What a buffer-size item other than the running size says in Live
    // Mode, after its own text.
    static juce::String gapNote();

    bool isRestrictionTimerRunning() const noexcept { return isTimerRunning(); }

    juce::AudioDeviceSelectorComponent selector;
    LatencyInfoPanel latencyPanel;

private:
    void componentChildrenChanged (juce::Component& component) override;
    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void handleAsyncUpdate() override;

    // What each tick and each change of the selector does.
    void restrictAndKeepLock();
    void hideDeviceTypeChoice();
    void enableBufferSizeOnly();
    // Adds the gap note to every size but the running one, or takes it away.
    void showGapNotes (bool show);
    // Puts a guard between each channel list the selector has built and its
    // model, once per list; drops the guards of lists that are gone.
    void guardChannelToggles();
    // Makes every button of the selector do nothing while the tab is locked.
    void guardButtons();
    void setChannelListsEnabled (bool enabled);

    juce::AudioDeviceManager& deviceManager;
    const int maxActiveChannels;
    bool liveLocked = false;
    std::vector<std::unique_ptr<ChannelToggleGuard>> toggleGuards;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceTab)
};
} // namespace zq
