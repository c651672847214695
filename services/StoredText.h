#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace zq
{
// The one road by which a file the program stored is read: the settings
// file, sessions and their backups, channel presets, plug-in defaults, and
// the small text files of the logs folder. Such a file may have been edited,
// damaged or replaced, so it is read only when it is a regular file (a named
// pipe, a device or a folder in its place is never opened for a read that
// could wait), within a size, and only when it is text the program could have
// written: UTF-8 without a zero byte (the framework's text handling steps
// over the end of anything else). Every refusal is logged and the file is
// left as it is.
class StoredText
{
public:
    // Far beyond any rack with large plug-in states.
    static constexpr juce::int64 maxBytes = 256ll * 1024 * 1024;

    // The file's text; nothing when it is refused (with a log line naming
    // `what`, the file and the reason) or missing (no log line: a stored file
    // that was never written is normal).
    static std::optional<juce::String> readFile (const juce::File& file, const juce::String& what,
                                                 juce::int64 maxSize = maxBytes);

    // Why a file cannot be read as stored text; empty when it can or when
    // there is nothing at its path. Nothing is logged. text receives it.
    static juce::String read (const juce::File& file, juce::int64 maxSize, juce::String& text);

    // Why these bytes are not text the program could have written (not
    // UTF-8, or holding a zero byte); empty when they are. A UTF-8 byte
    // order mark is allowed.
    static juce::String findProblem (const void* data, size_t numBytes);

    static void logRefusal (const juce::String& what, const juce::File& file, const juce::String& problem);
};
} // namespace zq
