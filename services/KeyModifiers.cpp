/*
 * Answers the held modifier keys from the newest live fake, otherwise from the system's realtime
 * state. Each fake restores the one it displaced when destroyed.
 */
#include "services/KeyModifiers.h"

namespace zq
{
namespace
{
KeyModifiers::Fake* activeKeyModifiersFake = nullptr;
}

juce::ModifierKeys KeyModifiers::now()
{
    return activeKeyModifiersFake != nullptr ? activeKeyModifiersFake->held : juce::ModifierKeys::getCurrentModifiersRealtime();
}

KeyModifiers::Fake::Fake (juce::ModifierKeys keys) : held (keys), previous (activeKeyModifiersFake)
{
    activeKeyModifiersFake = this;
}

KeyModifiers::Fake::~Fake()
{
    activeKeyModifiersFake = previous;
}
} // namespace zq
