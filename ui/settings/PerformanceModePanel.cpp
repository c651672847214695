#include "ui/settings/PerformanceModePanel.h"

#include "app/Alerts.h"
#include "engine/PerformanceMode.h"
#include "ui/settings/SettingsLabelStyle.h"

namespace zq
{
namespace
{
constexpr int modeRadioGroup = 1;
constexpr float squeezeScale = 0.85f;
const juce::Colour pageBackground { 0xff1e1e2e };
} // namespace

PerformanceModePanel::PerformanceModePanel (PerformanceMode& mode)
    : performanceMode (mode)
{
    titleLabel.setText (TRANS ("Current mode"), juce::dontSendNotification);
    applySettingsLabelStyle (titleLabel, SettingsLabelStyle::Heading, squeezeScale);

    modeLabel.setFont (juce::Font (24.0f, juce::Font::bold));
    modeLabel.setJustificationType (juce::Justification::centred);

    // The captions stay in English in every language: they name the modes
    // as the main window's switch and the manuals do.
    configButton.setButtonText ("Config Mode");
    liveButton.setButtonText ("Live Mode");
    for (auto* button : { &configButton, &liveButton })
    {
        button->setClickingTogglesState (true);
        button->setRadioGroupId (modeRadioGroup);
    }
    configButton.onClick = [this] { configModeButtonClicked(); };
    liveButton.onClick = [this] { liveModeButtonClicked(); };

    headingLabel.setText (TRANS ("What changes between modes"), juce::dontSendNotification);
    applySettingsLabelStyle (headingLabel, SettingsLabelStyle::Heading, squeezeScale);

    applySettingsLabelStyle (descriptionLabel, SettingsLabelStyle::Body, squeezeScale);
    descriptionLabel.setJustificationType (juce::Justification::topLeft);

    for (auto* child : std::initializer_list<juce::Component*> { &titleLabel, &modeLabel, &configButton, &liveButton,
                                                                  &headingLabel, &descriptionLabel })
        addAndMakeVisible (child);

    performanceMode.addChangeListener (this);
    refreshFromMode();
}

PerformanceModePanel::~PerformanceModePanel()
{
    performanceMode.removeChangeListener (this);
}

void PerformanceModePanel::paint (juce::Graphics& g)
{
    g.fillAll (pageBackground);
}

void PerformanceModePanel::resized()
{
    auto area = getLocalBounds().reduced (16, 12);
    titleLabel.setBounds (area.removeFromTop (30));
    area.removeFromTop (4);
    modeLabel.setBounds (area.removeFromTop (44));
    area.removeFromTop (8);
    auto buttons = area.removeFromTop (36);
    configButton.setBounds (buttons.removeFromLeft (200));
    buttons.removeFromLeft (8);
    liveButton.setBounds (buttons.removeFromLeft (200));
    area.removeFromTop (16);
    headingLabel.setBounds (area.removeFromTop (30));
    area.removeFromTop (4);
    descriptionLabel.setBounds (area);
}

void PerformanceModePanel::changeListenerCallback (juce::ChangeBroadcaster*)
{
    refreshFromMode();
}

void PerformanceModePanel::refreshFromMode()
{
    const bool live = performanceMode.getMode() == PerformanceMode::Live;

    modeLabel.setText (live ? "LIVE" : "CONFIG", juce::dontSendNotification);
    modeLabel.setColour (juce::Label::textColourId, juce::Colour (live ? liveColour : configColour));

    configButton.setToggleState (! live, juce::dontSendNotification);
    liveButton.setToggleState (live, juce::dontSendNotification);

    descriptionLabel.setText (describe (live), juce::dontSendNotification);
}

juce::String PerformanceModePanel::describe (bool live)
{
    const char* configLines[] = {
        "Config mode - full editing:",
        "  - Plugin add / remove, channel edit, MIDI Learn, snapshot delete: ALLOWED",
        "  - Pre-flight subprocess validation: per the toggle below",
        "  - Auto-save: ALLOWED",
    };
    const char* liveLines[] = {
        "Live mode - lockdown for performance:",
        "  - Plugin load/unload, channel add/remove: ALLOWED (latency-gated)",
        "  - MIDI Learn capture, plugin scan, settings changes: LOCKED",
        "  - Audio device / sample-rate: LOCKED  (buffer size stays changeable)",
        "  - Snapshot delete / rename: LOCKED  (snapshot CREATE stays allowed)",
        "  - Pre-flight subprocess: FORCED OFF  (faster load if you do load)",
        "  - Auto-save: PAUSED  (no disk stutter)",
        "  - Audio safety: SEH guards + NaN / denormal protection stay ACTIVE",
        "  - Snapshot recall, parameter tweaks, channel bypass: FULLY AVAILABLE",
    };
    auto block = [] (const auto& lines)
    {
        juce::StringArray translated;
        for (const char* line : lines)
            translated.add (juce::translate (line));
        return translated.joinIntoString ("\n");
    };

    const auto summary = live
        ? TRANS ("Live mode is active: MIDI Learn, plugin scanning, settings changes and auto-save are LOCKED, and the "
                 "audio device / sample-rate can't change. Plugin loading and channel edits stay available but are "
                 "latency-gated. Snapshot recall and parameter tweaks remain fully available. Switch back to Config "
                 "mode when the show is over.")
        : TRANS ("Config mode: full editing is enabled. Switch to Live mode before going on stage to lock the rack "
                 "and disable anything that could glitch the audio or be triggered by mistake during a performance.");

    return juce::String (live ? "[LIVE] " : "[CONFIG] ") + summary + "\n\n" + block (configLines) + "\n\n"
           + block (liveLines);
}

void PerformanceModePanel::configModeButtonClicked()
{
    if (configButton.getToggleState() && performanceMode.getMode() != PerformanceMode::Config)
        performanceMode.setMode (PerformanceMode::Config);
}

void PerformanceModePanel::liveModeButtonClicked()
{
    if (! liveButton.getToggleState() || performanceMode.getMode() == PerformanceMode::Live)
        return;

    juce::Component::SafePointer<PerformanceModePanel> safeThis (this);
    Alerts::ask (juce::MessageBoxIconType::WarningIcon,
                 TRANS ("Switch to Live Mode?"),
                 TRANS ("Live Mode LOCKS MIDI Learn capture, plugin scanning, Settings changes, snapshot delete/rename "
                        "and the audio device / sample-rate. Auto-save is paused.\n\nLoading plugins and "
                        "adding/removing channels stay available but are latency-gated. Snapshot RECALL, parameter "
                        "tweaks, moving plugins between slots and channel bypass remain fully available.\n\nContinue?"),
                 { TRANS ("Enter Live Mode"), TRANS ("Cancel") },
                 [safeThis] (int result)
                 {
                     if (safeThis != nullptr)
                         safeThis->liveModeConfirmFinished (result);
                 });
}

void PerformanceModePanel::liveModeConfirmFinished (int result)
{
    if (result == 1)
        performanceMode.setMode (PerformanceMode::Live);
    else
        refreshFromMode();
}
} // namespace zq
