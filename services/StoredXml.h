#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace zq
{
// The one reader of XML the program stored (sessions, channel and slot
// presets, user defaults, settings values, the catalogue) or got from a
// helper process. Such text may have been edited, damaged or made by someone
// else, so before the framework's parser sees it, it is walked the way that
// parser reads it (XmlParserShadow), and refused when the parser would
// - read a DOCTYPE with more than a name: an internal subset or an external
//   reference can make it open any path (a named pipe hangs the read) or
//   expand entities; this program writes no DOCTYPE at all;
// - recurse deeper than maxDepth (deep nesting overflows its stack), read
//   past the end of the text, or scan the text over and over;
// - build more than maxNodes elements, attributes and texts (each costs far
//   more memory than its few bytes of text: a file within the size limit
//   could take gigabytes);
// and it is read only from a regular file within StoredText's limits, as
// valid UTF-8. Every refusal is logged; the file itself is never touched.
class StoredXml
{
public:
    // Far beyond the few levels this program writes.
    static constexpr int maxDepth = 64;
    // A catalogue of 50 000 plug-ins with a record of each kind is about
    // 1.2 million; at the limit the parser's tree takes about 200 MB (some
    // 50 bytes a node), where a file of the largest size could otherwise
    // take gigabytes.
    static constexpr juce::int64 maxNodes = 4'000'000;

    // The document element of a stored file; null when the file is missing,
    // refused (with a log line naming `what` and the reason) or does not
    // parse (which the caller reports).
    static std::unique_ptr<juce::XmlElement> readFile (const juce::File& file, const juce::String& what);

    // The same for a text already in memory (a settings value, a message).
    static std::unique_ptr<juce::XmlElement> parseText (const juce::String& text, const juce::String& what);

    // Why a text must not be given to the framework's parser; empty when it
    // may.
    static juce::String findProblem (const juce::String& text);

    // Why the framework's settings store must not read this file (it parses
    // the file itself, follows a DOCTYPE, and writes its own defaults over a
    // file it could not read); empty when it may. A missing file may.
    static juce::String findSettingsFileProblem (const juce::File& file, const juce::String& rootTag);
};
} // namespace zq
