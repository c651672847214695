/*
 * Builds the modal picker for a session whose audio interface could not be used: a title, a
 * message naming the interface and any error, a DeviceChooserComponent on the shared device
 * manager, and a Continue button. show allocates the panel and passes it to
 * StartupPanelStyle::showModal with its own height as both least and wanted height, so it is not
 * shortened below its full content. The modal state is entered with deletion on dismissal, so the
 * caller must not delete the returned pointer, and that pointer dangles once the panel closes.
 * Each way out ends the modal state with 1, because choices made in the chooser take effect at
 * once.
 */
#include "ui/session/SessionDevicePickerPanel.h"

#include "ui/session/StartupPanelStyle.h"
#include "services/NoticeWindow.h"

namespace zq
{
namespace
{
using Style = StartupPanelStyle;
} // namespace

SessionDevicePickerPanel::SessionDevicePickerPanel (juce::AudioDeviceManager& deviceManager,
                                                    const juce::String& interfaceName,
                                                    const juce::String& errorText)
    : chooser (deviceManager)
{
    titleLabel.setText (TRANS ("Session audio interface not available"), juce::dontSendNotification);
    titleLabel.setFont (juce::Font (22.0f, juce::Font::bold));
    titleLabel.setJustificationType (juce::Justification::centred);
    titleLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    addAndMakeVisible (titleLabel);

    messageLabel.setText (messageFor (interfaceName, errorText), juce::dontSendNotification);
    messageLabel.setFont (juce::Font (15.0f, juce::Font::plain));
    messageLabel.setJustificationType (juce::Justification::topLeft);
    messageLabel.setColour (juce::Label::textColourId, juce::Colour (0xffd3d3d3));
    addAndMakeVisible (messageLabel);

    addAndMakeVisible (chooser);

    continueButton.setButtonText (TRANS ("Continue"));
    continueButton.setColour (juce::TextButton::buttonColourId, Style::accent);
    continueButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    // 1 is the only exit code this panel uses; inputAttemptWhenModal returns it too.
    continueButton.onClick = [this] { exitModalState (1); };
    addAndMakeVisible (continueButton);

    // panelHeight is the sum of the slices resized() takes: 36 + 34 + 10 + 100 + 12 + 106 + 16 +
    // 48 = 362.
    setSize (panelWidth, panelHeight);
}

SessionDevicePickerPanel::~SessionDevicePickerPanel() = default;

juce::String SessionDevicePickerPanel::messageFor (const juce::String& interfaceName, const juce::String& errorText)
{
    const auto quoted = "\"" + interfaceName + "\"";
    const auto rest = TRANS ("Pick an interface to use. The session's input/output routing is kept as saved and "
                             "lights up for the channels this interface has; the rest stay silent until the "
                             "original interface is connected.");
    // With interface "X" and error "busy" this reads: ...the audio interface "X" which could not
    // be opened: busy. Pick an interface...
    if (errorText.isNotEmpty())
        return TRANS ("This session was created with the audio interface") + " " + quoted + " "
               + TRANS ("which could not be opened:") + " " + errorText + ". " + rest;

    return TRANS ("This session was created with the audio interface") + " " + quoted + " "
           + TRANS ("which is not available right now.") + " " + rest;
}

SessionDevicePickerPanel* SessionDevicePickerPanel::show (juce::AudioDeviceManager& deviceManager,
                                                          const juce::String& interfaceName,
                                                          const juce::String& errorText)
{
    auto* panel = new SessionDevicePickerPanel (deviceManager, interfaceName, errorText);
    // The full height is given as both the least and the wanted height.
    Style::showModal (*panel, panel->getHeight(), panel->getHeight());
    return panel;
}

void SessionDevicePickerPanel::paint (juce::Graphics& g)
{
    Style::paintPanel (g, *this);
}

void SessionDevicePickerPanel::resized()
{
    // takeTop clamps each slice to what is left, so a panel shorter than 362 loses its button row
    // first and then the lower part of the chooser.
    auto area = Style::contentArea (getLocalBounds(), sideMargin, topMargin);

    titleLabel.setBounds (Style::takeTop (area, titleHeight));
    Style::takeTop (area, 10);
    messageLabel.setBounds (Style::takeTop (area, messageHeight));
    Style::takeTop (area, 12);
    chooser.setBounds (Style::takeTop (area, DeviceChooserComponent::preferredHeight));
    Style::takeTop (area, 16);
    auto buttonRow = Style::takeTop (area, buttonHeight);
    // The button is centred, and narrowed to the row's width when the panel is under 220 + 2 × 24
    // = 268 wide.
    continueButton.setBounds (buttonRow.withSizeKeepingCentre (juce::jmin (buttonWidth, buttonRow.getWidth()),
                                                               buttonRow.getHeight()));
}

// A notice the program put up meanwhile is not "elsewhere": its OK closes
// the notice and leaves the panel open.
bool SessionDevicePickerPanel::canModalEventBeSentToComponent (const juce::Component* target)
{
    return NoticeWindow::isInsideNotice (target);
}

// A click on another window of the program closes the picker as "Continue"
// does.
void SessionDevicePickerPanel::inputAttemptWhenModal()
{
    exitModalState (1);
}
} // namespace zq
