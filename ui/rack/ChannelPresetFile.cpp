/*
 * Turns one channel's state XML into a preset file and back. It proposes a legal file name and
 * adds the extension where a save dialog left none. It serialises the XML and checks it before
 * replacing the file, and reads a file back only under a size cap. It also lists the plug-ins a
 * preset's Slot elements name, each with whether this channel could load it. Every member is
 * static and no state is shared between calls.
 */
#include "ui/rack/ChannelPresetFile.h"

#include "engine/RackChannel.h"
#include "engine/RackStateXml.h"
#include "services/StoredFileWriter.h"
#include "services/StoredXml.h"

namespace zq
{
juce::String ChannelPresetFile::proposedFileName (const juce::String& channelName)
{
    // A "/" would point into folders that do not exist, and a name of dots
    // alone names a folder.
    auto name = juce::File::createLegalFileName (channelName.trim()).trim();
    // An empty name, or one of dots alone such as "...", falls back to "Channel", giving
    // "Channel.zqcp".
    if (name.removeCharacters (".").isEmpty())
        name = "Channel";
    return name + extension;
}

juce::File ChannelPresetFile::withPresetExtension (const juce::File& chosen)
{
    // hasFileExtension with an empty string is true only when the name has no extension, so
    // "Drums" becomes "Drums.zqcp" while "Drums.xml" is kept as chosen.
    return chosen.hasFileExtension ({}) ? chosen.withFileExtension (extension) : chosen;
}

juce::Result ChannelPresetFile::write (const juce::XmlElement& channel, const juce::File& file)
{
    juce::MemoryOutputStream out;
    // The XML is built in memory first, so the exact bytes that would land on disk can be checked
    // before the target file is touched.
    channel.writeTo (out, juce::XmlElement::TextFormat());
    const auto bytes = out.getMemoryBlock();
    // A non-empty answer stops the write here, so a save that reading would refuse never replaces
    // the existing file.
    if (const auto unreadable = RackStateXml::findUnreadableSave (channel, bytes, maxBytes); unreadable.isNotEmpty())
        return juce::Result::fail ("the preset could not be loaded again: " + unreadable);
    return StoredFileWriter::replaceWithData (file, bytes.getData(), bytes.getSize());
}

ChannelPresetFile::ReadResult ChannelPresetFile::read (const juce::File& file)
{
    ReadResult result;
    // A file that does not exist reports size 0 and passes this check; StoredXml::readFile then
    // decides.
    if (file.getSize() > maxBytes)
    {
        juce::Logger::writeToLog ("ZQCorvane: channel preset " + file.getFullPathName() + " is larger than "
                                  + juce::String (maxBytes / (1024 * 1024)) + " MB; not read");
        result.problem = ReadProblem::tooLarge;
        return result;
    }
    result.element = StoredXml::readFile (file, "channel preset");
    if (result.element == nullptr)
        result.problem = ReadProblem::notXml;
    return result;
}

std::vector<ChannelPresetFile::StoredPlugin> ChannelPresetFile::storedPlugins (const juce::XmlElement& channelElement,
                                                                              const RackChannel& channel)
{
    std::vector<StoredPlugin> plugins;
    for (auto* slot : channelElement.getChildIterator())
    {
        if (! RackStateXml::hasTag (*slot, RackStateXml::slotTag))
            continue;
        const auto* plugin = RackStateXml::firstChild (*slot, RackStateXml::pluginTag);
        if (plugin == nullptr)
            continue;

        StoredPlugin stored;
        const int index = RackStateXml::parseLooseInt (slot->getStringAttribute ("index"));
        // An index outside 0..numSlots-1 becomes -1, which callers see together with a problem and
        // never use as a slot.
        stored.slot = index >= 0 && index < RackChannel::numSlots ? index : -1;
        stored.pluginName = plugin->getStringAttribute ("name");
        if (stored.slot < 0)
            stored.problem = "it names no slot of the channel";
        else if (RackStateXml::readDescription (*slot, stored.description, stored.problem))
            channel.isStoredPluginLoadable (stored.description, stored.problem);
        // The name in the read description wins over the Plugin element's name attribute.
        if (stored.description.name.isNotEmpty())
            stored.pluginName = stored.description.name;
        plugins.push_back (std::move (stored));
    }
    return plugins;
}
} // namespace zq
