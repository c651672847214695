#include "ui/settings/DeviceTab.h"

#include "services/StuckAudio.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace zq
{
namespace
{
// The label inside root with exactly this text that is attached to a
// component, or null.
juce::Label* findLabel (juce::Component& root, const juce::String& labelText)
{
    for (auto* child : root.getChildren())
    {
        if (auto* label = dynamic_cast<juce::Label*> (child);
            label != nullptr && label->getText() == labelText && label->getAttachedComponent() != nullptr)
            return label;
        if (auto* found = findLabel (*child, labelText))
            return found;
    }
    return nullptr;
}

// The combo box inside root that a label with exactly this text is attached
// to, or null.
juce::ComboBox* comboLabelled (juce::Component& root, const juce::String& labelText)
{
    auto* label = findLabel (root, labelText);
    return label != nullptr ? dynamic_cast<juce::ComboBox*> (label->getAttachedComponent()) : nullptr;
}

// Calls act on every component of type T inside root, at any depth.
template <typename T, typename Action>
void forEachInside (juce::Component& root, Action&& act)
{
    for (auto* child : root.getChildren())
    {
        if (auto* match = dynamic_cast<T*> (child))
            act (*match);
        forEachInside<T> (*child, act);
    }
}

void setAllCombosEnabled (juce::Component& root, bool enabled)
{
    forEachInside<juce::ComboBox> (root, [enabled] (juce::ComboBox& combo) { combo.setEnabled (enabled); });
}

void setAllButtonsEnabled (juce::Component& root, bool enabled)
{
    forEachInside<juce::Button> (root, [enabled] (juce::Button& button) { button.setEnabled (enabled); });
}

// Marks a selector button whose click already asks about the lock.
const juce::Identifier liveGuardProperty { "zqLiveGuard" };
} // namespace

AudioSettingsComponent::DeviceTab::DeviceTab (juce::AudioDeviceManager& manager, int maxChannels)
    : selector (manager, 0, maxChannels, 0, maxChannels, false, false, true, false),
      latencyPanel (manager),
      deviceManager (manager),
      maxActiveChannels (maxChannels)
{
    hideDeviceTypeChoice();
    addAndMakeVisible (selector);
    addAndMakeVisible (latencyPanel);
    selector.addComponentListener (this);

    // The selector refills the buffer-size list on every change of the
    // device (a new sample rate, another interface), which enables every
    // item again; the restriction follows each refill, also after the timer
    // has stopped.
    deviceManager.addChangeListener (this);
    startTimer (restrictionIntervalMs);
}

AudioSettingsComponent::DeviceTab::~DeviceTab()
{
    selector.removeComponentListener (this);
    deviceManager.removeChangeListener (this);
    cancelPendingUpdate();
    stopTimer();
    // The lists outlive this body (the selector goes after it): give them
    // back their own models before the guards go.
    for (auto& guard : toggleGuards)
        if (auto* list = guard->getList(); list != nullptr && list->getModel() == guard.get())
            list->setModel (nullptr);
}

void AudioSettingsComponent::DeviceTab::hideDeviceTypeChoice()
{
    // The framework builds ALSA next to JACK and the selector lists every
    // type it has; the rack runs on the pro-audio type alone, which the
    // engine has made current, so the choice is not offered. The selector
    // goes on showing the current type's devices.
    if (auto* types = comboLabelled (selector, TRANS ("Audio device type:")))
        types->setVisible (false);
}

void AudioSettingsComponent::DeviceTab::resized()
{
    auto area = getLocalBounds().reduced (12);
    const int panelHeight = juce::jmin (area.getHeight(), latencyPanel.heightForWidth (area.getWidth()));
    latencyPanel.setBounds (area.removeFromBottom (panelHeight));
    // The selector keeps the hidden device-type row's place at its top (the
    // row and three quarters of a row below it): it goes above the page's
    // top edge, so the rows that show have that room at the bottom.
    const int hiddenRow = selector.getItemHeight() + 3 * (selector.getItemHeight() / 4);
    selector.setBounds (area.withTop (area.getY() - hiddenRow).withHeight (juce::jmax (0, area.getHeight() + hiddenRow - 8)));
}

juce::ComboBox* AudioSettingsComponent::DeviceTab::findBufferSizeCombo (juce::Component& root)
{
    for (auto* child : root.getChildren())
    {
        if (auto* label = dynamic_cast<juce::Label*> (child))
        {
            // The framework's own label, in the present language.
            if (label->getText() == TRANS ("Audio buffer size:") || label->getText().containsIgnoreCase ("buffer size"))
                if (auto* combo = dynamic_cast<juce::ComboBox*> (label->getAttachedComponent()))
                    return combo;
        }
        else if (auto* found = findBufferSizeCombo (*child))
        {
            return found;
        }
    }
    return nullptr;
}

int AudioSettingsComponent::DeviceTab::sizeOfItem (const juce::String& itemText)
{
    const auto firstWord = itemText.upToFirstOccurrenceOf (" ", false, false).toStdString();
    const long value = std::strtol (firstWord.c_str(), nullptr, 10);
    return (int) juce::jlimit<long> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value);
}

bool AudioSettingsComponent::DeviceTab::restrictBufferSizes()
{
    auto* combo = findBufferSizeCombo (selector);
    if (combo == nullptr)
        return false;

    bool disabledAny = false;
    for (int i = combo->getNumItems(); --i >= 0;)
    {
        const int size = sizeOfItem (combo->getItemText (i));
        if (size < minBufferSize || size > maxBufferSize)
        {
            combo->setItemEnabled (combo->getItemId (i), false);
            disabledAny = true;
        }
    }

    if (disabledAny && ! liveLocked)
        stopTimer();
    return disabledAny;
}

juce::String AudioSettingsComponent::DeviceTab::gapNote()
{
    return " - " + TRANS ("a gap in the sound while the server changes");
}

void AudioSettingsComponent::DeviceTab::showGapNotes (bool show)
{
    auto* combo = findBufferSizeCombo (selector);
    if (combo == nullptr)
        return;
    const auto note = gapNote();
    for (int i = 0; i < combo->getNumItems(); ++i)
    {
        const auto text = combo->getItemText (i);
        const int id = combo->getItemId (i);
        const bool wanted = show && id != combo->getSelectedId();
        if (wanted && ! text.endsWith (note))
            combo->changeItemText (id, text + note);
        else if (! wanted && text.endsWith (note))
            combo->changeItemText (id, text.dropLastCharacters (note.length()));
    }
    combo->setTooltip (show ? TRANS ("A new buffer size is asked of the JACK server, which stops the sound of every "
                                     "program for a moment while it changes.")
                            : juce::String());
}

void AudioSettingsComponent::DeviceTab::disableAllCombos (juce::Component& root)
{
    setAllCombosEnabled (root, false);
}

void AudioSettingsComponent::DeviceTab::enableBufferSizeOnly()
{
    disableAllCombos (selector);
    setChannelListsEnabled (false);
    setAllButtonsEnabled (selector, false);
    if (auto* combo = findBufferSizeCombo (selector))
        combo->setEnabled (true);
    showGapNotes (true);
}

// Found by what they are, never by their labels' words: those are in the
// language the selector built them in, which a switch of language leaves
// on screen until the restart while the translation already changed. The
// selector shows no MIDI lists, so every labelled list is a channel list.
std::vector<juce::ListBox*> AudioSettingsComponent::DeviceTab::findChannelLists()
{
    std::vector<juce::ListBox*> lists;
    forEachInside<juce::Label> (selector, [&lists] (juce::Label& label)
    {
        if (auto* list = dynamic_cast<juce::ListBox*> (label.getAttachedComponent()))
            lists.push_back (list);
    });
    // The selector lays the output list out above the input list.
    std::stable_sort (lists.begin(), lists.end(), [] (const juce::ListBox* a, const juce::ListBox* b)
    {
        return a->getY() < b->getY();
    });
    return lists;
}

juce::ListBox* AudioSettingsComponent::DeviceTab::findChannelList (bool inputs)
{
    const auto lists = findChannelLists();
    if (lists.size() >= 2)
        return inputs ? lists[1] : lists[0];
    if (lists.empty())
        return nullptr;

    // One list: the device has channels on that side only.
    auto* device = deviceManager.getCurrentAudioDevice();
    const bool listsOutputs = device != nullptr && ! device->getOutputChannelNames().isEmpty();
    return inputs != listsOutputs ? lists[0] : nullptr;
}

void AudioSettingsComponent::DeviceTab::setChannelListsEnabled (bool enabled)
{
    for (auto* list : findChannelLists())
        list->setEnabled (enabled);
}

void AudioSettingsComponent::DeviceTab::guardChannelToggles()
{
    toggleGuards.erase (std::remove_if (toggleGuards.begin(), toggleGuards.end(),
                                        [] (const auto& guard) { return guard->getList() == nullptr; }),
                        toggleGuards.end());

    for (const bool inputs : { true, false })
    {
        auto* list = findChannelList (inputs);
        if (list == nullptr || list->getModel() == nullptr)
            continue;
        const bool guarded = std::any_of (toggleGuards.begin(), toggleGuards.end(),
                                          [list] (const auto& guard) { return guard->getList() == list; });
        if (guarded)
            continue;
        toggleGuards.push_back (
            std::make_unique<ChannelToggleGuard> (*list, *list->getModel(), deviceManager, inputs, maxActiveChannels));
        list->setModel (toggleGuards.back().get());
    }
}

void AudioSettingsComponent::DeviceTab::lockToBufferSize()
{
    liveLocked = true;
    enableBufferSizeOnly();
    // The selector rebuilds its controls after a device change; the timer
    // puts the lock back on whatever it rebuilt.
    startTimer (restrictionIntervalMs);
}

void AudioSettingsComponent::DeviceTab::unlock()
{
    if (! liveLocked)
        return;
    liveLocked = false;
    setAllCombosEnabled (selector, true);
    setChannelListsEnabled (true);
    setAllButtonsEnabled (selector, true);
    showGapNotes (false);
}

void AudioSettingsComponent::DeviceTab::guardButtons()
{
    // The selector enables its "Test" button again whenever the device
    // changes, a moment before the lock's next pass greys it out: its click
    // (and any other of the selector's buttons) asks about the lock itself.
    // Each acts on the device, the test tone under the device manager's
    // callback lock, which a block stuck inside a plug-in holds for good.
    juce::Component::SafePointer<DeviceTab> safeThis (this);
    forEachInside<juce::Button> (selector, [safeThis] (juce::Button& button)
    {
        if (button.getProperties().contains (liveGuardProperty))
            return;
        button.getProperties().set (liveGuardProperty, true);
        button.onClick = [safeThis, name = button.getButtonText(), click = std::move (button.onClick)]
        {
            if (safeThis == nullptr || safeThis->isLiveLocked())
                return;
            if (! StuckAudio::callbackLetsIn (safeThis->deviceManager, "'" + name + "' on the audio page"))
                return;
            if (click)
                click();
        };
    });
}

void AudioSettingsComponent::DeviceTab::restrictAndKeepLock()
{
    guardChannelToggles();
    guardButtons();
    restrictBufferSizes();
    if (liveLocked)
        enableBufferSizeOnly();
}

void AudioSettingsComponent::DeviceTab::timerCallback()
{
    restrictAndKeepLock();
}

void AudioSettingsComponent::DeviceTab::componentChildrenChanged (juce::Component&)
{
    restrictAndKeepLock();
}

void AudioSettingsComponent::DeviceTab::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // The selector refills its lists in its own reaction to the same
    // message, which may come after this one: restrict once all have run.
    triggerAsyncUpdate();
}

void AudioSettingsComponent::DeviceTab::handleAsyncUpdate()
{
    restrictAndKeepLock();
}
} // namespace zq
