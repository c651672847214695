/*
 * Builds the settings window's frame: the tab set over everything but a bottom strip, the Help
 * button in that strip, and the switch that locks or unlocks the pages. Pages come in through
 * addPage and stay owned by this component's members. The performance mode, when there is one,
 * calls back on each change, and the callback passes isLive() to applyLiveModeLocks. Help only
 * forwards to onHelpRequested, which may be left empty.
 */
#include "ui/settings/AudioSettingsComponent.h"

#include "engine/PerformanceMode.h"
#include "ui/settings/DeviceTab.h"
#include "ui/settings/DiagnosticsTab.h"
#include "ui/settings/MidiDevicesTab.h"
#include "ui/settings/MidiLearnTab.h"
#include "ui/settings/MidiParentTab.h"
#include "ui/settings/PerformanceModePanel.h"
#include "ui/settings/PluginManagerComponent.h"
#include "ui/settings/StabilityTab.h"

namespace zq
{
AudioSettingsComponent::AudioSettingsComponent (PerformanceMode* mode)
    : performanceMode (mode)
{
    helpButton.setButtonText (TRANS ("Help"));
    helpButton.setTooltip (TRANS ("Open the help window."));
    helpButton.onClick = [this] { helpButtonClicked(); };
    tabs.setTabBarDepth (tabBarDepth);

    // The locks were once decided only when the window opened, so switching
    // modes on the Performance page left the window in its old state while
    // the page promised the opposite.
    if (performanceMode != nullptr)
        performanceMode->addChangeListener (this);
}

AudioSettingsComponent::~AudioSettingsComponent()
{
    if (performanceMode != nullptr)
        performanceMode->removeChangeListener (this);
    // Pages are members destroyed before tabs, so the tab set lets go of them here and never
    // points at a deleted page.
    tabs.clearTabs();
}

void AudioSettingsComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
}

void AudioSettingsComponent::resized()
{
    const int w = getWidth(), h = getHeight();
    // The strip is 50 px, or the whole height when shorter. At 1020x880 the tabs get 830 px, and
    // the button sits at y 838, 110 wide and 34 high.
    const int strip = juce::jmin (h, 50);
    tabs.setBounds (0, 0, w, h - strip);
    helpButton.setBounds (10, h - strip + 8, juce::jmin (juce::jmax (w - 20, 0), 110), juce::jmax (strip - 16, 0));
}

void AudioSettingsComponent::addPage (const juce::String& name, juce::Component& page)
{
    // false keeps ownership with this component, so the tab set never deletes the page.
    tabs.addTab (name, juce::Colour (backgroundColour), &page, false);
}

void AudioSettingsComponent::applyLiveModeLocks (bool locked)
{
    liveModeLocksApplied = locked;
    // Pages not built are null and skipped, but liveModeLocksApplied still records the mode for
    // pages added later.
    if (deviceTab != nullptr)
        locked ? deviceTab->lockToBufferSize() : deviceTab->unlock();
    if (stabilityTab != nullptr)
        stabilityTab->setEnabled (! locked);
    if (pluginManager != nullptr)
        pluginManager->setReadOnly (locked);
}

void AudioSettingsComponent::helpButtonClicked()
{
    if (onHelpRequested)
        onHelpRequested();
}

void AudioSettingsComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Only reached with a non-null mode, since the listener is registered only then.
    applyLiveModeLocks (performanceMode->isLive());
}
} // namespace zq
