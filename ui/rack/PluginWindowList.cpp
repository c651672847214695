#include "ui/rack/PluginWindowList.h"

#include "app/Clock.h"
#include "app/MainWindow.h"
#include "app/WindowActivity.h"

namespace zq
{
namespace
{
bool isUsable (juce::Rectangle<int> bounds)
{
    return bounds.getWidth() >= 1 && bounds.getHeight() >= 1;
}

juce::Component* findMainWindow()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* window = dynamic_cast<MainWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            return window;
    return nullptr;
}
} // namespace

PluginWindowList::PluginWindowList() = default;

PluginWindowList::~PluginWindowList()
{
    windows.clear();
}

void PluginWindowList::showWindowFor (juce::AudioProcessorGraph::Node::Ptr node, bool forceGeneric,
                                      const juce::String& title)
{
    if (node == nullptr || node->getProcessor() == nullptr)
        return;

    lastWindowActivityMs = Clock::milliseconds();

    if (auto* window = findWindowFor (node->nodeID))
    {
        window->setVisible (true);
        window->setAlwaysOnTop (true);
        window->toFront (true);
        if (title.isNotEmpty())
            window->setName (title);
        lastWindowActivityMs = Clock::milliseconds();
        return;
    }

    juce::String source;
    const auto hostBounds = findHostBounds (source);
    juce::Logger::writeToLog ("[PluginWindow] Opening for node " + juce::String (node->nodeID.uid)
                              + ". Host bounds from " + source + " = " + hostBounds.toString()
                              + " (empty=" + juce::String (isUsable (hostBounds) ? 0 : 1) + ")");
    windows.add (new PluginWindow (node, forceGeneric, title, openOnSecondaryDisplay, hostBounds));
}

void PluginWindowList::closeWindowsForNode (juce::AudioProcessorGraph::NodeID nodeId)
{
    for (int i = windows.size(); --i >= 0;)
        if (windows[i]->getNodeId() == nodeId)
            windows.remove (i);
}

PluginWindow* PluginWindowList::findWindowFor (juce::AudioProcessorGraph::NodeID nodeId) const
{
    for (auto* window : windows)
        if (window->getNodeId() == nodeId)
            return window;
    return nullptr;
}

juce::Rectangle<int> PluginWindowList::findHostBounds (juce::String& source) const
{
    juce::Rectangle<int> bounds;
    source = "(none)";
    if (hostBoundsProvider)
    {
        bounds = hostBoundsProvider();
        source = "provider";
    }
    if (isUsable (bounds))
        return bounds;

    if (auto* mainWindow = findMainWindow())
    {
        source = "TopLevelWindow iteration";
        return mainWindow->getScreenBounds();
    }
    return bounds;
}
} // namespace zq
