// The layer check that the test command runs: it passes a tree whose
// includes go down, and stops at every include that goes up a layer (in
// quotes or angle brackets, in any source or header) or into the tests or
// the benchmarks, at folders of one layer that include each other in a
// circle, and at a folder of sources that is in no layer, naming the file,
// the line and the layers or folders.

#include "harness/ChildProcess.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

namespace zq::test
{
namespace
{
// A small source tree of its own, deleted with the test.
class SourceTree
{
public:
    SourceTree()
    {
        // Each layer includes the one below it, spelt from the root; the
        // folders of ui/ in a line: settings/ uses rack/, which uses widgets/.
        add ("platform/Os.h", "");
        add ("resources/Texts.h", "");
        add ("services/Log.h", "#include \"platform/Os.h\"\n#include <resources/Texts.h>\n");
        add ("scanning/Catalogue.h", "#include \"services/Log.h\"\n");
        add ("engine/Rack.cpp", "#include \"scanning/Catalogue.h\"\n#include <juce_core/juce_core.h>\n");
        add ("ui/widgets/Look.h", "");
        add ("ui/rack/Column.h", "#include \"engine/Rack.h\"\n#include \"ui/widgets/Look.h\"\n");
        add ("ui/settings/Page.h", "#include \"ui/rack/Column.h\"\n");
        add ("app/Main.cpp", "#include \"ui/settings/Page.h\"\n");
        // Sources outside the layers where they belong: the tests, the
        // build's own empty source, and a build tree's generated files.
        add ("tests/RackTest.cpp", "#include \"engine/Rack.h\"\n");
        add ("cmake/empty.cpp", "");
        add ("build/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=" + root.getFullPathName() + "\n");
        add ("build/generated/Generated.cpp", "");
    }

    ~SourceTree() { root.deleteRecursively(); }

    void add (const juce::String& path, const juce::String& text)
    {
        const auto file = root.getChildFile (path);
        file.getParentDirectory().createDirectory();
        file.appendText (text, false, false, nullptr); // as written, with no carriage returns added
    }

    ChildResult check() const { return runChild ({ ZQ_LAYER_CHECK_SCRIPT, root.getFullPathName().toStdString() }, {}, 60.0); }

private:
    juce::File root = juce::File::createTempFile ("zq-layers");
};

TEST (LayerCheck, ATreeWhoseIncludesGoDownPasses)
{
    const SourceTree tree;
    const auto result = tree.check();
    EXPECT_TRUE (result.succeeded()) << result.describe() << "\n" << result.output;
}

TEST (LayerCheck, TheProgramsOwnTreePasses)
{
    const auto result = runChild ({ ZQ_LAYER_CHECK_SCRIPT }, {}, 60.0);
    EXPECT_TRUE (result.succeeded()) << result.describe() << "\n" << result.output;
}

TEST (LayerCheck, EveryPlantedFaultStopsTheCheckAndIsNamed)
{
    const struct
    {
        const char* file;
        const char* text;
        const char* said;
        const char* alongside = nullptr; // a second file, empty
    } faults[] = {
        { "engine/Up.cpp", "\n#include \"ui/rack/Column.h\"\n",
          "engine/Up.cpp:2: includes ui/rack/Column.h: engine/ must not include ui/, a layer above it" },
        { "services/Relative.cpp", "#include \"../scanning/Catalogue.h\"\n",
          "services/Relative.cpp:1: includes scanning/Catalogue.h: services/ must not include scanning/, a layer above it" },
        { "platform/Top.h", "#include \"app/Main.h\"\n",
          "platform/Top.h:1: includes app/Main.h: platform/ must not include app/, a layer above it" },
        { "ui/rack/Back.cpp", "#include \"ui/settings/Page.h\"\n", "ui/rack/ and ui/settings/ include each other" },
        { "services/Angled.cpp", "#include <engine/Rack.h>\n",
          "services/Angled.cpp:1: includes engine/Rack.h: services/ must not include engine/, a layer above it" },
        { "ui/widgets/Back.cpp", "\n#include \"../settings/Page.h\"\n",
          "ui/rack/ -> ui/widgets/ -> ui/settings/ -> ui/rack/ include each other in a circle: "
          "ui/rack/Column.h:2, ui/widgets/Back.cpp:2, ui/settings/Page.h:1" },
        { "extras/tools/Helper.cpp", "", "extras/ holds sources (extras/tools/Helper.cpp) but is in no layer" },
        // Spellings and places that once slipped through.
        { "services/Dotted.cpp", "#include <./engine/Rack.h>\n",
          "services/Dotted.cpp:1: includes engine/Rack.h: services/ must not include engine/, a layer above it" },
        { "engine/Up.hpp", "#include \"ui/rack/Column.h\"\n",
          "engine/Up.hpp:1: includes ui/rack/Column.h: engine/ must not include ui/, a layer above it" },
        { "app/Fake.cpp", "#include \"../tests/harness/Fake.h\"\n",
          "app/Fake.cpp:1: includes tests/harness/Fake.h: app/ must not include tests/, which is no part of the program" },
        { "engine/Figures.h", "#include <bench/Figures.h>\n",
          "engine/Figures.h:1: includes bench/Figures.h: engine/ must not include bench/, which is no part of the program" },
        { "docs/Example.cpp", "", "docs/ holds sources (docs/Example.cpp) but is in no layer" },
        { "cmake/Helper.cpp", "", "cmake/ holds sources (cmake/Helper.cpp) but is in no layer" },
        { "vendored/Library.cpp", "", "vendored/ holds sources (vendored/Library.cpp) but is in no layer",
          "vendored/CMakeFiles/CMakeOutput.log" },
        { "other/Library.cpp", "", "other/ holds sources (other/Library.cpp) but is in no layer",
          "other/CMakeCache.txt" },
    };
    for (const auto& fault : faults)
    {
        SourceTree tree;
        tree.add (fault.file, fault.text);
        if (fault.alongside != nullptr)
            tree.add (fault.alongside, "");
        const auto result = tree.check();
        EXPECT_TRUE (result.exited && result.exitCode == 1) << fault.file << ": " << result.describe();
        EXPECT_NE (result.output.find (fault.said), std::string::npos) << fault.file << " said:\n" << result.output;
    }
}
} // namespace
} // namespace zq::test
