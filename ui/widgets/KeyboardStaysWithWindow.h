#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// Keeps the keyboard with one window's content. The framework lets a button
// or a picker take the keyboard focus, by a click or by Tab and Shift+Tab,
// and then Return clicks that button again and the arrow keys step that
// picker's choice: on stage a stray Return or a page-turner pedal's arrow
// would switch Bypass All on, leave Live Mode or re-route a channel without
// a word. So no control inside the content wants the keyboard focus at all:
// a click leaves the keys with the content itself, whose own keys are the
// window's documented ones, and Tab finds nothing to move them to, however
// many keys the window reads in one go. A text field being typed in (a
// channel's name) keeps the keys it needs.
//
// One place for the whole window: controls made later (columns, slots,
// snapshot buttons) give up the focus the moment they are added, before any
// key can reach them. Message thread only.
class KeyboardStaysWithWindow final : private juce::ComponentListener
{
public:
    explicit KeyboardStaysWithWindow (juce::Component& content);
    ~KeyboardStaysWithWindow() override;

    // Whether component may keep the keyboard focus inside the content.
    static bool mayHoldKeys (const juce::Component& component);

private:
    // Every component inside the content is watched for children added.
    void componentChildrenChanged (juce::Component& parent) override;
    // A component taken out of the content is watched no longer.
    void componentParentHierarchyChanged (juce::Component& component) override;
    void keepKeysAwayFromChildrenOf (juce::Component& parent);
    void stopWatching (juce::Component& parent);

    juce::Component& content;

    JUCE_DECLARE_NON_COPYABLE (KeyboardStaysWithWindow)
};
} // namespace zq
