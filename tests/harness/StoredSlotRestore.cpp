/*
 * Takes the channel's own saved XML and removes every slot element whose index matches. It then
 * appends a copy of the given element carrying that index and restores the channel from the
 * result.
 */
#include "harness/StoredSlotRestore.h"

#include "engine/RackChannel.h"
#include "engine/RackStateXml.h"

namespace zq::test
{
void restoreAsStoredSlot (RackChannel& channel, int slot, const juce::XmlElement& slotElement)
{
    auto stored = channel.saveToXml();
    jassert (stored != nullptr);
    for (auto* element = stored->getFirstChildElement(); element != nullptr;)
    {
        // The next sibling is read first because removing the element deletes it.
        auto* next = element->getNextElement();
        if (element->hasTagName (RackStateXml::slotTag) && element->getIntAttribute ("index", -1) == slot)
            stored->removeChildElement (element, true);
        element = next;
    }
    auto* replacement = new juce::XmlElement (slotElement);
    replacement->setAttribute ("index", slot);
    stored->addChildElement (replacement);
    channel.restoreFromXml (*stored);
}
} // namespace zq::test
