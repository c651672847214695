#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace zq
{
// The element and attribute names of the rack state XML ("Rack", "Channel",
// "Slot") and the rules every reader shares. Sessions, snapshots, channel
// presets and slot copies all come back through here, and all of them may
// have been edited, damaged or written by someone else: nothing read from
// them is trusted as it stands.
class RackStateXml
{
public:
    static constexpr const char* rackTag = "Rack";
    static constexpr const char* channelTag = "Channel";
    static constexpr const char* slotTag = "Slot";
    static constexpr const char* pluginTag = "PLUGIN";
    static constexpr const char* stateTag = "State";
    static constexpr const char* schemaVersion = "1";

    // No device has more physical channels and no rack more channels than
    // this; a larger number in a file is damage, and reads as none.
    static constexpr int maxPhysicalChannel = 1023;
    static constexpr int maxChannelIndex = 1023;

    // An editor window's stored place and size: no screen is larger, and a
    // size beyond it would have the window system allocate gigabytes.
    static constexpr int maxWindowCoordinate = 32767;
    static constexpr int maxWindowSize = 8192;

    // The node properties where a plug-in's editor window keeps its place and
    // size (x, y, width, height); they travel with the slot, so a reopened
    // session shows the window where the user left it.
    static constexpr const char* windowGeometryKeys[] = { "zqWindowX", "zqWindowY", "zqWindowW", "zqWindowH" };
    static constexpr size_t firstWindowSizeKey = 2; // width and height follow the place

    // Element names compare ignoring case.
    static bool hasTag (const juce::XmlElement& element, const char* tag);
    static const juce::XmlElement* firstChild (const juce::XmlElement& parent, const char* tag);

    // The C library's atoi, without its overflow: leading blanks, an
    // optional sign, digits; no digits gives 0; beyond int it saturates.
    static int parseLooseInt (const juce::String& text);

    // A whole decimal number (blanks around it allowed) that fits an int;
    // nothing for any other text.
    static std::optional<int> parseWholeNumber (const juce::String& text);

    // A physical channel or channel index from a file: the number when it is
    // 0..maxValue, else -1 (none). unreadable is set when the text was not a
    // number or was above maxValue (a negative number is plain "none").
    static int parseChannelNumber (const juce::String& text, int maxValue, bool* unreadable = nullptr);

    // A Channel's "firstInputCh" or "firstOutputCh" by parseChannelNumber
    // with maxPhysicalChannel; an unreadable value is logged and reads as
    // none. channelIndex names the channel in the log line.
    static int readPhysicalChannel (const juce::XmlElement& channel, const char* attribute, int channelIndex);

    // True when the first character is 1, t, T, y or Y.
    static bool parseFlag (const juce::String& text);

    // 2 for exactly "stereo", else 1.
    static int widthOf (const juce::XmlElement& channel);
    // widthOf, with a log line (beginning with where) when the type is
    // absent or another text than "stereo" or "mono" and mono was assumed.
    static int readWidth (const juce::XmlElement& channel, const juce::String& where);

    // Logs every attribute the element carries more than once; the reader
    // takes the first (where begins the log line).
    static void logDuplicateAttributes (const juce::XmlElement& element, const juce::String& where);

    // "input" (0) or "output" (1); anything but exactly "input" is output.
    static const char* tapName (int tap);
    static int parseTap (const juce::String& text);

    // The first PLUGIN child as a description; false (with the reason) when
    // there is none or it names no plug-in and file.
    static bool readDescription (const juce::XmlElement& slot, juce::PluginDescription& description,
                                 juce::String& problem);

    // The first State child, trimmed and decoded from Base64. Empty when
    // there is none; damaged is set when there was text that did not decode.
    static juce::MemoryBlock readState (const juce::XmlElement& slot, bool* damaged = nullptr);

    // Standard Base64 with padding, on one line.
    static juce::String encodeState (const juce::MemoryBlock& state);

    // Why the reader of a stored document would refuse these bytes, the
    // document written out (more than maxBytes, or what StoredXml refuses:
    // too large, too many nodes), naming the plug-in whose states take most
    // of its bytes, if one does; empty when it would read them. A save checks this first:
    // what it writes must open again.
    static juce::String findUnreadableSave (const juce::XmlElement& document, const juce::MemoryBlock& bytes,
                                            juce::int64 maxBytes);
};
} // namespace zq
