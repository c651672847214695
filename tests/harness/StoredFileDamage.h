#pragma once

// The kinds of damage a stored file can come back with, and how a test puts
// each in a file's place: shared by the readers' table and the program-start
// test, so both try the same damage.

#include <juce_core/juce_core.h>

#include <vector>

namespace zq::test
{
class StoredFileDamage
{
public:
    enum Kind
    {
        unclosedDoctypeDeepNesting,
        externalEntityNamingPipe,
        loneQuote,
        truncated,
        binary,
        hugeAttribute,
        pipeInPlace,
        folderInPlace,
    };

    static const std::vector<Kind>& all();
    static const char* nameOf (Kind kind);

    // A named pipe or a folder where the file should be.
    static bool isNotAFile (Kind kind) { return kind == pipeInPlace || kind == folderInPlace; }

    // The damaged text for a file whose sound form is `sound` with root
    // element `root`; `pipe` is a named pipe an entity may name. Empty for
    // the kinds that are no text.
    static juce::String text (Kind kind, const juce::String& sound, const juce::String& root, const juce::File& pipe);

    // Puts the damage at file, replacing whatever was there; binary damage
    // is written as raw bytes.
    static bool place (Kind kind, const juce::File& file, const juce::String& sound, const juce::String& root,
                       const juce::File& pipe);
};
} // namespace zq::test
