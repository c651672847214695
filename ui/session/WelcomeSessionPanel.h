#pragma once

#include "ui/session/DeviceChooserComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace zq
{
// The panel that greets the user at start-up when no session is open: the
// audio interface can be chosen first (every change applies at once), then
// how to start: a new session, one from disk, none at all, or one of the
// newest recent sessions with one click. It only reports the choice; the
// owner carries it out once the panel has gone.
class WelcomeSessionPanel : public juce::Component
{
public:
    enum Result
    {
        dismissed = 0,       // a click elsewhere or another modal dismissal
        newSession = 1,
        openSession = 2,
        continueWithout = 3,
        openRecentSession = 4 // comes with the session file's path
    };

    static constexpr int panelWidth = 640;
    static constexpr int heightWithoutRecent = 448;
    static constexpr int heightWithRecentHeading = 502;
    static constexpr int heightPerRecentButton = 42;
    static constexpr int maxRecentButtons = 6;
    static constexpr int sideMargin = 24;
    static constexpr int topMargin = 18;
    static constexpr int resizeCornerSize = 18;
    static constexpr int minWidth = 560, maxWidth = 1400;
    static constexpr int minHeight = 420, maxHeight = 1200;

    using ResultCallback = std::function<void (int result, juce::String path)>;

    WelcomeSessionPanel (const juce::StringArray& recentSessionPaths, ResultCallback onResult,
                         juce::AudioDeviceManager& deviceManager);
    ~WelcomeSessionPanel() override;

    // Builds the panel and shows it as a modal window tied to and centred
    // over the window the user works in; it deletes itself when its modal
    // state ends.
    static WelcomeSessionPanel* show (const juce::StringArray& recentSessionPaths, ResultCallback onResult,
                                      juce::AudioDeviceManager& deviceManager);

    static int defaultHeightFor (int recentCount);

    // Reports the result to onResult, then leaves the modal state with it.
    void finish (int result, const juce::String& path);

    void mouseDown (const juce::MouseEvent& event) override;
    void mouseDrag (const juce::MouseEvent& event) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void inputAttemptWhenModal() override;
    bool canModalEventBeSentToComponent (const juce::Component* target) override;

    const juce::StringArray recentSessionPaths;
    ResultCallback onResult;
    DeviceChooserComponent chooser;
    juce::Label titleLabel, subtitleLabel, recentHeading;
    juce::TextButton newSessionButton, openSessionButton, continueButton;
    std::vector<std::unique_ptr<juce::TextButton>> recentButtons;

private:
    void addRecentSessionButtons();

    juce::ComponentDragger dragger;
    juce::ComponentBoundsConstrainer constrainer;
    juce::ResizableCornerComponent resizeCorner { this, &constrainer };

    JUCE_DECLARE_NON_COPYABLE (WelcomeSessionPanel)
};
} // namespace zq
