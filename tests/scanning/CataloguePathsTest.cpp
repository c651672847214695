/*
 * Tests how the catalogue builds its list of VST3 search folders: the user and system defaults,
 * folders named in the settings or the environment, and the built-in folder beside the program,
 * which goes first whenever it exists. Also tests the isInBuiltInFolder check, the diagnostics
 * dump written to the scan log, and how findPluginFiles copes with missing folders, hidden entries
 * and a symbolic-link loop.
 */
#include "CatalogueFixture.h"

#include "harness/ScopedEnvironmentVariable.h"
#include "harness/TestPlugins.h"

#include <optional>

namespace zq::test
{
namespace
{
using CataloguePaths = CatalogueTest;

// In a test the system's folders are replaced by one in the private home.
juce::StringArray linuxDefaults()
{
    return { juce::File (TestHome::path()).getChildFile (".vst3").getFullPathName(),
             juce::String (TestHome::systemPluginFolder()) };
}

// The built-in folder lies beside the running program: for a test, beside
// the test binary. It exists only for the span of this guard.
struct ScopedBuiltInFolder
{
    juce::File folder = PluginScanManager::getBuiltInPluginsFolder();
    // Declared after folder, so it is set once folder is known; it is true only if this guard made
    // the folder, so an existing one is never deleted.
    bool created = ! folder.exists() && folder.createDirectory().wasOk();
    ~ScopedBuiltInFolder()
    {
        if (created)
            folder.deleteRecursively();
    }
};

TEST_F (CataloguePaths, SearchPathsAndTheBuiltInFolder)
{
    EXPECT_EQ (PluginScanManager::getDefaultSearchPaths(), linuxDefaults());

    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    const auto builtInPath = PluginScanManager::getBuiltInPluginsFolder().getFullPathName();

    // This part runs only when no built-in folder exists yet. With no folder, a copy of its path
    // in the setting is dropped, surrounding blanks are trimmed and empty lines are skipped: "
    // /opt/a  \n\n /opt/b\n<built-in>" gives /opt/a, /opt/b.
    if (! PluginScanManager::getBuiltInPluginsFolder().exists())
    {
        EXPECT_EQ (manager.getSearchPaths(), linuxDefaults());
        settings->setValue ("vst3SearchPaths", "  /opt/a  \n\n /opt/b\n" + builtInPath);
        EXPECT_EQ (manager.getSearchPaths(), juce::StringArray ({ "/opt/a", "/opt/b" }));
        settings->removeValue ("vst3SearchPaths");
    }

    ScopedBuiltInFolder builtIn;
    ASSERT_TRUE (builtIn.folder.isDirectory());

    // With the folder present, it comes first, before the user's and the system's folders.
    auto expected = linuxDefaults();
    expected.insert (0, builtInPath);
    EXPECT_EQ (manager.getSearchPaths(), expected);

    settings->setValue ("vst3SearchPaths", "   \n \n");
    // A setting of blanks alone still counts as set: it yields no folders of its own, and the
    // defaults are not added back.
    EXPECT_EQ (manager.getSearchPaths(), juce::StringArray (builtInPath))
        << "with the setting present the defaults are never added";

    const auto inside = makeDescription ("In", builtInPath + "/Vendor/In.vst3", 1);
    const auto itself = makeDescription ("Folder", builtInPath, 2);
    const auto outside = makeDescription ("Out", "/usr/lib/vst3/Out.vst3", 3);
    // A sibling whose name only begins with the folder's path, such as "<built-in>Extra", is
    // outside: the check goes by whole folder names, not by string prefix.
    const auto neighbour = makeDescription ("Next", builtInPath + "Extra/N.vst3", 4);
    EXPECT_TRUE (PluginScanManager::isInBuiltInFolder (inside));
    EXPECT_TRUE (PluginScanManager::isInBuiltInFolder (itself));
    EXPECT_FALSE (PluginScanManager::isInBuiltInFolder (outside));
    EXPECT_FALSE (PluginScanManager::isInBuiltInFolder (neighbour));
    EXPECT_FALSE (PluginScanManager::isInBuiltInFolder (makeDescription ("NoPath", "", 5)));
}

// The program looks in the system's folders; whoever starts it (a test, a
// package) may name others in their place, absolute folders only.
TEST_F (CataloguePaths, TheSystemFoldersCanBeReplacedFromTheEnvironment)
{
    const auto variable = PluginScanManager::systemFoldersVariable;
    const auto userFolder = juce::File (TestHome::path()).getChildFile (".vst3").getFullPathName();
    const struct
    {
        std::optional<std::string> value;
        juce::StringArray expected;
    } cases[] = {
        { std::nullopt, { "/usr/lib/vst3", "/usr/local/lib/vst3" } },
        { "/opt/a:relative/b::~/c:/opt/d/", { "/opt/a", "/opt/d" } },
        { "", {} },
    };
    for (const auto& c : cases)
    {
        ScopedEnvironmentVariable scoped (variable, c.value);
        EXPECT_EQ (PluginScanManager::getSystemSearchPaths(), c.expected) << c.value.value_or ("(unset)");
        auto withUser = c.expected;
        withUser.insert (0, userFolder);
        EXPECT_EQ (PluginScanManager::getDefaultSearchPaths(), withUser) << c.value.value_or ("(unset)");
    }
    // Once the guards are gone, the defaults are expected to be the test home's again.
    EXPECT_EQ (PluginScanManager::getDefaultSearchPaths(), linuxDefaults());
}

TEST_F (CataloguePaths, DiagnosticsReportShowsEachBundlesStatus)
{
    auto settings = openSettings();
    settings->setValue ("vst3SearchPaths", testPluginFolder().getFullPathName());
    PluginScanManager manager (formats, settings.get());

    const auto bundle = [] (const char* name) { return testPluginBundle (name).getFullPathName(); };
    const auto gain = makeDescription ("Gain", bundle ("ZQ Test Gain"), 1);
    const auto comp = makeDescription ("Comp", "/elsewhere/Comp.vst3", 2);
    manager.getKnownPluginList().addType (gain);
    manager.getKnownPluginList().addType (comp);
    manager.setExcluded (comp, true);
    manager.addToBlacklist (bundle ("ZQ Test Faulty"));

    manager.dumpDiagnostics();
    const auto lines = manager.getScanLog();
    ASSERT_GE (lines.size(), 3);
    // The dump starts with an empty line and then the opening banner; the closing banner is second
    // to last, so at least one line follows it.
    EXPECT_EQ (lines[0], "");
    EXPECT_EQ (lines[1], "===================== DIAGNOSE BEGIN =====================");
    EXPECT_EQ (lines[lines.size() - 2], "====================== DIAGNOSE END ======================");

    const auto has = [&] (const juce::String& line) { return lines.contains (line); };
    // If a built-in folder exists it takes index 0 and the configured folder moves to index 1, so
    // either position passes.
    const auto pathLine = lines.indexOf ("  [0] " + testPluginFolder().getFullPathName() + "  (exists=yes)");
    const auto pathLineAfterBuiltIn = lines.indexOf ("  [1] " + testPluginFolder().getFullPathName() + "  (exists=yes)");
    EXPECT_TRUE (pathLine > 0 || pathLineAfterBuiltIn > 0) << "the configured folder, after a built-in one if any";
    EXPECT_TRUE (has ("Blacklist (1 entries):"));
    EXPECT_TRUE (has ("Known plugin types (2):"));
    EXPECT_TRUE (has ("  [included]  Acme / Gain    file=" + bundle ("ZQ Test Gain")));
    EXPECT_TRUE (has ("  [excluded] Acme / Comp    file=/elsewhere/Comp.vst3"));
    // Each bundle on disk gets one status: OK with its count of registered types, BLACKLISTED, or
    // UNSEEN when the catalogue holds no entry for it.
    EXPECT_TRUE (has ("  " + bundle ("ZQ Test Gain") + "  ->  OK (1 plugin type(s) registered)"));
    EXPECT_TRUE (has ("  " + bundle ("ZQ Test Faulty") + "  ->  BLACKLISTED"));
    EXPECT_TRUE (has ("  " + bundle ("ZQ Test Latency") + "  ->  UNSEEN by the scanner"));

    const auto found = PluginScanManager::findPluginFiles ({ testPluginFolder().getFullPathName() });
    EXPECT_TRUE (has (".vst3 entries on disk: " + juce::String (found.size())));
    EXPECT_GE (found.size(), allTestPluginNames().size());
    for (const auto& name : allTestPluginNames())
        EXPECT_TRUE (found.contains (bundle (name.toRawUTF8())));
}

TEST_F (CataloguePaths, FindingPluginFilesSurvivesALinkLoop)
{
    const auto root = juce::File (TestHome::path()).getChildFile ("loop-vst3");
    ASSERT_TRUE (root.getChildFile ("A.vst3/Contents").createDirectory().wasOk());
    // A link inside A.vst3 points back to the root folder, so a search that followed links without
    // checking would never end.
    ASSERT_TRUE (root.createSymbolicLink (root.getChildFile ("A.vst3/Contents/back"), true));
    ASSERT_TRUE (root.getChildFile (".hidden.vst3").create().wasOk());

    // A folder that does not exist must be skipped, not stop the search.
    const auto found = PluginScanManager::findPluginFiles ({ root.getFullPathName(), "/does/not/exist" });
    EXPECT_TRUE (found.contains (root.getChildFile ("A.vst3").getFullPathName()));
    EXPECT_TRUE (found.contains (root.getChildFile (".hidden.vst3").getFullPathName())) << "hidden entries count";
    root.deleteRecursively();
}
} // namespace
} // namespace zq::test
