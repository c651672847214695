#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace zq
{
class MidiLearnTab;
class PerformanceMode;
class PerformanceModePanel;
class PluginManagerComponent;
class DiagnosticsTab;

// The content of the settings window: the tab set with one page per area
// (Performance, Audio, Stability, Plugins, MIDI, Diagnostics, as far as each
// exists) and the "Help" button along the bottom. It owns every page; the
// tab set only shows them.
//
// While the window is open it follows the performance mode: Live Mode locks
// the pages that change the set-up, Config Mode lifts the locks again.
class AudioSettingsComponent : public juce::Component,
                               private juce::ChangeListener
{
public:
    class DeviceTab;
    class LatencyInfoPanel;
    class StabilityTab;
    class MidiParentTab;
    class MidiDevicesTab;

    static constexpr juce::uint32 backgroundColour = 0xff1e1e2e;
    static constexpr int tabBarDepth = 32;
    static constexpr int defaultWidth = 1020;
    static constexpr int defaultHeight = 880;

    // mode may be null: the window then counts as Config for good.
    explicit AudioSettingsComponent (PerformanceMode* mode);
    ~AudioSettingsComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Adds a page this component owns (through one of the members below)
    // as the next tab; the name is already translated.
    void addPage (const juce::String& name, juce::Component& page);

    // Locks (Live) or unlocks (Config) every page that has a lock. Each page
    // added by a later area brings its line here.
    void applyLiveModeLocks (bool locked);
    bool areLiveModeLocksApplied() const noexcept { return liveModeLocksApplied; }

    void helpButtonClicked();
    std::function<void()> onHelpRequested;

    // Members in the order they are built; destroyed in reverse.
    juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };
    std::unique_ptr<DeviceTab> deviceTab;
    std::unique_ptr<StabilityTab> stabilityTab;
    juce::TextButton helpButton;
    std::unique_ptr<MidiParentTab> midiParent;
    std::unique_ptr<MidiDevicesTab> midiDevices;
    std::unique_ptr<MidiLearnTab> midiControl;
    std::unique_ptr<PerformanceModePanel> performance;
    std::unique_ptr<PluginManagerComponent> pluginManager;
    std::unique_ptr<DiagnosticsTab> diagnostics;

private:
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    PerformanceMode* const performanceMode;
    bool liveModeLocksApplied = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioSettingsComponent)
};
} // namespace zq
