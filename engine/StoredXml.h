#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <utility>
#include <vector>

namespace zq
{
// The one reader of XML the program stored (sessions, channel and slot
// presets, user defaults, settings values, the catalogue) or got from a
// helper process. Such files may have been edited, damaged or made by
// someone else, so the reader:
// - never follows a DOCTYPE: it is cut out before parsing, so no external DTD
//   or entity is opened (a named pipe would hang the read, any readable file
//   could be pulled in) and no internal entity is expanded;
// - refuses a text beyond maxBytes or nested deeper than maxDepth before the
//   framework's recursive parser sees it (deep nesting overflows its stack);
// - reads only regular files (a named pipe or a device would block).
// Every refusal is logged; the file itself is never touched.
class StoredXml
{
public:
    // Far beyond any rack with large plug-in states; far beyond the few
    // levels this program writes.
    static constexpr juce::int64 maxBytes = 256ll * 1024 * 1024;
    static constexpr int maxDepth = 64;

    // The document element of a stored file; null when the file is refused
    // (with a log line naming `what` and the reason) or does not parse (which
    // the caller reports).
    static std::unique_ptr<juce::XmlElement> readFile (const juce::File& file, const juce::String& what);

    // The same for a text already in memory (a settings value, a message).
    static std::unique_ptr<juce::XmlElement> parseText (const juce::String& text, const juce::String& what);

    // Why a file must not go to a parser that would follow a DOCTYPE or
    // recurse without limit (the framework's settings store); empty when it
    // may. A missing file may.
    static juce::String findUnsafeFileProblem (const juce::File& file);

    // The settings store parses its file itself and follows a DOCTYPE: a
    // file it must not read is moved aside (kept, beside it, with the
    // suffix ".refused") so that the store starts afresh. Called before the
    // store opens the file. True when the file was moved.
    static bool setAsideUnsafeSettingsFile (const juce::File& file);

private:
    struct Scan
    {
        juce::String problem; // set when the text is refused
        // Byte ranges of declarations (DOCTYPE and its like), cut before parsing.
        std::vector<std::pair<size_t, size_t>> declarations;
    };

    static Scan scanText (const char* utf8, size_t numBytes);
    static juce::String readRegularFile (const juce::File& file, juce::String& problem);
};
} // namespace zq
