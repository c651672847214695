// The list of plug-in editor windows: one window per node, shown again when
// hidden, closed per node, placed against the host bounds it finds.

#include "services/WindowActivity.h"
#include "services/WindowOwnership.h"
#include "harness/CapturedLog.h"
#include "ui/rack/PluginWindowList.h"
#include "uiharness/UiTest.h"

namespace zq
{
namespace
{
using IoProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;

class PluginWindowListing : public test::UiTest
{
protected:
    juce::AudioProcessorGraph::Node::Ptr addNode()
    {
        return graph.addNode (std::make_unique<IoProcessor> (IoProcessor::audioInputNode));
    }

    juce::AudioProcessorGraph graph;
};

TEST_F (PluginWindowListing, KeepsOneWindowPerNodeAndClosesThemPerNode)
{
    PluginWindowList list;
    const auto a = addNode();
    const auto b = addNode();

    list.showWindowFor (a, false, "");
    list.showWindowFor (b, false, "Second");
    ASSERT_EQ (list.windows.size(), 2);
    auto* windowA = list.findWindowFor (a->nodeID);
    ASSERT_NE (windowA, nullptr);
    EXPECT_EQ (windowA->getName(), a->getProcessor()->getName()) << "the default title";
    EXPECT_EQ (list.findWindowFor (b->nodeID)->getName(), "Second");
    EXPECT_TRUE (windowA->isVisible());
    EXPECT_TRUE (windowA->isAlwaysOnTop());

    // Closed by its button it is only hidden; showing it again brings back
    // the same window, retitled.
    windowA->closeButtonPressed();
    EXPECT_FALSE (windowA->isVisible());
    EXPECT_EQ (list.findWindowFor (a->nodeID), windowA);
    list.showWindowFor (a, false, "Again");
    EXPECT_EQ (list.windows.size(), 2);
    EXPECT_EQ (list.findWindowFor (a->nodeID), windowA);
    EXPECT_TRUE (windowA->isVisible());
    EXPECT_EQ (windowA->getName(), "Again");
    list.showWindowFor (a, false, "");
    EXPECT_EQ (windowA->getName(), "Again") << "an empty title keeps the old one";

    list.closeWindowsForNode (a->nodeID);
    EXPECT_EQ (list.windows.size(), 1);
    EXPECT_EQ (list.findWindowFor (a->nodeID), nullptr);
    EXPECT_NE (list.findWindowFor (b->nodeID), nullptr);
    list.closeWindowsForNode (a->nodeID); // none left: nothing happens
    EXPECT_EQ (list.windows.size(), 1);

    list.windows.clear();
    EXPECT_EQ (list.findWindowFor (b->nodeID), nullptr);
    list.showWindowFor (b, false, "");
    EXPECT_EQ (list.windows.size(), 1) << "usable after clearing";

    list.showWindowFor (nullptr, false, "");
    EXPECT_EQ (list.windows.size(), 1) << "no node, no window";
}

TEST_F (PluginWindowListing, LogsWhereTheHostBoundsCameFrom)
{
    test::CapturedLog log;
    PluginWindowList list;
    list.hostBoundsProvider = [] { return juce::Rectangle<int> (8, 4, 1248, 600); };
    const auto a = addNode();
    lastWindowActivityMs = 0;
    list.showWindowFor (a, false, "");
    EXPECT_NE (lastWindowActivityMs, 0u) << "opening a window stamps the activity";
    EXPECT_TRUE (log.contains ("[PluginWindow] Opening for node " + juce::String (a->nodeID.uid)
                               + ". Host bounds from provider = 8 4 1248 600 (empty=0)"))
        << log.text();

    // No provider and no main window: the empty rectangle, said to be empty.
    list.hostBoundsProvider = nullptr;
    juce::String source;
    EXPECT_TRUE (list.findHostBounds (source).isEmpty());
    EXPECT_EQ (source, "(none)");
    list.hostBoundsProvider = [] { return juce::Rectangle<int>(); };
    const auto b = addNode();
    list.showWindowFor (b, false, "");
    EXPECT_TRUE (log.contains ("Host bounds from provider = 0 0 0 0 (empty=1)")) << log.text();

    // Nothing usable from the provider: the main window, known by its id.
    juce::DocumentWindow mainWindow ("Main", juce::Colours::black, 0, true);
    mainWindow.setComponentID (WindowOwnership::mainWindowId);
    mainWindow.setBounds (100, 80, 900, 500);
    EXPECT_EQ (list.findHostBounds (source), mainWindow.getScreenBounds());
    EXPECT_EQ (source, "TopLevelWindow iteration");
}
} // namespace
} // namespace zq
