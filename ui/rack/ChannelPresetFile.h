#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace zq
{
class RackChannel;

// A channel preset on disk: one channel's state XML (its name, flags and
// five slots) in a "*.zqcp" file. A preset may come from anywhere, so
// reading one refuses what is too large to be a preset and tells, before
// anything is applied, which of its plug-ins this rack could load.
class ChannelPresetFile
{
public:
    static constexpr const char* extension = ".zqcp";
    static constexpr const char* pattern = "*.zqcp";
    // Far beyond five plug-in states; a larger file is parsed by nobody.
    static constexpr juce::int64 maxBytes = 16ll * 1024 * 1024;

    // A file name (extension included) for a preset of a channel named
    // channelName: one name inside the chosen folder, whatever characters
    // the channel's name holds.
    static juce::String proposedFileName (const juce::String& channelName);

    // The file a save writes: the chosen one, with the preset extension
    // added when its name has none.
    static juce::File withPresetExtension (const juce::File& chosen);

    // Writes the element as an XML document (UTF-8 declaration, CR LF line
    // ends), checked to its last byte before it replaces the file. Fails,
    // saying why and leaving the file as it was, when it could not be
    // written or would be refused when read.
    static juce::Result write (const juce::XmlElement& channel, const juce::File& file);

    enum class ReadProblem
    {
        none,
        tooLarge,
        notXml
    };

    struct ReadResult
    {
        std::unique_ptr<juce::XmlElement> element;
        ReadProblem problem = ReadProblem::none;
    };

    static ReadResult read (const juce::File& file);

    // One plug-in the preset names for a slot.
    struct StoredPlugin
    {
        int slot = -1;
        juce::String pluginName;
        juce::PluginDescription description;
        juce::String problem; // empty when the channel may load it
    };

    // The plug-ins of a preset's Slot elements, in document order, each
    // checked against what the channel would let in.
    static std::vector<StoredPlugin> storedPlugins (const juce::XmlElement& channelElement, const RackChannel& channel);
};
} // namespace zq
