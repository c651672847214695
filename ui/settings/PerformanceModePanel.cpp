/*
 * Shows the performance mode and changes it through two radio toggle buttons. refreshFromMode is
 * the one place that sets the mode label, the toggles and the description. It runs at
 * construction, on each change message from PerformanceMode, and after a declined Live question.
 * The buttons only request a mode, and the change message then updates the panel. Going Live first
 * passes through LiveModeSummary's asynchronous question.
 */
#include "ui/settings/PerformanceModePanel.h"

#include "engine/PerformanceMode.h"
#include "ui/settings/LiveModeSummary.h"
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

    configButton.setButtonText (TRANS ("Config Mode"));
    liveButton.setButtonText (TRANS ("Live Mode"));
    // Both buttons toggle on click and share a radio group, so a click switches the other off
    // before onClick runs.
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

    // The listener is added before the first refresh, so no mode change can slip in between them.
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

    // Set without notification, so syncing the toggles does not run the buttons' click handlers.
    configButton.setToggleState (! live, juce::dontSendNotification);
    liveButton.setToggleState (live, juce::dontSendNotification);

    descriptionLabel.setText (describe (live), juce::dontSendNotification);
}

juce::String PerformanceModePanel::describe (bool live)
{
    const auto summary = live
        ? TRANS ("Live mode is active. Switch back to Config mode when the show is over.")
        : TRANS ("Config mode: full editing is enabled. Switch to Live mode before going on stage to lock the rack "
                 "and disable anything that could glitch the audio or be triggered by mistake during a performance.");

    // The result reads "[LIVE] " or "[CONFIG] ", the summary, a blank line, then LiveModeSummary's
    // list.
    return juce::String (live ? "[LIVE] " : "[CONFIG] ") + summary + "\n\n" + LiveModeSummary::list();
}

void PerformanceModePanel::configModeButtonClicked()
{
    // A click on the already chosen Config button changes nothing and sends no request.
    if (configButton.getToggleState() && performanceMode.getMode() != PerformanceMode::Config)
        performanceMode.setMode (PerformanceMode::Config);
}

void PerformanceModePanel::liveModeButtonClicked()
{
    // No question is asked when the click left Live untoggled or the rack is already live.
    if (! liveButton.getToggleState() || performanceMode.getMode() == PerformanceMode::Live)
        return;

    // The question answers later; the SafePointer drops the answer if the panel was deleted
    // meanwhile.
    juce::Component::SafePointer<PerformanceModePanel> safeThis (this);
    LiveModeSummary::askToEnter (loadsUnderWay ? loadsUnderWay() : 0, [safeThis] (bool enter)
    {
        if (safeThis != nullptr)
            safeThis->liveModeConfirmFinished (enter ? 1 : 0);
    });
}

void PerformanceModePanel::liveModeConfirmFinished (int result)
{
    // A refusal re-syncs from the mode, which moves the toggle back to Config after the radio
    // click had moved it to Live.
    if (result == 1)
        performanceMode.setMode (PerformanceMode::Live);
    else
        refreshFromMode();
}
} // namespace zq
