#pragma once

#include "ui/rack/PluginWindow.h"

#include <functional>

namespace zq
{
// The open plug-in editor windows, at most one per graph node, in opening
// order. A window closed by its close button is only hidden and stays here
// until its node or channel is removed or the session is closed; clearing
// `windows` deletes them all.
class PluginWindowList
{
public:
    PluginWindowList();
    ~PluginWindowList();

    // Shows the node's window: the listed one brought back to the front
    // (retitled when title is not empty), or a new one placed next to the
    // host bounds. Nothing for a node without a processor.
    void showWindowFor (juce::AudioProcessorGraph::Node::Ptr node, bool forceGeneric, const juce::String& title);

    // Deletes every window of this node, last first.
    void closeWindowsForNode (juce::AudioProcessorGraph::NodeID nodeId);

    // The node's window, shown or hidden; null when it has none.
    PluginWindow* findWindowFor (juce::AudioProcessorGraph::NodeID nodeId) const;

    // The screen rectangle new windows are placed against, and where it
    // came from ("provider", "TopLevelWindow iteration" or "(none)").
    juce::Rectangle<int> findHostBounds (juce::String& source) const;

    juce::OwnedArray<PluginWindow> windows;
    bool openOnSecondaryDisplay = false;
    std::function<juce::Rectangle<int>()> hostBoundsProvider;

private:
    JUCE_DECLARE_NON_COPYABLE (PluginWindowList)
};
} // namespace zq
