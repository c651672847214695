#include "ui/rack/PluginWindow.h"

#include "app/Clock.h"
#include "app/WindowActivity.h"

namespace zq
{
PluginWindow::PluginWindow (juce::AudioProcessorGraph::Node::Ptr nodeToShow, bool, const juce::String& title, bool,
                            juce::Rectangle<int>)
    : juce::DocumentWindow (title.isNotEmpty() ? title : getDefaultTitle (nodeToShow),
                            juce::Colour (backgroundColour), juce::DocumentWindow::closeButton, true),
      node (std::move (nodeToShow))
{
    setUsingNativeTitleBar (true);
    setVisible (true);
    setAlwaysOnTop (true);
    lastWindowActivityMs = Clock::milliseconds();
}

PluginWindow::~PluginWindow() = default;

juce::String PluginWindow::getDefaultTitle (const juce::AudioProcessorGraph::Node::Ptr& node)
{
    if (node != nullptr && node->getProcessor() != nullptr)
        return node->getProcessor()->getName();
    return "Plugin";
}

juce::AudioProcessorGraph::NodeID PluginWindow::getNodeId() const
{
    return node != nullptr ? node->nodeID : juce::AudioProcessorGraph::NodeID();
}

void PluginWindow::closeButtonPressed()
{
    setVisible (false);
}
} // namespace zq
