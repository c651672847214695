#include "ui/widgets/KeyboardStaysWithWindow.h"

namespace zq
{
KeyboardStaysWithWindow::KeyboardStaysWithWindow (juce::Component& windowContent) : content (windowContent)
{
    auto& desktop = juce::Desktop::getInstance();
    desktop.addGlobalMouseListener (this);
    desktop.addFocusChangeListener (this);
}

KeyboardStaysWithWindow::~KeyboardStaysWithWindow()
{
    auto& desktop = juce::Desktop::getInstance();
    desktop.removeFocusChangeListener (this);
    desktop.removeGlobalMouseListener (this);
}

bool KeyboardStaysWithWindow::mayHoldKeys (const juce::Component& component)
{
    return dynamic_cast<const juce::TextEditor*> (&component) != nullptr;
}

void KeyboardStaysWithWindow::mouseDown (const juce::MouseEvent&)
{
    takeKeysBack();
}

void KeyboardStaysWithWindow::globalFocusChanged (juce::Component*)
{
    takeKeysBack();
}

void KeyboardStaysWithWindow::takeKeysBack()
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused == nullptr || focused == &content || ! content.isParentOf (focused) || mayHoldKeys (*focused)
        || ! content.isShowing())
        return;
    content.grabKeyboardFocus();
}
} // namespace zq
