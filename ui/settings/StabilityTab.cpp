/*
 * Builds and runs the Stability page of the settings window. The constructor creates every control
 * and wires each one to a handler, then shows the stored values without notification. Each handler
 * sends one choice at once to the manager that holds it, or writes it into the user settings file
 * and saves it; the language change also shows a restart notice. The controls sit in one column on
 * an inner component inside a viewport. resized lays them out once, and again at a narrower width
 * when a vertical scroll bar is needed.
 */
#include "ui/settings/StabilityTab.h"

#include "services/Alerts.h"
#include "services/FileChoosers.h"
#include "services/SettingsFileWriter.h"
#include "services/UiLanguage.h"
#include "engine/PerformanceMode.h"
#include "engine/SessionManager.h"
#include "engine/WatchdogSettings.h"
#include "scanning/PluginScanManager.h"
#include "ui/settings/SettingsLabelStyle.h"

namespace zq
{
namespace
{
// Item ids start at 1 because a JUCE combo box reports 0 when nothing is selected;
// autoSaveIntervalChanged maps each id back to its number of seconds.
enum IntervalId
{
    seconds30 = 1,
    seconds60 = 2,
    seconds120 = 3
};

// Ids of the language combo; showCurrentValues and languageChanged map them to and from UiLanguage
// values.
enum LanguageId
{
    englishId = 1,
    spanishId = 2
};

// Sets the text without sending a change message, then applies the shared look of the given style.
void styledLabel (juce::Label& label, const juce::String& text, SettingsLabelStyle style)
{
    label.setText (text, juce::dontSendNotification);
    applySettingsLabelStyle (label, style);
}
} // namespace

AudioSettingsComponent::StabilityTab::StabilityTab (WatchdogSettings* watchdog, SessionManager* sessions,
                                                    juce::ApplicationProperties* settings,
                                                    PluginScanManager* scan,
                                                    std::function<void()> displaySettingsChanged)
    : scanManager (scan),
      watchdogSettings (watchdog),
      sessionManager (sessions),
      settingsStore (settings),
      onDisplaySettingsChanged (std::move (displaySettingsChanged))
{
    // The controls and their handlers come first; showCurrentValues then fills them with
    // dontSendNotification, so no handler wired in createControls fires while the page opens.
    createControls();
    showCurrentValues();
}

AudioSettingsComponent::StabilityTab::~StabilityTab() = default;

void AudioSettingsComponent::StabilityTab::createControls()
{
    styledLabel (preflightHeading, TRANS ("Plugin load protection"), SettingsLabelStyle::Heading);
    preflightToggle.setButtonText (TRANS ("Pre-flight subprocess validation (slower load, safer)"));
    styledLabel (preflightHint,
                 TRANS ("Runs each new plugin inside a sandbox subprocess to verify it loads without crashing. Adds "
                        "~300-500 ms to the FIRST load of a plugin after the host starts; subsequent loads of the same "
                        "plugin are instant (cached). When OFF, plugins load immediately and the audio-thread watchdog "
                        "still protects against runtime crashes. Live Mode forces this OFF regardless of this toggle, "
                        "but your preference is preserved when leaving Live Mode."),
                 SettingsLabelStyle::Hint);

    styledLabel (nanHeading, TRANS ("NaN / Inf protection"), SettingsLabelStyle::Heading);
    nanToggle.setButtonText (TRANS ("Detect and silence NaN / Inf samples per slot"));
    styledLabel (nanHint,
                 TRANS ("Some plugins emit NaN or Inf samples when loaded in an invalid state. Those values propagate "
                        "through the chain (NaN x X = NaN) and produce silence or strange noise downstream. When ON, "
                        "the host scans each slot's output with vector instructions (early-out) and clears the "
                        "buffer if any non-finite value is detected - the rest of the chain stays clean.\nDenormal "
                        "protection (always active) and crash-catching on plugin load (always active) are built into "
                        "the engine and don't need toggles."),
                 SettingsLabelStyle::PlainHint);

    styledLabel (autoSaveHeading, TRANS ("Session auto-save"), SettingsLabelStyle::Heading);
    autoSaveToggle.setButtonText (TRANS ("Auto-save the current session"));
    styledLabel (intervalLabel, TRANS ("Save every:"), SettingsLabelStyle::Body);
    // The item texts are fixed; only the id (30, 60 or 120 seconds) is read back in
    // autoSaveIntervalChanged.
    intervalCombo.addItem ("30 s", seconds30);
    intervalCombo.addItem ("60 s", seconds60);
    intervalCombo.addItem ("120 s", seconds120);
    styledLabel (autoSaveHint,
                 TRANS ("Auto-save only writes when there's an open session and unsaved changes.\nSkipped while "
                        "plugins are still loading."),
                 SettingsLabelStyle::PlainHint);

    styledLabel (folderHeading, TRANS ("Sessions folder"), SettingsLabelStyle::SubHeading);
    applySettingsLabelStyle (folderPath, SettingsLabelStyle::Detail);
    changeFolderButton.setButtonText ("Change folder...");
    resetFolderButton.setButtonText ("Reset to Desktop");

    styledLabel (renderingHeading, TRANS ("Rendering"), SettingsLabelStyle::Heading);
    direct2DToggle.setButtonText (TRANS ("Use GPU rendering where the system offers it (this build draws in software)"));
    // The switch is kept so that a settings file moved between machines
    // keeps its choice, but this build draws through one renderer only.
    direct2DToggle.setTooltip (TRANS ("This build has one renderer: the interface is always drawn in software, so this "
                                      "switch changes nothing here. It is kept so that a settings file shared with "
                                      "the Windows build keeps its choice."));

    styledLabel (languageHeading, TRANS ("Language / Idioma"), SettingsLabelStyle::Heading);
    styledLabel (languageLabel, TRANS ("Language / Idioma") + ":", SettingsLabelStyle::Body);
    // Each language is named in itself, so a user who cannot read the
    // present one still finds their own.
    languageCombo.addItem ("English", englishId);
    // fromUTF8 is used because the name holds a non-ASCII letter, and a juce::String built from a
    // plain char literal expects ASCII.
    languageCombo.addItem (juce::String::fromUTF8 ("Español"), spanishId);

    // These run on user clicks and edits; the values set later with dontSendNotification do not
    // trigger them.
    preflightToggle.onClick = [this] { preflightToggled(); };
    nanToggle.onClick = [this] { nanInfToggled(); };
    autoSaveToggle.onClick = [this] { autoSaveToggled(); };
    intervalCombo.onChange = [this] { autoSaveIntervalChanged(); };
    changeFolderButton.onClick = [this] { changeSessionsFolderClicked(); };
    resetFolderButton.onClick = [this] { resetSessionsFolderClicked(); };
    direct2DToggle.onClick = [this] { direct2DToggled(); };
    languageCombo.onChange = [this] { languageChanged(); };

    // The children go on the inner content component, not on the tab, so that they scroll with the
    // viewport.
    for (auto* child : std::initializer_list<juce::Component*> {
             &preflightHeading, &preflightToggle, &preflightHint, &nanHeading, &nanToggle, &nanHint,
             &autoSaveHeading, &autoSaveToggle, &intervalLabel, &intervalCombo, &autoSaveHint, &folderHeading,
             &folderPath, &changeFolderButton, &resetFolderButton, &renderingHeading, &direct2DToggle,
             &languageHeading, &languageLabel, &languageCombo })
        content.addAndMakeVisible (child);
    // false: the viewport does not own content, which is a member of this tab and is destroyed
    // with it.
    viewport.setViewedComponent (&content, false);
    // Vertical scroll bar only; layOutControls always fits the controls to the width it is given.
    viewport.setScrollBarsShown (true, false);
    addAndMakeVisible (viewport);
}

// Everything shown without notification: opening the page changes nothing.
void AudioSettingsComponent::StabilityTab::showCurrentValues()
{
    // With no scan manager the pre-flight toggle keeps its default state, and preflightToggled
    // does nothing.
    if (scanManager != nullptr)
        preflightToggle.setToggleState (scanManager->isPreflightSubprocessEnabled(), juce::dontSendNotification);

    refreshSessionsFolderLabel();

    // A missing renderer key reads as true, so the switch shows as on until the user turns it off.
    if (auto* user = userSettings())
        direct2DToggle.setToggleState (user->getBoolValue (direct2DKey, true), juce::dontSendNotification);

    // Any stored language other than Spanish shows as English.
    if (settingsStore != nullptr)
        languageCombo.setSelectedId (getUiLanguage (*settingsStore) == UiLanguage::spanish ? spanishId : englishId,
                                     juce::dontSendNotification);

    // Without watchdog settings the toggle stays visible but disabled.
    if (watchdogSettings != nullptr)
        nanToggle.setToggleState (watchdogSettings->nanInfDetection.load(), juce::dontSendNotification);
    else
        nanToggle.setEnabled (false);

    if (sessionManager != nullptr)
    {
        autoSaveToggle.setToggleState (sessionManager->isAutoSaveEnabled(), juce::dontSendNotification);
        // An interval other than 30 or 120 shows as 60 s: a stored 45 displays "60 s", while the
        // manager keeps 45 until the user picks an item.
        const int seconds = sessionManager->getAutoSaveIntervalSeconds();
        intervalCombo.setSelectedId (seconds == 30 ? seconds30 : seconds == 120 ? seconds120 : seconds60,
                                     juce::dontSendNotification);
    }
    else
    {
        // Without a session manager both auto-save controls are disabled; the folder buttons stay
        // enabled, but their handlers return early.
        autoSaveToggle.setEnabled (false);
        intervalCombo.setEnabled (false);
    }
}

juce::PropertiesFile* AudioSettingsComponent::StabilityTab::userSettings() const
{
    // Null when there is no ApplicationProperties; callers then neither read nor write the
    // setting.
    return settingsStore != nullptr ? settingsStore->getUserSettings() : nullptr;
}

void AudioSettingsComponent::StabilityTab::refreshSessionsFolderLabel()
{
    // Shows the folder the manager reports now, so it is called again after each folder change;
    // "(default)" is shown when there is no manager.
    folderPath.setText (sessionManager != nullptr ? sessionManager->getSessionsFolder().getFullPathName()
                                                  : juce::String ("(default)"),
                        juce::dontSendNotification);
}

//==============================================================================
// Handlers.

void AudioSettingsComponent::StabilityTab::preflightToggled()
{
    // The toggle's new state is already set when onClick runs, so it is read and passed on as it
    // stands.
    if (scanManager != nullptr)
        scanManager->setPreflightSubprocessEnabled (preflightToggle.getToggleState());
}

void AudioSettingsComponent::StabilityTab::nanInfToggled()
{
    if (watchdogSettings != nullptr)
        watchdogSettings->setNanInfDetection (nanToggle.getToggleState());
}

void AudioSettingsComponent::StabilityTab::autoSaveToggled()
{
    if (sessionManager != nullptr)
        sessionManager->setAutoSaveEnabled (autoSaveToggle.getToggleState());
}

void AudioSettingsComponent::StabilityTab::autoSaveIntervalChanged()
{
    if (sessionManager == nullptr)
        return;

    // Id 0 (no selection) and any other id fall to default and change nothing.
    switch (intervalCombo.getSelectedId())
    {
        case seconds30:  sessionManager->setAutoSaveInterval (30); break;
        case seconds60:  sessionManager->setAutoSaveInterval (60); break;
        case seconds120: sessionManager->setAutoSaveInterval (120); break;
        default: break;
    }
}

void AudioSettingsComponent::StabilityTab::changeSessionsFolderClicked()
{
    if (sessionManager == nullptr)
        return;

    // The chooser answers through a callback; the SafePointer turns null if the tab is deleted
    // first, and the callback then does nothing.
    juce::Component::SafePointer<StabilityTab> safeThis (this);
    // Starts in the current sessions folder and lets the user pick a directory.
    FileChoosers::launch (sessionsFolderChooser,
                          { TRANS ("Choose where to keep your sessions"),
                            sessionManager->getSessionsFolder(),
                            {},
                            juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                            [safeThis] (const juce::Array<juce::File>& chosen)
                            {
                                if (safeThis != nullptr)
                                    safeThis->sessionsFolderChosen (chosen.isEmpty() ? juce::File() : chosen[0]);
                            } });
}

void AudioSettingsComponent::StabilityTab::sessionsFolderChosen (const juce::File& folder)
{
    if (folder == juce::File() || sessionManager == nullptr)
        return;
    // Chosen in Config Mode, answered after Live Mode locked the page.
    if (! isEnabled())
    {
        PerformanceMode::showLockedAlert (TRANS ("Changing the sessions folder"));
        return;
    }

    // The label is refreshed from the manager rather than from folder, so it shows the folder the
    // manager kept.
    sessionManager->setSessionsFolder (folder);
    refreshSessionsFolderLabel();
}

void AudioSettingsComponent::StabilityTab::resetSessionsFolderClicked()
{
    if (sessionManager == nullptr)
        return;

    // An empty File is handed to the manager; the label then shows whichever folder the manager
    // reports.
    sessionManager->setSessionsFolder (juce::File());
    refreshSessionsFolderLabel();
}

void AudioSettingsComponent::StabilityTab::direct2DToggled()
{
    if (auto* user = userSettings())
    {
        // Stored under direct2DKey and saved straight away.
        user->setValue (direct2DKey, direct2DToggle.getToggleState());
        SettingsFileWriter::saveIfNeeded (*user);
    }

    // The callback runs whether or not a settings file was written.
    if (onDisplaySettingsChanged)
        onDisplaySettingsChanged();
}

void AudioSettingsComponent::StabilityTab::languageChanged()
{
    if (settingsStore == nullptr)
        return;

    // Any id other than Spanish, 0 included, selects English.
    const int language = languageCombo.getSelectedId() == spanishId ? UiLanguage::spanish : UiLanguage::english;
    if (auto* user = userSettings())
    {
        // Stored in the form storedUiLanguage gives, not as the combo id.
        user->setValue (UiLanguage::settingKey, storedUiLanguage (language));
        SettingsFileWriter::saveIfNeeded (*user);
    }

    // Only texts made from now on follow; the restart notice is the first.
    applyUiLanguage (language);
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Restart required"),
                        TRANS ("Restart Zantoq Engineer Corvane to apply the language change."));
}

//==============================================================================
// Layout.

void AudioSettingsComponent::StabilityTab::resized()
{
    // The viewport always fills the page; only the content inside it changes size.
    viewport.setBounds (getLocalBounds());
    int width = getWidth();
    // The first pass runs at full width. When the controls need more height than the page has, the
    // scroll bar appears and takes width, so a second pass lays out at the narrower width.
    // Example: on a page 600 high the first pass returns 712, so the second pass runs at width
    // minus the bar thickness.
    int height = layOutControls (width);
    if (height > getHeight())
    {
        width -= viewport.getScrollBarThickness();
        height = layOutControls (width);
    }
    // The content is at least as tall as the page, so a tall window shows no scroll bar.
    content.setSize (width, juce::jmax (getHeight(), height));
}

int AudioSettingsComponent::StabilityTab::layOutControls (int width)
{
    // The 10000 height leaves removeFromTop room enough that no row is cut short; only the height
    // actually used is returned.
    const juce::Rectangle<int> page (0, 0, width, 10000);
    auto area = page.reduced (16, 12);
    // row takes a slice off the top for a control; gap only skips that height.
    auto row = [&area] (int height) { return area.removeFromTop (height); };
    auto gap = [&area] (int height) { area.removeFromTop (height); };

    preflightHeading.setBounds (row (30));
    gap (4);
    preflightToggle.setBounds (row (32));
    gap (2);
    preflightHint.setBounds (row (76));
    gap (10);
    nanHeading.setBounds (row (30));
    gap (6);
    nanToggle.setBounds (row (32));
    gap (4);
    nanHint.setBounds (row (76));
    gap (10);
    autoSaveHeading.setBounds (row (30));
    gap (4);
    {
        auto line = row (32);
        // The toggle takes at most 280 pixels; on a narrower line it takes the whole width, and
        // the label and combo get zero width.
        autoSaveToggle.setBounds (line.removeFromLeft (juce::jmin (line.getWidth(), 280)));
        line.removeFromLeft (10);
        intervalLabel.setBounds (line.removeFromLeft (110));
        intervalCombo.setBounds (line.removeFromLeft (110));
    }
    gap (4);
    autoSaveHint.setBounds (row (44));
    gap (10);
    folderHeading.setBounds (row (30));
    gap (4);
    folderPath.setBounds (row (32));
    gap (2);
    {
        auto line = row (32);
        changeFolderButton.setBounds (line.removeFromLeft (150));
        line.removeFromLeft (10);
        resetFolderButton.setBounds (line.removeFromLeft (150));
    }
    gap (10);
    renderingHeading.setBounds (row (30));
    gap (4);
    direct2DToggle.setBounds (row (32));
    gap (10);
    languageHeading.setBounds (row (30));
    gap (4);
    {
        auto line = row (32);
        languageLabel.setBounds (line.removeFromLeft (160));
        languageCombo.setBounds (line.removeFromLeft (160));
    }
    // The bottom of the last row plus the 12-pixel bottom margin: 12 top margin + 688 of rows and
    // gaps = 700, so the present layout returns 712.
    return area.getY() + 12;
}
} // namespace zq
