#include "ui/session/WelcomeSessionPanel.h"

#include "ui/session/StartupPanelStyle.h"
#include "services/NoticeWindow.h"

namespace zq
{
namespace
{
using Style = StartupPanelStyle;

void styleActionButton (juce::TextButton& button, const juce::String& text)
{
    button.setButtonText (text);
    button.setColour (juce::TextButton::buttonColourId, Style::accent);
    button.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
}
} // namespace

WelcomeSessionPanel::WelcomeSessionPanel (const juce::StringArray& recentPaths, ResultCallback resultCallback,
                                          juce::AudioDeviceManager& deviceManager)
    : recentSessionPaths (recentPaths),
      onResult (std::move (resultCallback)),
      chooser (deviceManager)
{
    // The window's title names the panel for the desktop's window list.
    setName (TRANS ("Welcome to Zantoq Engineer Corvane"));

    titleLabel.setText (TRANS ("Welcome to Zantoq Engineer Corvane"), juce::dontSendNotification);
    titleLabel.setFont (juce::Font (24.0f, juce::Font::bold));
    titleLabel.setJustificationType (juce::Justification::centred);
    titleLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    // A press on the title reaches the panel and starts dragging it.
    titleLabel.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (titleLabel);

    subtitleLabel.setText (TRANS ("Choose how to start this run."), juce::dontSendNotification);
    subtitleLabel.setFont (juce::Font (16.0f, juce::Font::plain));
    subtitleLabel.setJustificationType (juce::Justification::centred);
    subtitleLabel.setColour (juce::Label::textColourId, juce::Colour (0xffd3d3d3));
    addAndMakeVisible (subtitleLabel);

    addAndMakeVisible (chooser);

    styleActionButton (newSessionButton, TRANS ("Create a new session..."));
    newSessionButton.onClick = [this] { finish (newSession, {}); };
    addAndMakeVisible (newSessionButton);

    styleActionButton (openSessionButton, TRANS ("Open a session from disk..."));
    openSessionButton.onClick = [this] { finish (openSession, {}); };
    addAndMakeVisible (openSessionButton);

    styleActionButton (continueButton, TRANS ("Continue without a session"));
    continueButton.onClick = [this] { finish (continueWithout, {}); };
    addAndMakeVisible (continueButton);

    addRecentSessionButtons();

    constrainer.setSizeLimits (minWidth, minHeight, maxWidth, maxHeight);
    addAndMakeVisible (resizeCorner);

    setSize (panelWidth, defaultHeightFor (recentSessionPaths.size()));
}

WelcomeSessionPanel::~WelcomeSessionPanel() = default;

void WelcomeSessionPanel::addRecentSessionButtons()
{
    if (recentSessionPaths.isEmpty())
        return;

    recentHeading.setText (TRANS ("Recent sessions"), juce::dontSendNotification);
    recentHeading.setFont (juce::Font (17.0f, juce::Font::bold));
    recentHeading.setColour (juce::Label::textColourId, juce::Colours::white);
    addAndMakeVisible (recentHeading);

    const int shown = juce::jmin (recentSessionPaths.size(), maxRecentButtons);
    for (int i = 0; i < shown; ++i)
    {
        const auto path = recentSessionPaths[i];
        // The folder is the session's name; it is shown as the user gave it.
        auto button = std::make_unique<juce::TextButton> (juce::File (path).getParentDirectory().getFileName());
        button->onClick = [this, path] { finish (openRecentSession, path); };
        addAndMakeVisible (*button);
        recentButtons.push_back (std::move (button));
    }
}

int WelcomeSessionPanel::defaultHeightFor (int recentCount)
{
    if (recentCount <= 0)
        return heightWithoutRecent;
    return heightWithRecentHeading + heightPerRecentButton * juce::jmin (recentCount, maxRecentButtons);
}

WelcomeSessionPanel* WelcomeSessionPanel::show (const juce::StringArray& recentPaths, ResultCallback resultCallback,
                                                juce::AudioDeviceManager& deviceManager)
{
    auto* panel = new WelcomeSessionPanel (recentPaths, std::move (resultCallback), deviceManager);
    // Shortened where the toolbar and the notices leave it less room, down
    // to its three choices, whole: the recent sessions that no longer fit
    // are left out. The notices give way for the newest of them where they
    // can.
    Style::showModal (*panel, heightWithoutRecent, defaultHeightFor (juce::jmin (recentPaths.size(), 1)));
    return panel;
}

void WelcomeSessionPanel::finish (int result, const juce::String& path)
{
    // The callback is told first: the modal manager deletes the panel once
    // its modal state has ended.
    if (onResult)
        onResult (result, path);
    exitModalState (result);
}

// A notice the program put up meanwhile is not "elsewhere": its OK closes
// the notice and leaves the panel open.
bool WelcomeSessionPanel::canModalEventBeSentToComponent (const juce::Component* target)
{
    return NoticeWindow::isInsideNotice (target);
}

// A click on another window of the program closes the panel; nothing is
// chosen.
void WelcomeSessionPanel::inputAttemptWhenModal()
{
    exitModalState (dismissed);
}

void WelcomeSessionPanel::mouseDown (const juce::MouseEvent& event)
{
    dragger.startDraggingComponent (this, event);
}

void WelcomeSessionPanel::mouseDrag (const juce::MouseEvent& event)
{
    dragger.dragComponent (this, event, &constrainer);
}

void WelcomeSessionPanel::paint (juce::Graphics& g)
{
    Style::paintPanel (g, *this);
}

void WelcomeSessionPanel::resized()
{
    auto area = Style::contentArea (getLocalBounds(), sideMargin, topMargin);

    titleLabel.setBounds (Style::takeTop (area, 44));
    Style::takeTop (area, 8);
    subtitleLabel.setBounds (Style::takeTop (area, 26));
    Style::takeTop (area, 18);
    chooser.setBounds (Style::takeTop (area, DeviceChooserComponent::preferredHeight));
    Style::takeTop (area, 18);
    // Below the default height the three choices share what is left
    // equally, rather than the last one being squeezed.
    constexpr int choiceGap = 10;
    const int choiceHeight = juce::jlimit (0, 56, (area.getHeight() - 2 * choiceGap) / 3);
    newSessionButton.setBounds (Style::takeTop (area, choiceHeight));
    Style::takeTop (area, choiceGap);
    openSessionButton.setBounds (Style::takeTop (area, choiceHeight));
    Style::takeTop (area, choiceGap);
    continueButton.setBounds (Style::takeTop (area, choiceHeight));

    // The recent sessions that fit whole, newest first: a panel shortened
    // to stand clear of the toolbar and the notices leaves the older ones
    // out rather than squeeze a button too short to read or to hit. The
    // heading goes with the last of them.
    constexpr int headingGap = 20, headingHeight = 30, recentGap = 8, recentHeight = 38;
    const bool anyRecentFits = area.getHeight() >= headingGap + headingHeight + recentGap + recentHeight;
    recentHeading.setVisible (! recentButtons.empty() && anyRecentFits);
    if (recentHeading.isVisible())
    {
        Style::takeTop (area, headingGap);
        recentHeading.setBounds (Style::takeTop (area, headingHeight));
        Style::takeTop (area, recentGap);
    }
    for (auto& button : recentButtons)
    {
        button->setVisible (anyRecentFits && area.getHeight() >= recentHeight);
        if (! button->isVisible())
            continue;
        button->setBounds (Style::takeTop (area, recentHeight));
        Style::takeTop (area, 4);
    }

    resizeCorner.setBounds (getWidth() - resizeCornerSize, getHeight() - resizeCornerSize, resizeCornerSize,
                            resizeCornerSize);
}
} // namespace zq
