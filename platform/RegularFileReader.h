#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace zq::platform
{
// Reads a file whole only when it is a regular file. Whatever a user or a
// damaged disk put in a stored file's place must not stop the program: a
// named pipe blocks whoever opens it for reading until a writer comes, a
// device may never end, a folder has no bytes. The type is checked before
// the file is opened, and again on what was opened (opened without waiting),
// so a file swapped in between is caught too.
class RegularFileReader
{
public:
    // Fills bytes with the whole file and returns an empty text; otherwise
    // returns why not ("not a regular file", "more than N bytes", ...) and
    // leaves bytes empty. Never blocks on the file's type.
    static juce::String read (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes);

    // Reads the file through buffer, one buffer-full at a time, handing each
    // to takeChunk, which returns false to stop reading. Returns an empty
    // text when the file was read to its end or as far as takeChunk wanted;
    // otherwise why not, as read() does. Never blocks on the file's type.
    static juce::String readInChunks (const juce::File& file, juce::int64 maxBytes, char* buffer, size_t bufferBytes,
                                      const std::function<bool (const char* data, size_t size)>& takeChunk);

    // True when the path names something that is not a regular file (a
    // symbolic link counts as what it points to); false for a regular file
    // and for nothing at all.
    static bool isSomethingElse (const juce::File& file);
};
} // namespace zq::platform
