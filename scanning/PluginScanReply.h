#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zq
{
// The one reply a scanner child sends per request: the UTF-8 text, without a
// terminating NUL, of one XML element in the framework's default text format.
//   LIST:  <LIST> with one PLUGIN child per type found (empty when none).
//   PROBE: <PROBE ok="1"/> or <PROBE ok="0" err="..."/> (err only when not empty).
struct PluginScanReply
{
    static juce::MemoryBlock makeList (const juce::OwnedArray<juce::PluginDescription>& types);
    static juce::MemoryBlock makeProbe (bool ok, const juce::String& errorText);

    // The reply element; null when the text is not XML.
    static std::unique_ptr<juce::XmlElement> parse (const juce::MemoryBlock& message);

    // Appends every child element of the reply that loads as a plug-in
    // description; children that do not load are dropped. A null reply adds
    // nothing. Returns how many were added.
    static int readDescriptions (const juce::XmlElement* reply,
                                 juce::OwnedArray<juce::PluginDescription>& into);
};
} // namespace zq
