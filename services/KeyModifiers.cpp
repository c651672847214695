#include "services/KeyModifiers.h"

namespace zq
{
namespace
{
KeyModifiers::Fake* activeFake = nullptr;
}

juce::ModifierKeys KeyModifiers::now()
{
    return activeFake != nullptr ? activeFake->held : juce::ModifierKeys::getCurrentModifiersRealtime();
}

KeyModifiers::Fake::Fake (juce::ModifierKeys keys) : held (keys), previous (activeFake)
{
    activeFake = this;
}

KeyModifiers::Fake::~Fake()
{
    activeFake = previous;
}
} // namespace zq
