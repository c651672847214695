#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
class RackChannel;
}

namespace zq::test
{
// Puts slotElement into the given slot as a stored rack holds it (a session
// or a snapshot read back), not as a copy of another slot: the channel is
// restored from its own state with that slot replaced, so a plug-in that
// does not load is kept as a missing one.
void restoreAsStoredSlot (RackChannel& channel, int slot, const juce::XmlElement& slotElement);
} // namespace zq::test
