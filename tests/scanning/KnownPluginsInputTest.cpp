// A settings file is the user's: it may be damaged or edited by hand. The
// catalogue reads what it can, says what it ignored, and never loses entries
// it did not understand by writing over them.

#include "CatalogueFixture.h"

#include "harness/TestPlugins.h"
#include "services/EntryProblemLog.h"

namespace zq::test
{
namespace
{
using KnownPluginsInput = CatalogueTest;

juce::String xmlOf (const juce::PluginDescription& d)
{
    return d.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

const auto gain = makeDescription ("Gain", "/plugins/Gain.vst3", 1);
const auto comp = makeDescription ("Comp", "/plugins/Comp.vst3", 2);

TEST_F (KnownPluginsInput, DamagedEntriesAreLoggedAndSkippedTheRestIsKept)
{
    auto noFile = makeDescription ("Evil\n[AUDIO] forged", "", 3);
    juce::StringPairArray values;
    values.set ("knownPlugins", "<KNOWNPLUGINS>" + xmlOf (gain) + xmlOf (noFile) + "<FOO name=\"x\"/>"
                                "<BLACKLISTED/>" + xmlOf (comp) + "<BLACKLISTED id=\"/plugins/Bad.vst3\"/>"
                                "</KNOWNPLUGINS>");
    values.set ("pluginLatencies", "<Latencies><L id=\"" + PluginScanManager::getPluginKey (gain)
                                   + "\" samples=\"64\"/></Latencies>");
    writeSettings (values);

    auto settings = openSettings();
    {
        PluginScanManager manager (formats, settings.get());
        EXPECT_EQ (namesOf (manager.getKnownPluginList().getTypes()), juce::StringArray ({ "Gain", "Comp" }));
        EXPECT_EQ (manager.getBlacklistedFiles(), juce::StringArray ("/plugins/Bad.vst3"));
        EXPECT_EQ (manager.getLatencySamples (gain), 64);

        EXPECT_EQ (log.countContaining ("[Catalogue] Ignored"), 3);
        EXPECT_TRUE (log.contains ("(name, format or file missing)"));
        EXPECT_TRUE (log.contains ("name=\"Evil")) << "the entry is shown";
        EXPECT_TRUE (log.contains ("unknown entry in 'knownPlugins': <FOO"));
        for (const auto& line : log.lines())
            EXPECT_FALSE (line.containsChar ('\n')) << line;
    }

    auto reopened = openSettings();
    const auto saved = reopened->getXmlValue ("knownPlugins");
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getNumChildElements(), 3) << "both good plug-ins and the blacklisted file stay";
    EXPECT_TRUE (reopened->getValue ("pluginLatencies").contains ("samples=\"64\""));
}

TEST_F (KnownPluginsInput, AWrongRootTagStillYieldsTheEntries)
{
    writeSettings ([] {
        juce::StringPairArray values;
        values.set ("knownPlugins", "<knownplugins>" + xmlOf (gain) + "</knownplugins>");
        return values;
    }());

    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    EXPECT_EQ (namesOf (manager.getKnownPluginList().getTypes()), juce::StringArray ("Gain"));
    EXPECT_TRUE (log.contains ("instead of <KNOWNPLUGINS>"));
}

// Found by the fuzz target: a damaged entry with text before a nested
// element; describing it for the log must not bring the program down.
TEST_F (KnownPluginsInput, AnEntryWithTextBeforeNestedElementsIsDescribedAndSkipped)
{
    // As an escaped attribute, which the store keeps as text.
    juce::XmlElement properties ("PROPERTIES");
    auto* value = properties.createNewChildElement ("VALUE");
    value->setAttribute ("name", "knownPlugins");
    value->setAttribute ("val", "<KNOWNPLUGINS><PLUGIN>text<a><b/></a></PLUGIN></KNOWNPLUGINS>");
    ASSERT_TRUE (settingsFile.replaceWithText (properties.toString()));

    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    EXPECT_EQ (manager.getKnownPluginList().getNumTypes(), 0);
    EXPECT_TRUE (log.contains ("text<a>")) << log.text();
}

TEST_F (KnownPluginsInput, UnreadableValueIsKeptAsideNotWrittenOver)
{
    const juce::String damaged = "<KNOWNPLUGINS>" + xmlOf (gain) + "<PLUGIN name=\"Comp";
    juce::StringPairArray values;
    values.set ("knownPlugins", damaged);
    values.set ("excludedPlugins", "<Excluded><E id=\"" + PluginScanManager::getPluginKey (comp) + "\"/></Excluded>");
    writeSettings (values);

    auto settings = openSettings();
    {
        PluginScanManager manager (formats, settings.get());
        EXPECT_EQ (manager.getKnownPluginList().getNumTypes(), 0);
        EXPECT_TRUE (manager.isExcluded (comp)) << "the other settings still load";
        EXPECT_EQ (log.countContaining ("'knownPlugins' is not readable XML"), 1);

        manager.getKnownPluginList().addType (comp); // a later scan finds something
    }

    auto reopened = openSettings();
    EXPECT_EQ (reopened->getValue ("knownPluginsUnreadable"), damaged);
    const auto saved = reopened->getXmlValue ("knownPlugins");
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getNumChildElements(), 1);
    EXPECT_TRUE (reopened->getValue ("excludedPlugins").contains (PluginScanManager::getPluginKey (comp)));
}
// The log is the framework's file logger, which opens the file anew for each
// line: a list of thousands of damaged entries costs it a few lines and one
// count, and the good entries among them are read.
TEST_F (KnownPluginsInput, ThousandsOfDamagedEntriesCostTheLogAFewLinesAndACount)
{
    juce::StringPairArray values;
    values.set ("knownPlugins", "<KNOWNPLUGINS>" + juce::String::repeatedString ("<FOO name=\"x\"/><BLACKLISTED/>", 2500)
                                    + xmlOf (gain) + "</KNOWNPLUGINS>");
    writeSettings (values);

    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    EXPECT_EQ (namesOf (manager.getKnownPluginList().getTypes()), juce::StringArray ("Gain"));
    EXPECT_EQ (log.countContaining ("[Catalogue] Ignored"), EntryProblemLog::linesPerScope);
    EXPECT_TRUE (log.hasLine ("[StoredFile] settings value 'knownPlugins': "
                              + juce::String (5000 - EntryProblemLog::linesPerScope)
                              + " more damaged entries were passed over, not each on a line of its own"))
        << log.text().substring (0, 2000);
}

} // namespace
} // namespace zq::test
