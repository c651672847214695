/*
 * Exercises PluginUserDefaults, which keeps one XML file for each plug-in description, holding the
 * plug-in's state as element text and an optional editor window size as attributes. saveDefault
 * takes the state from a live instance, and loadDefault returns the state and the sizes.
 * hasDefault and deleteDefault act on the file that getDefaultFile names from makeFileStem. The
 * tests check a byte-exact round trip, sizes kept when 0 is passed, a plug-in crashing in
 * getStateInformation, damaged files that reading never rewrites, and file names built from
 * awkward descriptions.
 */
#include "engine/PluginUserDefaults.h"

#include "harness/CapturedLog.h"
#include "harness/TestPlugins.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace zq
{
namespace
{
class PluginUserDefaultsTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    test::CapturedLog log;
    PluginUserDefaults defaults;

    // Tests compare plug-in states by comparing two of these blobs byte for byte.
    static juce::MemoryBlock stateOf (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock state;
        instance.getStateInformation (state);
        return state;
    }

    juce::String storedText (const juce::PluginDescription& d) const
    {
        // Reads the raw file, so tests can check the format on disk and that a failed save or a
        // read left it untouched.
        return defaults.getDefaultFile (d).loadFileAsString();
    }
};

TEST_F (PluginUserDefaultsTest, RealPluginStateComesBackByteForByteWithItsWindowSize)
{
    const auto description = test::describeTestPlugin ("ZQ Test Gain");
    auto plugin = test::createTestPlugin ("ZQ Test Gain");
    ASSERT_NE (plugin, nullptr);
    plugin->getParameters()[0]->setValueNotifyingHost (0.25f);
    const auto state = stateOf (*plugin);
    ASSERT_GT (state.getSize(), 0u);

    EXPECT_FALSE (defaults.hasDefault (description));
    ASSERT_TRUE (defaults.saveDefault (description, *plugin, 0, 0));
    EXPECT_TRUE (defaults.hasDefault (description));
    EXPECT_EQ (defaults.getDefaultFile (description).getParentDirectory(), PluginUserDefaults::getDefaultsFolder());

    auto entry = defaults.loadDefault (description);
    EXPECT_EQ (entry.state, state);
    EXPECT_EQ (entry.windowWidth, 0);
    EXPECT_EQ (entry.windowHeight, 0);

    const auto text = storedText (description);
    EXPECT_TRUE (text.startsWith ("<?xml")) << text;
    // The file is expected to use CRLF line endings.
    EXPECT_TRUE (text.contains ("\r\n"));
    EXPECT_FALSE (text.contains ("windowWidth"));
    const auto root = juce::parseXML (text);
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getTagName(), "ZQPluginDefault");
    EXPECT_EQ (root->getIntAttribute ("schemaVersion"), 2);
    EXPECT_EQ (root->getStringAttribute ("plugin"), "ZQ Test Gain");
    EXPECT_EQ (root->getStringAttribute ("manufacturer"), "ZQ Test Kit");
    EXPECT_EQ (root->getStringAttribute ("format"), "VST3");
    // The id is written as the hex of its unsigned 32-bit value.
    EXPECT_EQ (root->getStringAttribute ("uniqueId"), juce::String::toHexString ((juce::uint32) description.uniqueId));

    // A fresh instance takes the default and ends up in the same state.
    auto fresh = test::createTestPlugin ("ZQ Test Gain");
    ASSERT_NE (fresh, nullptr);
    fresh->setStateInformation (entry.state.getData(), (int) entry.state.getSize());
    EXPECT_FLOAT_EQ (fresh->getParameters()[0]->getValue(), 0.25f);
    EXPECT_EQ (stateOf (*fresh), state);

    // Sizes: stored when given, kept when 0.
    ASSERT_TRUE (defaults.saveDefault (description, *plugin, 800, 600));
    entry = defaults.loadDefault (description);
    EXPECT_EQ (entry.state, state);
    EXPECT_EQ (entry.windowWidth, 800);
    EXPECT_EQ (entry.windowHeight, 600);

    // Passing 0, 0 keeps the 800 x 600 already stored rather than clearing it, and each dimension
    // is treated separately: 1024, 0 gives 1024 x 600.
    ASSERT_TRUE (defaults.saveDefault (description, *plugin, 0, 0));
    entry = defaults.loadDefault (description);
    EXPECT_EQ (entry.windowWidth, 800);
    EXPECT_EQ (entry.windowHeight, 600);

    ASSERT_TRUE (defaults.saveDefault (description, *plugin, 1024, 0));
    entry = defaults.loadDefault (description);
    EXPECT_EQ (entry.windowWidth, 1024);
    EXPECT_EQ (entry.windowHeight, 600);
    EXPECT_EQ (entry.state, state);

    EXPECT_TRUE (defaults.deleteDefault (description));
    EXPECT_FALSE (defaults.hasDefault (description));
    // A second delete finds nothing and returns false, and loading a missing default gives an
    // empty state.
    EXPECT_FALSE (defaults.deleteDefault (description));
    EXPECT_TRUE (defaults.loadDefault (description).state.isEmpty());
}

TEST_F (PluginUserDefaultsTest, PluginThatCrashesInGetStateLeavesTheStoredDefaultAlone)
{
    const auto description = test::describeTestPlugin ("ZQ Test Faulty");
    auto plugin = test::createTestPlugin ("ZQ Test Faulty");
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (defaults.saveDefault (description, *plugin, 640, 480));
    const auto before = storedText (description);

    // Armed only now: the host asks for the state while it creates an instance.
    setenv ("ZQ_TEST_FAULT", "getState:null", 1);
    // The guard turns the crash into a false return and a Watchdog log line, and the file written
    // by the first save stays as it was.
    const auto saved = defaults.saveDefault (description, *plugin, 800, 600);
    // The fault is disarmed right after the save so that the reset below and later tests do not
    // trip it.
    setenv ("ZQ_TEST_FAULT", "", 1);

    EXPECT_FALSE (saved);
    EXPECT_EQ (storedText (description), before);
    EXPECT_TRUE (log.hasLine ("[Watchdog] getStateInformation() crashed for 'ZQ Test Faulty' while saving "
                                       "user default: SEH: access violation - default NOT updated."))
        << log.text();

    // The kit's plug-in holds no lock in getState, so it can be deleted here;
    // the rack treats a faulted real plug-in as quarantined instead.
    plugin.reset();
}

TEST_F (PluginUserDefaultsTest, DamagedFilesAreLoggedAndNeverChangedByReading)
{
    // Each row gives raw file content and what loading it must yield. BadBase64 keeps width 640
    // but turns the negative height into 0. HugeSize's width overflows an int and "abc" is not a
    // number, so both become 0, yet its state still decodes. LargerThanAnyScreen's width
    // 2147483647 becomes 0 while 600 stays. NoState is logged as nothing wrong.
    const struct
    {
        const char* name;
        const char* content;
        bool logged;
        bool hasState;
        int width, height;
    } cases[] = {
        { "NotXml", "this is not xml <", true, false, 0, 0 },
        { "ForeignRoot", "<Other windowWidth=\"800\">AAAA</Other>", true, false, 0, 0 },
        { "BadBase64", "<ZQPluginDefault windowWidth=\"640\" windowHeight=\"-5\">%%not base64%%</ZQPluginDefault>", true, false, 640, 0 },
        { "NoState", "<ZQPluginDefault windowWidth=\"300\" windowHeight=\"200\"></ZQPluginDefault>", false, false, 300, 200 },
        { "HugeSize", "<ZQPluginDefault windowWidth=\"99999999999\" windowHeight=\"abc\">AAEC</ZQPluginDefault>", false, true, 0, 0 },
        { "LargerThanAnyScreen", "<ZQPluginDefault windowWidth=\"2147483647\" windowHeight=\"600\">AAEC</ZQPluginDefault>", false, true, 0, 600 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto description = test::describeTestPlugin ("ZQ Test Gain");
        // Renaming the description for each row gives each content its own file.
        description.name = c.name;
        const auto file = defaults.getDefaultFile (description);
        ASSERT_TRUE (file.replaceWithText (c.content));
        // Clearing the log leaves only this load's lines to check.
        log.clear();

        const auto entry = defaults.loadDefault (description);
        EXPECT_EQ (entry.state.getSize() > 0, c.hasState);
        EXPECT_EQ (entry.windowWidth, c.width);
        EXPECT_EQ (entry.windowHeight, c.height);
        EXPECT_EQ (log.contains ("[UserDefaults] Ignored"), c.logged) << log.text();
        // Loading never repairs or rewrites the file, and every one of these damaged files still
        // counts as a default for hasDefault.
        EXPECT_EQ (file.loadFileAsString(), c.content);
        EXPECT_TRUE (defaults.hasDefault (description));
    }
}

TEST_F (PluginUserDefaultsTest, FileNamesAreLegalAndStable)
{
    auto plugin = test::createTestPlugin ("ZQ Test Gain");
    ASSERT_NE (plugin, nullptr);

    auto description = test::describeTestPlugin ("ZQ Test Gain");
    description.manufacturerName = "A:B/C";
    description.name = "Gain";
    description.uniqueId = -1;
    // Characters a file name cannot hold are dropped ("A:B/C" becomes "ABC"), and an id of -1
    // appears as its unsigned 32-bit hex.
    EXPECT_EQ (PluginUserDefaults::makeFileStem (description), "VST3-ABC-Gain-ffffffff");
    ASSERT_TRUE (defaults.saveDefault (description, *plugin, 0, 0));
    EXPECT_EQ (juce::parseXML (storedText (description))->getStringAttribute ("uniqueId"), "ffffffff");

    description.uniqueId = 0x00ab;
    // The hex has no leading zeros: 0x00ab becomes "ab".
    EXPECT_EQ (PluginUserDefaults::makeFileStem (description), "VST3-ABC-Gain-ab");

    // A long name in a non-Latin script still makes a file the system takes.
    description.name = juce::String::fromUTF8 (juce::String::repeatedString ("\xe6\xbc\xa2", 120).toRawUTF8());
    // 120 copies of a three-byte UTF-8 character make 360 bytes of name, so the stem must be cut
    // to stay under the usual 255-byte limit on file names.
    EXPECT_LT (PluginUserDefaults::makeFileStem (description).getNumBytesAsUTF8(), 255u);
    EXPECT_TRUE (defaults.saveDefault (description, *plugin, 0, 0));
    EXPECT_TRUE (defaults.hasDefault (description));

    // A folder where the file would be is no default, and is not replaced.
    description.name = "Folder";
    // A directory sits at the exact path the default file would take.
    const auto inFolder = defaults.getDefaultFile (description).getChildFile ("keep.txt");
    ASSERT_TRUE (inFolder.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (inFolder.replaceWithText ("mine"));
    EXPECT_FALSE (defaults.hasDefault (description));
    EXPECT_FALSE (defaults.deleteDefault (description));
    // Saving fails rather than replacing the folder, and the file inside keeps its text "mine".
    EXPECT_FALSE (defaults.saveDefault (description, *plugin, 0, 0));
    EXPECT_EQ (inFolder.loadFileAsString(), "mine");
}
} // namespace
} // namespace zq
