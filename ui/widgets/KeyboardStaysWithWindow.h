#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// Keeps the keyboard with one window's content, whatever inside it is
// clicked. The framework gives the keyboard focus to a button or a picker
// that is clicked, and then Return clicks that button again and the arrow
// keys step that picker's choice: on stage a stray Return or a page-turner
// pedal's arrow would switch Live Mode off, undo Mute All or re-route a
// channel without a word. Here a click leaves the keys with the content
// itself, whose own keys are the window's documented ones, and so does focus
// that reaches a control any other way (Tab). A text field being typed in
// (a channel's name) keeps the keys it needs.
//
// One place for the whole window, controls made later (columns, slots,
// snapshot buttons) included. Message thread only.
class KeyboardStaysWithWindow final : private juce::MouseListener,
                                      private juce::FocusChangeListener
{
public:
    explicit KeyboardStaysWithWindow (juce::Component& content);
    ~KeyboardStaysWithWindow() override;

    // Whether component may keep the keyboard focus inside the content.
    static bool mayHoldKeys (const juce::Component& component);

private:
    // After the framework has handed the focus to what was pressed, before
    // any key can reach it.
    void mouseDown (const juce::MouseEvent& event) override;
    void globalFocusChanged (juce::Component* focused) override;
    void takeKeysBack();

    juce::Component& content;

    JUCE_DECLARE_NON_COPYABLE (KeyboardStaysWithWindow)
};
} // namespace zq
