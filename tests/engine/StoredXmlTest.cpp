// Stored XML is read without following a DOCTYPE, within a size and a
// nesting depth, and only from regular files; a settings file the framework's
// store must not parse is moved aside, kept whole.

#include "NamedPipe.h"

#include "engine/StoredXml.h"
#include "harness/CapturedLog.h"
#include "harness/TestHome.h"

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>

#include <filesystem>

namespace zq::test
{
namespace
{
// Gives a path inside a "stored-xml" folder under the test home, creating the folder first so
// callers can write at once; the file itself is neither created nor cleared.
juce::File scratch (const juce::String& name)
{
    auto folder = juce::File (TestHome::path()).getChildFile ("stored-xml");
    folder.createDirectory();
    return folder.getChildFile (name);
}

// Opens depth <a> tags and then closes them all, so nested (3) is "<a><a><a></a></a></a>", a chain
// exactly depth levels deep; nested (0) is empty.
juce::String nested (int depth)
{
    juce::String text;
    for (int i = 0; i < depth; ++i)
        text << "<a>";
    for (int i = 0; i < depth; ++i)
        text << "</a>";
    return text;
}

TEST (StoredXml, NestingIsCountedAsTheParserWouldAndRefusedBeyondTheLimit)
{
    struct Case
    {
        juce::String text;
        bool parses;
    };
    // One level past the limit; it is reused below inside a comment, a CDATA section and an
    // attribute value, where it is only text and must not be counted.
    const juce::String tooDeep = nested (StoredXml::maxDepth + 1);
    const Case cases[] = {
        { nested (StoredXml::maxDepth), true },
        { tooDeep, false },
        // Empty elements, comments, CDATA and quoted values add no level.
        { "<r>" + juce::String::repeatedString ("<e/>", 1000) + "</r>", true },
        { "<r><!-- " + tooDeep + " --></r>", true },
        { "<r><![CDATA[" + tooDeep + "]]></r>", true },
        { "<r a=\"" + juce::String::repeatedString ("<a>", 100) + "\"/>", true },
        // Siblings do not add up.
        { "<r>" + juce::String::repeatedString (nested (StoredXml::maxDepth - 1), 50) + "</r>", true },
    };

    for (const auto& c : cases)
    {
        // A fresh log for each case, so a refusal line found below comes from this parse alone.
        CapturedLog log;
        const auto element = StoredXml::parseText (c.text, "test document");
        EXPECT_EQ (element != nullptr, c.parses) << c.text.substring (0, 80);
        if (! c.parses)
        {
            // The expected line spells the limit as 64, so it fixes the value of
            // StoredXml::maxDepth as well as the wording.
            EXPECT_TRUE (log.contains ("[StoredXml] test document: refused - elements nested more than 64 deep"))
                << log.text();
        }
    }
}

TEST (StoredXml, ADoctypeIsCutOutAndNoEntityOfItIsExpanded)
{
    // The file holds known text, so any expansion of the external entity would show up as "SECRET"
    // in the attribute.
    const auto secret = scratch ("secret.txt");
    secret.replaceWithText ("SECRET");
    const auto path = secret.getFullPathName();

    // The first refers to the file by a SYSTEM id, the second through a parameter entity, the
    // third defines internal entities that expand into each other.
    const juce::String documents[] = {
        "<!DOCTYPE r SYSTEM \"" + path + "\"><r v=\"&ext;\"/>",
        "<!DOCTYPE r [<!ENTITY % ext SYSTEM \"" + path + "\"> %ext;]><r v=\"&ext;\"/>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY ext \"internal\"><!ENTITY b \"&ext;&ext;\">]>\n<r v=\"&ext;\"/>",
    };

    for (const auto& text : documents)
    {
        CapturedLog log;
        const auto element = StoredXml::parseText (text, "test document");
        // A DOCTYPE must not make the document fail to parse; the element is dereferenced below.
        ASSERT_NE (element, nullptr) << text;
        EXPECT_EQ (element->getTagName(), "r");
        EXPECT_FALSE (element->getStringAttribute ("v").contains ("SECRET")) << text;
        EXPECT_FALSE (element->getStringAttribute ("v").contains ("internal")) << text;
        EXPECT_TRUE (log.contains ("test document: its DOCTYPE declaration is ignored")) << log.text();
    }
}

TEST (StoredXml, OnlyRegularFilesWithinTheSizeAreRead)
{
    // Opening a named pipe for reading can wait for a writer, so readFile has to turn it away by
    // its file type before opening it.
    const NamedPipe pipe (scratch ("pipe.xml"));
    ASSERT_TRUE (pipe.created);
    {
        CapturedLog log;
        PipeReleaser releaser (pipe, std::chrono::seconds (10));
        EXPECT_EQ (StoredXml::readFile (pipe.file, "pipe"), nullptr);
        releaser.finish();
        // A set hadToRelease is taken as the reader having blocked on the pipe.
        EXPECT_FALSE (releaser.hadToRelease.load()) << "the reader blocked on the named pipe";
        EXPECT_TRUE (log.contains ("not a regular file")) << log.text();
    }

    // A sparse file: as large as it says without filling the disk.
    const auto large = scratch ("large.xml");
    large.replaceWithText ("<r/>");
    // Extending the four-byte file to maxBytes + 1 puts it exactly one byte over the limit.
    std::filesystem::resize_file (large.getFullPathName().toStdString(), (std::uintmax_t) StoredXml::maxBytes + 1);
    {
        CapturedLog log;
        EXPECT_EQ (StoredXml::readFile (large, "large"), nullptr);
        EXPECT_TRUE (log.contains ("more than the " + juce::String (StoredXml::maxBytes))) << log.text();
    }
    // Removed so the oversized file does not stay in the test home.
    large.deleteFile();

    const auto good = scratch ("good.xml");
    good.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"1\"><c/></r>");
    const auto element = StoredXml::readFile (good, "good");
    ASSERT_NE (element, nullptr);
    EXPECT_EQ (element->getIntAttribute ("a"), 1);
}

TEST (StoredXml, ASettingsFileTheStoreMustNotReadIsMovedAsideWhole)
{
    // A store kept as XML in the scratch folder, so getDefaultFile names the very file the store
    // would open.
    juce::PropertiesFile::Options options;
    options.applicationName = "StoredXmlSettings";
    options.filenameSuffix = ".settings";
    options.folderName = scratch ("settings").getFullPathName();
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    const auto file = options.getDefaultFile();
    file.getParentDirectory().createDirectory();
    // A refused file is expected beside the original, with ".refused" added to its full name.
    const auto aside = file.getSiblingFile (file.getFileName() + ".refused");

    // The DOCTYPE below names this pipe as its external subset, so a parser that fetched it could
    // block.
    const NamedPipe pipe (scratch ("settings-dtd"));
    ASSERT_TRUE (pipe.created);
    const juce::String unsafe[] = {
        "<?xml version=\"1.0\"?>\n<!DOCTYPE PROPERTIES SYSTEM \"" + pipe.file.getFullPathName()
            + "\">\n<PROPERTIES><VALUE name=\"k\" val=\"&ext;\"/></PROPERTIES>",
        "<PROPERTIES>" + nested (200) + "</PROPERTIES>",
    };

    for (const auto& text : unsafe)
    {
        // Removes the copy left by the previous case, so the comparison below sees only this one.
        aside.deleteFile();
        file.replaceWithText (text);
        // Read back from disk so the set-aside copy is compared with exactly what was stored.
        const auto written = file.loadFileAsString();
        CapturedLog log;
        EXPECT_TRUE (StoredXml::setAsideUnsafeSettingsFile (file));
        EXPECT_FALSE (file.exists());
        EXPECT_EQ (aside.loadFileAsString(), written) << "kept as it was";
        EXPECT_TRUE (log.contains ("the program starts with default settings")) << log.text();

        // The store now starts afresh, without touching the pipe.
        PipeReleaser releaser (pipe, std::chrono::seconds (10));
        // With the file moved aside the store starts empty; the releaser shows whether opening it
        // touched the pipe.
        juce::ApplicationProperties store;
        store.setStorageParameters (options);
        EXPECT_FALSE (store.getUserSettings()->containsKey ("k"));
        releaser.finish();
        EXPECT_FALSE (releaser.hadToRelease.load());
    }

    // A sound file, and no file at all, stay as they are.
    {
        // The scope lets the store write the file before its contents are read below.
        juce::ApplicationProperties store;
        store.setStorageParameters (options);
        store.getUserSettings()->setValue ("k", "v");
        store.saveIfNeeded();
    }
    const auto sound = file.loadFileAsString();
    // A file the store wrote itself is left in place with its contents unchanged.
    EXPECT_FALSE (StoredXml::setAsideUnsafeSettingsFile (file));
    EXPECT_EQ (file.loadFileAsString(), sound);
    file.deleteFile();
    // A file that does not exist is reported as not moved.
    EXPECT_FALSE (StoredXml::setAsideUnsafeSettingsFile (file));
}
} // namespace
} // namespace zq::test
