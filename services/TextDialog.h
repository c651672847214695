#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// An alert window that asks for text: its fields take every key typed from
// the moment it shows, so a name typed at once (as users do) is the name
// given, and Return confirms it.
//
// The framework's alert window puts its buttons ahead of its fields in the
// keyboard focus order, so when the display gives the dialog the focus (a
// window manager does that once it has put the window on the screen) its
// first button takes the keys: letters went nowhere and Return pressed OK on
// the suggested text. And a focus request made before the window is on the
// screen cannot be granted and is not repeated. So here the fields come
// first, and the first field asks for the focus again once the window is on
// the screen. Message thread only.
class TextDialog : public juce::AlertWindow
{
public:
    TextDialog (const juce::String& title, const juce::String& message, juce::MessageBoxIconType icon,
                juce::Component* associatedComponent);

    // A field, before the buttons in the focus order. The first field added
    // has its text selected, so typing replaces the suggestion.
    void addField (const juce::String& name, const juce::String& text, const juce::String& label);

    void broughtToFront() override;

private:
    // Gives the first field the keys unless a field already has them.
    void focusFirstField();
    juce::TextEditor* firstField() const;
    bool aFieldHasTheKeys() const;

    juce::StringArray fieldNames;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TextDialog)
};
} // namespace zq
