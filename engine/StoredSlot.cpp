/*
 * Turns one Slot element into a StoredSlot, reading each part with the RackStateXml rules and
 * writing one EntryProblemLog line per damaged part. A part that cannot be read keeps its default.
 */
#include "engine/StoredSlot.h"

#include "engine/RackStateXml.h"
#include "services/EntryProblemLog.h"
#include "services/LogText.h"

#include <iterator>

namespace zq
{
RackChannel::SlotOutcome StoredSlot::failure (const juce::String& reason) const
{
    return { index, pluginName, reason };
}

StoredSlot StoredSlot::read (const juce::XmlElement& element, int targetSlot)
{
    StoredSlot stored;
    // The whole element is kept, shared, even when its index is refused below.
    stored.source = std::make_shared<const juce::XmlElement> (element);
    // A given target slot wins over the element's own index attribute.
    if (targetSlot >= 0)
    {
        stored.index = targetSlot;
    }
    else if (element.hasAttribute ("index"))
    {
        const int index = RackStateXml::parseLooseInt (element.getStringAttribute ("index"));
        // Any number outside 0..4 becomes -1. An element with neither a target nor an index also
        // stays at -1.
        stored.index = RackChannel::isSlotIndex (index) ? index : -1;
    }

    // Without a slot, the rest of the element is not read. For example, index="7" logs "index
    // \"7\"" and returns a StoredSlot holding only its source.
    if (stored.index < 0)
    {
        EntryProblemLog::write ("RackChannel: skipping a Slot element with "
             + (element.hasAttribute ("index") ? "index \"" + LogText::oneLine (element.getStringAttribute ("index")) + "\""
                                               : juce::String ("no index"))
             + " (slots are 0 to 4)");
        return stored;
    }

    // Log lines count slots from 1: slot index 2 reads "slot 3 - ".
    const auto where = "RackChannel: slot " + juce::String (stored.index + 1) + " - ";
    RackStateXml::logDuplicateAttributes (element, where + "Slot element");
    stored.bypassed = RackStateXml::parseFlag (element.getStringAttribute ("bypassed"));

    if (element.hasAttribute ("scSource"))
    {
        stored.hasRoute = true;
        const auto text = element.getStringAttribute ("scSource");
        bool unreadable = false;
        stored.route.sourceChannel = RackStateXml::parseChannelNumber (text, RackStateXml::maxChannelIndex, &unreadable);
        if (unreadable)
            EntryProblemLog::write (where + "sidechain source \"" + LogText::oneLine (text) + "\" is not a channel index from 0 to "
                 + juce::String (RackStateXml::maxChannelIndex) + "; no sidechain");
        // scTap is read only when a source channel was parsed. An unreadable scSource still sets
        // hasRoute, but with the output tap.
        stored.route.tap = stored.route.sourceChannel >= 0
                               ? RackStateXml::parseTap (element.getStringAttribute ("scTap"))
                               : RackChannel::tapOutput;
    }

    const auto* plugin = RackStateXml::firstChild (element, RackStateXml::pluginTag);
    stored.hasPlugin = plugin != nullptr;
    if (plugin != nullptr)
        stored.pluginName = plugin->getStringAttribute ("name");
    // readDescription runs only when there is a PLUGIN child. On success, the description's name
    // replaces the one from the name attribute.
    stored.pluginReadable = stored.hasPlugin && RackStateXml::readDescription (element, stored.description, stored.problem);
    if (stored.hasPlugin && ! stored.pluginReadable)
        EntryProblemLog::write (where + stored.problem + "; its plug-in is skipped");
    if (stored.pluginReadable)
        stored.pluginName = stored.description.name;

    // Places and sizes have bounds of their own. A key is known by its
    // place in the list, never by its text pointer: the compiler may keep
    // two copies of one literal.
    for (size_t i = 0; i < std::size (RackStateXml::windowGeometryKeys); ++i)
        if (const auto* key = RackStateXml::windowGeometryKeys[i]; element.hasAttribute (key))
        {
            // Keys from firstWindowSizeKey on are sizes and the earlier ones are coordinates. Each
            // value is clamped to plus or minus its own limit.
            const int limit = i >= RackStateXml::firstWindowSizeKey ? RackStateXml::maxWindowSize
                                                                     : RackStateXml::maxWindowCoordinate;
            stored.windowGeometry.set (key, juce::jlimit (-limit, limit, RackStateXml::parseLooseInt (element.getStringAttribute (key))));
        }

    bool damaged = false;
    // Damaged state is only logged; the state field keeps what readState returned.
    stored.state = RackStateXml::readState (element, &damaged);
    if (damaged)
        EntryProblemLog::write (where + "its stored state is not valid Base64; the plug-in keeps its own state");
    return stored;
}
} // namespace zq
