#include "services/TextDialog.h"

namespace zq
{
TextDialog::TextDialog (const juce::String& title, const juce::String& message, juce::MessageBoxIconType icon,
                        juce::Component* associatedComponent)
    : juce::AlertWindow (title, message, icon, associatedComponent)
{
}

void TextDialog::addField (const juce::String& name, const juce::String& text, const juce::String& label)
{
    addTextEditor (name, text, label);
    auto* field = getTextEditor (name);
    // The buttons have the framework's order 1; among equal orders the one
    // higher up comes first, and the fields sit above the buttons.
    field->setExplicitFocusOrder (1);
    // The suggestion is selected once, here. Selected again whenever the
    // field takes the focus, it would be what was typed before the focus
    // came that the next key replaced.
    field->setSelectAllWhenFocused (false);
    if (fieldNames.isEmpty())
        field->selectAll();
    fieldNames.add (name);
}

juce::TextEditor* TextDialog::firstField() const
{
    return fieldNames.isEmpty() ? nullptr : getTextEditor (fieldNames[0]);
}

bool TextDialog::aFieldHasTheKeys() const
{
    for (const auto& name : fieldNames)
        if (auto* field = getTextEditor (name); field != nullptr && field->hasKeyboardFocus (false))
            return true;
    return false;
}

void TextDialog::focusFirstField()
{
    if (auto* field = firstField(); field != nullptr && ! aFieldHasTheKeys())
        field->grabKeyboardFocus();
}

// Also called when the display has put the window on the screen: only then
// can the focus be given, and the request made before was dropped. A
// button the user chose with Tab keeps the keys.
void TextDialog::broughtToFront()
{
    juce::AlertWindow::broughtToFront();
    if (! hasKeyboardFocus (true))
        focusFirstField();
}
} // namespace zq
