// Figures the README gives about the build, checked against the build tree
// they describe.

#include "harness/BuildTree.h"
#include "harness/ChildProcess.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

namespace zq::test
{
// "The first start compiles JUCE's modules and the program, N of the whole
// build's steps": N is what the build runs for the program alone.
TEST (ReadmeFigures, TheFirstStartsBuildStepsAreThoseOfTheProgramAlone)
{
    const auto readme = juce::File (ZQ_LAYER_CHECK_SCRIPT).getParentDirectory().getParentDirectory()
                            .getChildFile ("README.md").loadFileAsString().replace ("\n", " ");
    const auto said = readme.fromFirstOccurrenceOf ("compiles JUCE's modules and the program, ", false, false)
                          .upToFirstOccurrenceOf (" of the whole build's steps", false, false);
    ASSERT_TRUE (said.containsOnly ("0123456789") && said.isNotEmpty()) << "the README names no count: '" << said << "'";

    const auto buildFolder = juce::File (buildTree::toolsFolder).getParentDirectory().getFullPathName().toStdString();
    const auto commands = runTool ({ "ninja", "-C", buildFolder, "-t", "commands", "ZQCorvane" }, {}, 60);
    ASSERT_TRUE (commands.succeeded()) << commands.describe() << commands.output;
    const auto steps = juce::StringArray::fromLines (juce::String (commands.output).trim()).size();
    EXPECT_EQ (said.getIntValue(), steps);
}
} // namespace zq::test
