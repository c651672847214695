// A file the program writes replaces the one before only once it lies on
// disk whole; a write that runs short, or finds a folder in its way, leaves
// the old file byte for byte and says why. A kept copy takes no room where
// the file system gives a file a second name, and is a checked copy where
// it does not.

#include "services/StoredFileWriter.h"
#include "harness/TestHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zq::test
{
namespace
{
juce::File writerScratch (const juce::String& name)
{
    auto folder = juce::File (TestHome::path()).getChildFile ("stored-file-writer");
    folder.createDirectory();
    return folder.getChildFile (name);
}

ino_t writerInodeOf (const juce::File& file)
{
    struct stat status {};
    return ::stat (file.getFullPathName().toRawUTF8(), &status) == 0 ? status.st_ino : 0;
}

TEST (StoredFileWriter, AWriteThatCannotCompleteLeavesTheOldFileAndSaysWhy)
{
    const auto target = writerScratch ("settings.xml");
    const auto temporary = StoredFileWriter::temporaryFileFor (target);
    const juce::String newText = juce::String::repeatedString ("new ", 50000);

    struct Case
    {
        const char* name;
        juce::int64 bytesFree;
        std::function<void()> block;
        juce::String expected;
    };
    const Case cases[] = {
        { "the disk fills up mid-write", 70000, [] {},
          "writing .settings.xml.tmp stopped after 70000 of 200000 bytes: No space left on device" },
        { "the disk is full", 0, [] {}, "writing .settings.xml.tmp stopped after 0 of 200000 bytes: No space left on device" },
        { "a folder where the new version is written", -1, [&] { temporary.getChildFile ("x").create(); },
          "a folder is in the place of " + temporary.getFullPathName() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (StoredFileWriter::replaceWithText (target, "old"));
        c.block();
        juce::Result result = juce::Result::ok();
        {
            const StoredFileWriter::ScopedDiskLimit disk (c.bytesFree);
            result = StoredFileWriter::replaceWithText (target, newText);
        }
        EXPECT_EQ (result.getErrorMessage(), c.expected);
        EXPECT_EQ (target.loadFileAsString(), "old");
        EXPECT_EQ (temporary.existsAsFile(), false);
        temporary.deleteRecursively();
    }

    ASSERT_TRUE (StoredFileWriter::replaceWithText (target, newText));
    EXPECT_EQ (target.loadFileAsString(), newText);
    EXPECT_FALSE (temporary.exists());
}

TEST (StoredFileWriter, AKeptCopyIsASecondNameOrACheckedCopy)
{
    const auto source = writerScratch ("session.zqsn");
    const auto copy = writerScratch ("session.zqsn.bak1");
    const auto text = juce::String::repeatedString ("v1 ", 10000);
    ASSERT_TRUE (StoredFileWriter::replaceWithText (source, text));

    // No room at all: a second name needs none.
    {
        const StoredFileWriter::ScopedDiskLimit fullDisk (0);
        ASSERT_TRUE (StoredFileWriter::keepCopy (source, copy));
    }
    EXPECT_EQ (writerInodeOf (copy), writerInodeOf (source));
    ASSERT_TRUE (StoredFileWriter::replaceWithText (source, "v2"));
    EXPECT_EQ (copy.loadFileAsString(), text) << "replacing the file leaves its kept copy alone";

    ASSERT_TRUE (copy.deleteFile());
    {
        const StoredFileWriter::ScopedDiskLimit noSecondNames (1, true);
        const auto kept = StoredFileWriter::keepCopy (source, copy);
        EXPECT_EQ (kept.getErrorMessage(),
                   "writing session.zqsn.bak1 stopped after 1 of 2 bytes: No space left on device");
        EXPECT_FALSE (copy.exists()) << "no part of a copy is left";
    }
    {
        const StoredFileWriter::ScopedDiskLimit noSecondNames (-1, true);
        ASSERT_TRUE (StoredFileWriter::keepCopy (source, copy));
    }
    EXPECT_NE (writerInodeOf (copy), writerInodeOf (source));
    EXPECT_EQ (copy.loadFileAsString(), "v2");
}
} // namespace
} // namespace zq::test
