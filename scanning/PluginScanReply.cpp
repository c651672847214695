#include "scanning/PluginScanReply.h"

#include "services/StoredText.h"
#include "services/StoredXml.h"

namespace zq
{
namespace
{
juce::MemoryBlock toMessage (const juce::XmlElement& element)
{
    const auto text = element.toString();
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}
} // namespace

juce::MemoryBlock PluginScanReply::makeList (const juce::OwnedArray<juce::PluginDescription>& types)
{
    juce::XmlElement list ("LIST");
    for (auto* type : types)
        list.addChildElement (type->createXml().release());
    return toMessage (list);
}

juce::MemoryBlock PluginScanReply::makeProbe (bool ok, const juce::String& errorText)
{
    juce::XmlElement probe ("PROBE");
    probe.setAttribute ("ok", ok ? "1" : "0");
    if (errorText.isNotEmpty())
        probe.setAttribute ("err", errorText);
    return toMessage (probe);
}

std::unique_ptr<juce::XmlElement> PluginScanReply::parse (const juce::MemoryBlock& message)
{
    // A child a plug-in took down may send anything: the framework's text
    // conversion steps past the end of a character cut at the message's end,
    // so the bytes must be text before they become a string.
    const auto* bytes = static_cast<const char*> (message.getData());
    const auto problem = StoredText::findProblem (bytes, message.getSize());
    if (problem.isNotEmpty())
    {
        juce::Logger::writeToLog ("[StoredXml] scanner reply: refused - " + problem);
        return nullptr;
    }
    return StoredXml::parseText (juce::String::fromUTF8 (bytes, (int) message.getSize()), "scanner reply");
}

int PluginScanReply::readDescriptions (const juce::XmlElement* reply,
                                       juce::OwnedArray<juce::PluginDescription>& into)
{
    if (reply == nullptr)
        return 0;

    int added = 0;
    for (auto* child : reply->getChildIterator())
    {
        auto description = std::make_unique<juce::PluginDescription>();
        if (description->loadFromXml (*child))
        {
            into.add (description.release());
            ++added;
        }
    }
    return added;
}
} // namespace zq
