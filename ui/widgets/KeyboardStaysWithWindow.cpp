/*
 * Walks the content's tree, turning off keyboard focus for every descendant except text editors
 * and listening to each one. componentChildrenChanged then catches components added later, a
 * component moved out of the content loses the listener, and the destructor unregisters from the
 * whole tree.
 */
#include "ui/widgets/KeyboardStaysWithWindow.h"

namespace zq
{
KeyboardStaysWithWindow::KeyboardStaysWithWindow (juce::Component& windowContent) : content (windowContent)
{
    content.addComponentListener (this);
    keepKeysAwayFromChildrenOf (content);
}

KeyboardStaysWithWindow::~KeyboardStaysWithWindow()
{
    stopWatching (content);
    content.removeComponentListener (this);
}

bool KeyboardStaysWithWindow::mayHoldKeys (const juce::Component& component)
{
    // Only TextEditor and its subclasses pass.
    return dynamic_cast<const juce::TextEditor*> (&component) != nullptr;
}

void KeyboardStaysWithWindow::componentChildrenChanged (juce::Component& parent)
{
    keepKeysAwayFromChildrenOf (parent);
}

void KeyboardStaysWithWindow::componentParentHierarchyChanged (juce::Component& component)
{
    // Called for watched components when an ancestor changes; the content and its remaining
    // descendants stay watched.
    if (&component != &content && ! content.isParentOf (&component))
        component.removeComponentListener (this);
}

void KeyboardStaysWithWindow::keepKeysAwayFromChildrenOf (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
    {
        if (! mayHoldKeys (*child))
            child->setWantsKeyboardFocus (false);
        // Adding a listener twice keeps one.
        child->addComponentListener (this);
        // Recursion also reaches a subtree that was added in one step.
        keepKeysAwayFromChildrenOf (*child);
    }
}

void KeyboardStaysWithWindow::stopWatching (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
    {
        child->removeComponentListener (this);
        stopWatching (*child);
    }
}
} // namespace zq
