#pragma once

#include "ui/session/DeviceChooserComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// The small modal panel shown when an opened session's audio interface is
// missing, or present but would not open: it names the interface and lets
// the user pick another one, while the session's routing stays as saved.
// It has no result of its own: every way of closing it means going on with
// whatever device is open now.
class SessionDevicePickerPanel : public juce::Component
{
public:
    static constexpr int panelWidth = 560;
    static constexpr int sideMargin = 24;
    static constexpr int topMargin = 18;
    static constexpr int titleHeight = 34;
    static constexpr int messageHeight = 100;
    static constexpr int buttonWidth = 220;
    static constexpr int buttonHeight = 48;
    // Exactly the content: margins, title, message, chooser, button row and
    // the gaps between them.
    static constexpr int panelHeight = 2 * topMargin + titleHeight + 10 + messageHeight + 12
                                       + DeviceChooserComponent::preferredHeight + 16 + buttonHeight;

    // errorText empty: the interface is missing; otherwise it is present
    // but opening it failed with that text.
    SessionDevicePickerPanel (juce::AudioDeviceManager& deviceManager, const juce::String& interfaceName,
                              const juce::String& errorText = {});
    ~SessionDevicePickerPanel() override;

    // Builds the panel and shows it as a modal window centred on the primary
    // display; it deletes itself when its modal state ends.
    static SessionDevicePickerPanel* show (juce::AudioDeviceManager& deviceManager,
                                           const juce::String& interfaceName, const juce::String& errorText = {});

    static juce::String messageFor (const juce::String& interfaceName, const juce::String& errorText);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void inputAttemptWhenModal() override;
    bool canModalEventBeSentToComponent (const juce::Component* target) override;

    DeviceChooserComponent chooser;
    juce::Label titleLabel, messageLabel;
    juce::TextButton continueButton;

    JUCE_DECLARE_NON_COPYABLE (SessionDevicePickerPanel)
};
} // namespace zq
