#include "ui/settings/MidiParentTab.h"

namespace zq
{
AudioSettingsComponent::MidiParentTab::MidiParentTab()
{
    tabs.setTabBarDepth (tabBarDepth);
    tabs.setOutline (0);
    addAndMakeVisible (tabs);
}

AudioSettingsComponent::MidiParentTab::~MidiParentTab()
{
    // The pages belong to the settings content, not to this tab set.
    tabs.clearTabs();
}

void AudioSettingsComponent::MidiParentTab::resized()
{
    tabs.setBounds (getLocalBounds());
}
} // namespace zq
