#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// The desktop window that shows one plug-in's editor, always on top. It
// holds the plug-in's graph node for its lifetime; closing it only hides it,
// so the plug-in window list can show it again as it was.
class PluginWindow : public juce::DocumentWindow
{
public:
    static constexpr juce::uint32 backgroundColour = 0xff1e1e2e;

    // title: empty takes the default title. The editor, the restored size
    // and the placement next to hostBounds (or on a second display) are
    // added to the window as it opens.
    PluginWindow (juce::AudioProcessorGraph::Node::Ptr node, bool forceGeneric, const juce::String& title,
                  bool onSecondaryDisplay, juce::Rectangle<int> hostBounds);
    ~PluginWindow() override;

    // The node's processor name, or "Plugin" when it has none.
    static juce::String getDefaultTitle (const juce::AudioProcessorGraph::Node::Ptr& node);

    juce::AudioProcessorGraph::NodeID getNodeId() const;

    void closeButtonPressed() override;

    const juce::AudioProcessorGraph::Node::Ptr node;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginWindow)
};
} // namespace zq
