#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// The one road by which the program writes a file: sessions and their
// backups, channel presets, plug-in defaults, the settings file and the small
// files of the logs folder. On a nearly full disk a write can take only part
// of its bytes without the framework's streams noticing, and a copy can stop
// short the same way; a file replaced by such a write is lost with the good
// one it replaced. So a new version goes to a temporary file beside the
// target, every write's count is checked, the file is flushed to disk, its
// size and bytes are read back and compared, and only then is it renamed
// over the target. A failure in any step removes the temporary file, leaves
// the target as it was, and says why (the system's own words where it gave
// some).
class StoredFileWriter
{
public:
    // Where a new version of target is written before it takes its place.
    static juce::File temporaryFileFor (const juce::File& target);

    // Replaces target with exactly these bytes, through temporaryFileFor.
    static juce::Result replaceWithData (const juce::File& target, const void* data, size_t numBytes);
    static juce::Result replaceWithText (const juce::File& target, const juce::String& text);
    // The element as a document in the framework's default text format.
    static juce::Result replaceWithXml (const juce::File& target, const juce::XmlElement& document);

    // Writes these bytes to file (replacing a leftover there), flushed and
    // read back, without putting it anywhere: for a writer that puts it in
    // place itself. A failure removes what it wrote.
    static juce::Result writeChecked (const juce::File& file, const void* data, size_t numBytes);

    // Renames from over to, and makes the rename durable.
    static juce::Result moveInPlace (const juce::File& from, const juce::File& to);

    // Puts the current content of source at copy (replacing a leftover
    // there): a second name for the same file where the file system allows
    // it, taking no space, else a checked copy.
    static juce::Result keepCopy (const juce::File& source, const juce::File& copy);

    // Test seam: while one exists, the writes above behave as on a disk with
    // only bytesFree bytes left (-1: no limit), and, with noHardLinks, as on
    // a file system without second names, so the checked copy runs.
    class ScopedDiskLimit
    {
    public:
        explicit ScopedDiskLimit (juce::int64 bytesFree, bool noHardLinks = false);
        ~ScopedDiskLimit();

    private:
        ScopedDiskLimit (const ScopedDiskLimit&) = delete;
        ScopedDiskLimit& operator= (const ScopedDiskLimit&) = delete;
    };

    // Test seam: while one exists, moveInPlace onto target fails as a rename
    // the file system refuses, the file left where it was.
    class ScopedRefusedRename
    {
    public:
        explicit ScopedRefusedRename (const juce::File& target);
        ~ScopedRefusedRename();

    private:
        ScopedRefusedRename (const ScopedRefusedRename&) = delete;
        ScopedRefusedRename& operator= (const ScopedRefusedRename&) = delete;
    };
};
} // namespace zq
