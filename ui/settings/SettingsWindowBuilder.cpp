#include "ui/settings/SettingsWindowBuilder.h"

#include "services/TopLevelWindowRegistry.h"
#include "engine/AudioEngine.h"
#include "ui/settings/AudioSettingsComponent.h"
#include "ui/settings/DeviceTab.h"
#include "ui/settings/DiagnosticsTab.h"
#include "ui/settings/MidiDevicesTab.h"
#include "ui/settings/MidiLearnTab.h"
#include "ui/settings/MidiParentTab.h"
#include "ui/settings/PerformanceModePanel.h"
#include "ui/settings/PluginManagerComponent.h"
#include "ui/settings/SettingsDocumentWindow.h"
#include "ui/settings/StabilityTab.h"

namespace zq
{
namespace
{
juce::Component::SafePointer<SettingsDocumentWindow>& settingsWindowInstance()
{
    static juce::Component::SafePointer<SettingsDocumentWindow> instance;
    return instance;
}

// The MIDI page holds two pages of its own: the device choices and the
// learned mappings. Neither is locked in Live Mode; the mappings page asks
// about Live Mode itself when a mapping is to be learned.
void addMidiPages (AudioSettingsComponent& c, AudioEngine& engine)
{
    const auto pageColour = juce::Colour (AudioSettingsComponent::backgroundColour);
    c.midiParent = std::make_unique<AudioSettingsComponent::MidiParentTab>();
    c.midiDevices = std::make_unique<AudioSettingsComponent::MidiDevicesTab> (engine.deviceManager);
    c.midiParent->tabs.addTab (TRANS ("MIDI Devices"), pageColour, c.midiDevices.get(), false);
    c.midiControl = std::make_unique<MidiLearnTab> (engine.midiLearnManager, engine.rackEngine);
    c.midiParent->tabs.addTab (TRANS ("MIDI Control"), pageColour, c.midiControl.get(), false);
    c.addPage (TRANS ("MIDI"), *c.midiParent);
}
} // namespace

SettingsDocumentWindow* SettingsWindowBuilder::getOpenWindow()
{
    return settingsWindowInstance().getComponent();
}

std::unique_ptr<AudioSettingsComponent> SettingsWindowBuilder::buildContent (AudioEngine& engine,
                                                                              const Callbacks& callbacks)
{
    auto content = std::make_unique<AudioSettingsComponent> (&engine.performanceMode);
    auto& c = *content;

    c.deviceTab = std::make_unique<AudioSettingsComponent::DeviceTab> (engine.deviceManager,
                                                                      AudioEngine::channelsNeeded);
    c.stabilityTab = std::make_unique<AudioSettingsComponent::StabilityTab> (
        &engine.watchdogSettings, &engine.sessionManager, engine.properties, &engine.scanManager,
        callbacks.onDisplaySettingsChanged);

    c.performance = std::make_unique<PerformanceModePanel> (engine.performanceMode);
    c.performance->loadsUnderWay = [&engine] { return engine.rackEngine.pendingLoadCount.load(); };
    c.addPage (TRANS ("Performance"), *c.performance);

    c.addPage (TRANS ("Audio"), *c.deviceTab);

    // Live Mode is read once, at this point.
    const bool locked = engine.performanceMode.isLive();

    c.addPage (TRANS ("Stability"), *c.stabilityTab);

    c.pluginManager = std::make_unique<PluginManagerComponent> (engine.scanManager);
    c.pluginManager->hideCloseButton();
    c.pluginManager->attachDisplaySettings (engine.properties, callbacks.onDisplaySettingsChanged);
    c.addPage (TRANS ("Plugins"), *c.pluginManager);

    addMidiPages (c, engine);

    c.diagnostics = std::make_unique<DiagnosticsTab> (engine.deviceManager, engine.rackEngine);
    c.addPage (TRANS ("Diagnostics"), *c.diagnostics);

    c.applyLiveModeLocks (locked);

    c.tabs.setOutline (0);
    c.addAndMakeVisible (c.tabs);
    c.onHelpRequested = callbacks.onHelpRequested;
    c.addAndMakeVisible (c.helpButton);
    c.setSize (AudioSettingsComponent::defaultWidth, AudioSettingsComponent::defaultHeight);
    return content;
}

SettingsDocumentWindow* SettingsWindowBuilder::open (AudioEngine& engine, TopLevelWindowRegistry& windows,
                                                     Callbacks callbacks)
{
    if (auto* existing = getOpenWindow())
    {
        existing->toFront (true);
        return existing;
    }

    auto content = buildContent (engine, callbacks);
    if (content->midiControl != nullptr)
        content->midiControl->dialogWindows = &windows;

    auto window = std::make_unique<SettingsDocumentWindow> (
        TRANS ("Zantoq Engineer Corvane - Audio & Stability Settings"),
        juce::Colour (AudioSettingsComponent::backgroundColour), engine.properties);
    window->setUsingNativeTitleBar (true);
    window->setContentOwned (content.release(), false);
    window->setResizable (true, true);
    window->setResizeLimits (SettingsDocumentWindow::minimumWidth, SettingsDocumentWindow::minimumHeight,
                             SettingsDocumentWindow::maximumSize, SettingsDocumentWindow::maximumSize);
    // Not above the main window for good: at its size it covers the
    // toolbar's switches and the snapshot bar, and Mute All must stay one
    // click away. A click on the main window brings that forward.
    window->restorePlacement();

    // Closing hands the window back to the registry that owns it.
    window->onCloseRequested = [&windows] (SettingsDocumentWindow& closing) { windows.close (&closing); };

    auto* shown = windows.adopt (std::move (window));
    shown->setVisible (true);
    settingsWindowInstance() = shown;
    return shown;
}
} // namespace zq
