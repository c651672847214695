// Stored XML is read without following a DOCTYPE, within a size and a
// nesting depth, and only from regular files; a settings file the framework's
// store must not parse is moved aside, kept whole.

#include "harness/NamedPipe.h"

#include "services/SettingsFileGuard.h"
#include "services/StoredText.h"
#include "services/StoredXml.h"
#include "services/XmlParserShadow.h"
#include "harness/CapturedLog.h"
#include "harness/TestHome.h"

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstring>
#include <filesystem>

namespace zq::test
{
namespace
{
juce::File scratch (const juce::String& name)
{
    auto folder = juce::File (TestHome::path()).getChildFile ("stored-xml");
    folder.createDirectory();
    return folder.getChildFile (name);
}

// A settings store's options, its file in a scratch folder of that name.
juce::PropertiesFile::Options settingsIn (const juce::String& folder, const juce::String& name)
{
    juce::PropertiesFile::Options options;
    options.applicationName = name;
    options.filenameSuffix = ".settings";
    options.folderName = scratch (folder).getFullPathName();
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.getDefaultFile().getParentDirectory().createDirectory();
    return options;
}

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
        CapturedLog log;
        const auto element = StoredXml::parseText (c.text, "test document");
        EXPECT_EQ (element != nullptr, c.parses) << c.text.substring (0, 80);
        if (! c.parses)
        {
            EXPECT_TRUE (log.contains ("[StoredXml] test document: refused - elements nested more than 64 deep"))
                << log.text();
        }
    }
}

TEST (StoredXml, ADoctypeIsReadWhereAndAsFarAsTheParserReadsItAndRefusedUnlessABareName)
{
    const auto secret = scratch ("secret.txt");
    secret.replaceWithText ("SECRET");
    const auto path = secret.getFullPathName();
    const auto deep = juce::String::repeatedString ("<a>", 100000);

    struct Case
    {
        juce::String text;
        juce::String refusal; // empty: read
    };
    const juce::String subset = "it holds a DOCTYPE with more than a name";
    const Case cases[] = {
        { "<!DOCTYPE r SYSTEM \"" + path + "\"><r v=\"&ext;\"/>", subset },
        { "<!DOCTYPE r [<!ENTITY % ext SYSTEM \"" + path + "\"> %ext;]><r v=\"&ext;\"/>", subset },
        { "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY ext \"internal\">]>\n<r v=\"&ext;\"/>", subset },
        // The parser ends this DOCTYPE at "]>" (it counts '<' and '>' only),
        // then recurses through the nesting: refused before it can.
        { "<!DOCTYPE r [ <!-- [ --> ]>\n<r>" + deep + "</r>", "elements nested more than 64 deep" },
        { "<!DOCTYPE r [ <!-- [ --> ]>\n<r/>", subset },
        { "<!DOCTYPE r [ <!ENTITY x \"]>\">\n<r/>", subset },
        { "<!DOCTYPE r [ <!-- x --> <r/>", "a DOCTYPE declaration that does not end" },
        // A bare name gives the parser nothing to expand or open.
        { "<?xml version=\"1.0\"?>\n<!-- note -->\n<!DOCTYPE r>\n<r v=\"1\"/>", {} },
        // Elsewhere the parser never reads a DOCTYPE: it fails there.
        { "<r><!DOCTYPE x SYSTEM \"" + path + "\"></r>", {} },
    };

    for (const auto& c : cases)
    {
        CapturedLog log;
        const auto element = StoredXml::parseText (c.text, "test document");
        if (c.refusal.isNotEmpty())
        {
            EXPECT_EQ (element, nullptr) << c.text.substring (0, 80);
            EXPECT_TRUE (log.contains ("[StoredXml] test document: refused - " + c.refusal)) << log.text();
        }
        else
        {
            EXPECT_TRUE (log.text().isEmpty()) << log.text();
        }
        if (element != nullptr)
        {
            EXPECT_FALSE (element->toString().contains ("SECRET"));
        }
    }
}

TEST (StoredXml, TextTheParserWouldReadPastOrOverAndOverIsRefused)
{
    const auto nul = juce::String ("<r>") + juce::String::charToString (0x1) + "</r>";
    const char invalidUtf8[] = { '<', 'r', '>', (char) 0xe2, (char) 0x82, '<', '/', 'r', '>', 0 };
    const char truncatedCharacter[] = { '<', 'r', ' ', 'a', '=', '"', (char) 0xf0, 0 };

    const struct
    {
        juce::String text;
        juce::String refusal;
    } cases[] = {
        // The parser steps over the zero that ends the text after these.
        { "<r>&#x", "a character reference runs into the end of the text" },
        { "<r a=\"&#x41", "a character reference runs into the end of the text" },
        // (Given a length, the framework keeps the bytes as they are, as it
        // does for a file's content.)
        { juce::String::fromUTF8 (invalidUtf8, (int) std::strlen (invalidUtf8)), "it is not UTF-8 text" },
        { juce::String::fromUTF8 (truncatedCharacter, (int) std::strlen (truncatedCharacter)), "it is not UTF-8 text" },
        // Each '&' that no ';' follows makes the parser scan to the end.
        { "<r>" + juce::String::repeatedString ("&", 200000) + "</r>", "the parser would scan it over and over" },
        // An undeclared entity's name is parsed as elements, one level down.
        { "<r>&" + juce::String::repeatedString ("<a>", 100) + ";</r>", "elements nested more than 64 deep" },
        // The parser re-measures an attribute's value for every entity in it.
        { "<r a=\"" + juce::String::repeatedString ("&lt;a&gt;", 200000) + "\"/>",
          "an attribute value the parser would copy over and over" },
    };

    for (const auto& c : cases)
    {
        CapturedLog log;
        EXPECT_EQ (StoredXml::parseText (c.text, "test document"), nullptr) << c.text.substring (0, 60);
        EXPECT_TRUE (log.contains ("[StoredXml] test document: refused - " + c.refusal)) << log.text();
    }

    // Text with control characters is still text.
    EXPECT_NE (StoredXml::parseText (nul, "test document"), nullptr);
    // A long list in one value, one line per entry, as the settings keep it.
    const auto line = juce::String::repeatedString ("p", 200) + "&#10;";
    EXPECT_NE (StoredXml::parseText ("<r a=\"" + juce::String::repeatedString (line, 2000) + "\"/>", "test document"),
               nullptr);
}

// A byte order mark is no part of the text; a file of nothing else reads as
// empty text. (Found by the fuzz target: the framework's own conversion read
// the byte past such a file's end.)
TEST (StoredXml, AByteOrderMarkIsLeftOutOfTheText)
{
    const auto file = scratch ("marked.txt");
    const char* const mark = "\xef\xbb\xbf";
    for (const juce::String& after : { juce::String(), juce::String ("/shows/Show/session.zqsn") })
    {
        juce::MemoryOutputStream bytes;
        bytes.write (mark, 3);
        bytes << after;
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getDataSize()));
        const auto text = StoredText::readFile (file, "marked file");
        ASSERT_TRUE (text.has_value());
        EXPECT_EQ (*text, after);
    }
}

// The store reads a settings file's first 8192 bytes and parses its root
// element's tag and attributes in them, cut where they end: a character
// reference (or a character) cut there makes the parser step over the end of
// its buffer, and a value cut there makes it fail, after which the store
// keeps nothing. The check hands the parser only text it has walked whole
// (never a cut prefix: a reference cut at the check's own cut made the parser
// read past the end of the check's buffer), and refuses exactly the files
// whose root start tag does not end inside the store's look; the others the
// store reads.
TEST (StoredXml, ASettingsFileIsRefusedExactlyWhenItsRootTagRunsPastTheStoresFirstLook)
{
    const auto options = settingsIn ("look", "Look");
    const auto file = options.getDefaultFile();
    const juce::String header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const auto values = juce::String::repeatedString ("  <VALUE name=\"k\" val=\"v\"/>\n", 400) + "</PROPERTIES>\n";
    const char* const byteOrderMark = "\xef\xbb\xbf";
    constexpr int look = 8192;

    // A reference "&#x4" whose last digit falls on every byte around the end
    // of the look and of the check's former cut, followed by characters of one
    // to four bytes, with and without a byte order mark (which the store
    // skips before it parses what it read).
    int refused = 0, read = 0;
    for (const bool withMark : { false, true })
        for (const auto* follower : { "1", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5" })
            for (int lastDigit = 8176; lastDigit <= 8196; ++lastDigit)
            {
                juce::MemoryOutputStream text;
                if (withMark)
                    text.write (byteOrderMark, 3);
                text << header << "<PROPERTIES a=\"";
                while ((int) text.getDataSize() < lastDigit - 3)
                    text.writeByte ('x');
                text << "&#x4";
                text.write (follower, std::strlen (follower));
                text << ";\">";
                const auto tagEnd = (int) text.getDataSize();
                text << "\n" << values;
                ASSERT_TRUE (file.replaceWithData (text.getData(), text.getDataSize()));

                const auto problem = StoredXml::findSettingsFileProblem (file, "PROPERTIES");
                const auto where = "last digit at byte " + juce::String (lastDigit) + (withMark ? " after a byte order mark" : "")
                                   + ", followed by " + juce::String ((int) std::strlen (follower)) + " byte(s); the check said: \""
                                   + problem + "\"";
                if (tagEnd > look)
                {
                    ++refused;
                    EXPECT_TRUE (problem.startsWith ("its root element does not end within the first 8192 bytes")) << where;
                }
                else
                {
                    ++read;
                    EXPECT_EQ (problem, juce::String()) << where;
                    juce::PropertiesFile store (options);
                    EXPECT_EQ (store.getValue ("k"), "v") << "the store could not read it: " << where;
                }
            }
    EXPECT_GT (refused, 0);
    EXPECT_GT (read, 0);
}

// Each element, attribute and text costs the parser tens of bytes of memory,
// far more than its text: a document of more than the limit is refused.
TEST (StoredXml, MoreElementsAttributesAndTextsThanTheLimitAreRefused)
{
    const XmlParserShadow::Limits limits { StoredXml::maxDepth, 100 };
    const auto count = [&limits] (const juce::String& text) { return XmlParserShadow::walk (text.getCharPointer(), limits).problem; };
    const juce::String refusal = "more than 100 elements, attributes and texts";

    struct Case
    {
        juce::String text;
        bool refused;
    };
    const Case cases[] = {
        { "<r>" + juce::String::repeatedString ("<a/>", 99) + "</r>", false },
        { "<r>" + juce::String::repeatedString ("<a/>", 100) + "</r>", true },
        { "<r " + juce::String::repeatedString ("a=\"\" ", 99) + "/>", false },
        { "<r " + juce::String::repeatedString ("a=\"\" ", 100) + "/>", true },
        // Text between elements, CDATA and the elements an undeclared entity
        // turns into count too; comments do not.
        { "<r>" + juce::String::repeatedString ("t<a/>", 50) + "</r>", true },
        { "<r>" + juce::String::repeatedString ("<![CDATA[x]]><a/>", 50) + "</r>", true },
        { "<r>&" + juce::String::repeatedString ("<a/>", 100) + ";</r>", true },
        { "<r>" + juce::String::repeatedString ("<!-- c --><a/>", 99) + "</r>", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (count (c.text), c.refused ? refusal : juce::String()) << c.text.substring (0, 60);

    // The stored readers' own limit.
    CapturedLog log;
    const auto flat = "<r>" + juce::String::repeatedString ("<a/>", (int) StoredXml::maxNodes) + "</r>";
    EXPECT_EQ (StoredXml::parseText (flat, "test document"), nullptr);
    EXPECT_TRUE (log.contains ("refused - more than " + juce::String (StoredXml::maxNodes) + " elements, attributes and texts"))
        << log.text().substring (0, 400);
}

TEST (StoredXml, OnlyRegularFilesWithinTheSizeAreRead)
{
    const NamedPipe pipe (scratch ("pipe.xml"));
    ASSERT_TRUE (pipe.created);
    {
        CapturedLog log;
        PipeReleaser releaser (pipe, std::chrono::seconds (10));
        EXPECT_EQ (StoredXml::readFile (pipe.file, "pipe"), nullptr);
        releaser.finish();
        EXPECT_FALSE (releaser.hadToRelease.load()) << "the reader blocked on the named pipe";
        EXPECT_TRUE (log.contains ("not a regular file")) << log.text();
    }

    // A sparse file: as large as it says without filling the disk.
    const auto large = scratch ("large.xml");
    large.replaceWithText ("<r/>");
    std::filesystem::resize_file (large.getFullPathName().toStdString(), (std::uintmax_t) StoredText::maxBytes + 1);
    {
        CapturedLog log;
        EXPECT_EQ (StoredXml::readFile (large, "large"), nullptr);
        EXPECT_TRUE (log.contains ("more than the " + juce::String (StoredText::maxBytes))) << log.text();
    }
    large.deleteFile();

    const auto good = scratch ("good.xml");
    good.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"1\"><c/></r>");
    const auto element = StoredXml::readFile (good, "good");
    ASSERT_NE (element, nullptr);
    EXPECT_EQ (element->getIntAttribute ("a"), 1);
}

TEST (StoredXml, ASettingsFileTheStoreMustNotReadIsMovedAsideWhole)
{
    const auto options = settingsIn ("settings", "StoredXmlSettings");
    const auto file = options.getDefaultFile();
    const NamedPipe pipe (scratch ("settings-dtd"));
    ASSERT_TRUE (pipe.created);
    const juce::String unsafe[] = {
        "<?xml version=\"1.0\"?>\n<!DOCTYPE PROPERTIES SYSTEM \"" + pipe.file.getFullPathName()
            + "\">\n<PROPERTIES><VALUE name=\"k\" val=\"&ext;\"/></PROPERTIES>",
        "<PROPERTIES>" + nested (200) + "</PROPERTIES>",
        // The store would keep nothing of these and write its own over them.
        "<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"k\" val=\"v\"/>",
        "<PROPERTIES a=\"" + juce::String::repeatedString ("x", 10000) + "\"><VALUE name=\"k\" val=\"v\"/></PROPERTIES>",
        // Found by the fuzz target: the store itself crashes loading a value
        // with text before an element that has long attributes.
        "<PROPERTIES><VALUE name=\"k\"><KNOWNPLUGINS>\x13 <PLUGIN name=\"ZQ Test Gain\" format=\"VST3\" category=\"Fx\" "
        "manufacturer=\"ZQ\" version=\"1.0.0\"/></KNOWNPLUGINS></VALUE></PROPERTIES>",
    };

    // Every refused file is kept, each under the next number.
    std::vector<juce::String> kept;
    for (const auto& text : unsafe)
    {
        file.replaceWithText (text);
        kept.push_back (file.loadFileAsString());
        CapturedLog log;
        EXPECT_EQ (SettingsFileGuard::setAsideIfUnsafe (file), SettingsFileGuard::Outcome::setAside);
        EXPECT_FALSE (file.exists());
        for (size_t n = 0; n < kept.size(); ++n)
            EXPECT_EQ (file.getSiblingFile (file.getFileName() + ".refused" + juce::String ((int) n + 1)).loadFileAsString(),
                       kept[n]) << "kept as it was";
        EXPECT_TRUE (log.contains ("the program starts with default settings")) << log.text();

        // The store now starts afresh, without touching the pipe.
        PipeReleaser releaser (pipe, std::chrono::seconds (10));
        juce::ApplicationProperties store;
        store.setStorageParameters (options);
        EXPECT_FALSE (store.getUserSettings()->containsKey ("k"));
        releaser.finish();
        EXPECT_FALSE (releaser.hadToRelease.load());
    }

    // A value without a name is skipped by the store, whatever it holds
    // (found by the fuzz target: describing it crashed the check).
    file.replaceWithText ("<PROPERTIES><VALUE><a>text<b><c/></b></a></VALUE><VALUE name=\"k\" val=\"v\"/></PROPERTIES>");
    EXPECT_EQ (SettingsFileGuard::setAsideIfUnsafe (file), SettingsFileGuard::Outcome::sound);
    file.deleteFile();

    // A sound file, and no file at all, stay as they are.
    {
        juce::ApplicationProperties store;
        store.setStorageParameters (options);
        store.getUserSettings()->setValue ("k", "v");
        store.saveIfNeeded();
    }
    const auto sound = file.loadFileAsString();
    EXPECT_EQ (SettingsFileGuard::setAsideIfUnsafe (file), SettingsFileGuard::Outcome::sound);
    EXPECT_EQ (file.loadFileAsString(), sound);
    file.deleteFile();
    EXPECT_EQ (SettingsFileGuard::setAsideIfUnsafe (file), SettingsFileGuard::Outcome::sound);
}
} // namespace
} // namespace zq::test
