#pragma once

#include "ui/settings/AudioSettingsComponent.h"

namespace zq
{
// The "MIDI" page: a tab set of its own for the MIDI device choices and the
// MIDI-learn mappings. It shows those pages; AudioSettingsComponent owns
// them.
class AudioSettingsComponent::MidiParentTab : public juce::Component
{
public:
    static constexpr int tabBarDepth = 28;

    MidiParentTab();
    ~MidiParentTab() override;

    void resized() override;

    juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiParentTab)
};
} // namespace zq
