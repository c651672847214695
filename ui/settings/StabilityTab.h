#pragma once

#include "ui/settings/AudioSettingsComponent.h"

#include <functional>
#include <memory>

namespace zq
{
class PluginScanManager;
class SessionManager;
class WatchdogSettings;

// The "Stability" page: pre-flight validation, NaN/Inf silencing, session
// auto-save and its interval, the sessions folder, the renderer switch and
// the interface language. Every choice goes at once to the manager that
// owns it or into the user settings file; only the language waits for a
// restart. Any pointer may be null: the controls it serves are then
// disabled or do nothing. Message thread only.
class AudioSettingsComponent::StabilityTab : public juce::Component
{
public:
    // The user setting of the renderer switch, read by the main window.
    static constexpr const char* direct2DKey = "useDirect2DRendering";

    StabilityTab (WatchdogSettings* watchdog, SessionManager* sessions, juce::ApplicationProperties* settings,
                  PluginScanManager* scanManager, std::function<void()> onDisplaySettingsChanged);
    ~StabilityTab() override;

    void resized() override;

    void refreshSessionsFolderLabel();

    void preflightToggled();
    void nanInfToggled();
    void autoSaveToggled();
    void autoSaveIntervalChanged();
    void changeSessionsFolderClicked();
    void sessionsFolderChosen (const juce::File& folder);
    void resetSessionsFolderClicked();
    void direct2DToggled();
    void languageChanged();

    PluginScanManager* const scanManager;
    juce::Label preflightHeading;
    juce::ToggleButton preflightToggle;
    juce::Label preflightHint;
    WatchdogSettings* const watchdogSettings;
    juce::Label nanHeading;
    juce::ToggleButton nanToggle;
    juce::Label nanHint;
    SessionManager* const sessionManager;
    juce::Label autoSaveHeading;
    juce::ToggleButton autoSaveToggle;
    juce::Label intervalLabel;
    juce::ComboBox intervalCombo;
    juce::Label autoSaveHint;
    juce::Label folderHeading;
    juce::Label folderPath;
    juce::TextButton changeFolderButton, resetFolderButton;
    std::unique_ptr<juce::FileChooser> sessionsFolderChooser;
    juce::Label renderingHeading;
    juce::ToggleButton direct2DToggle;
    juce::ApplicationProperties* const settingsStore;
    juce::Label languageHeading;
    juce::Label languageLabel;
    juce::ComboBox languageCombo;
    std::function<void()> onDisplaySettingsChanged;

private:
    void createControls();
    // Places the controls on a page of this width; returns the height they need.
    int layOutControls (int width);
    void showCurrentValues();
    juce::PropertiesFile* userSettings() const;

    // The page scrolls where the window is shorter than its controls, so the
    // last sections stay in reach at the window's least size.
    juce::Viewport viewport;
    juce::Component content;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StabilityTab)
};
} // namespace zq
