#include "ui/rack/PluginWindowList.h"

#include "services/Clock.h"
#include "services/LogText.h"
#include "services/WindowActivity.h"
#include "services/WindowOwnership.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "engine/SehGuard.h"
#include "platform/NativeWindowDestroyWatch.h"
#include "platform/NativeWindowGeometry.h"

namespace zq
{
namespace
{
bool isUsable (juce::Rectangle<int> bounds)
{
    return bounds.getWidth() >= 1 && bounds.getHeight() >= 1;
}

// Deleting the window deletes the editor and may drop the last hold on the
// plug-in: both run its code. A fault there costs this window only; what
// it left behind stays where it is.
void deleteGuarded (PluginWindow* window)
{
    const auto nodeId = window->getNodeId();
    SehGuard::runGuarded ([window] { delete window; },
                          [nodeId] (const juce::String& text)
                          {
                              juce::Logger::writeToLog ("[Watchdog] Editor window for node " + juce::String (nodeId.uid)
                                                        + " crashed while closing: " + LogText::oneLine (text));
                          });
}
} // namespace

class PluginWindowList::DeferredDeletion : public juce::AsyncUpdater
{
public:
    explicit DeferredDeletion (PluginWindowList& listToServe) : list (listToServe) {}
    ~DeferredDeletion() override { cancelPendingUpdate(); }

    void handleAsyncUpdate() override { list.deleteClosedWindows(); }

private:
    PluginWindowList& list;
};

class PluginWindowList::DeferredRelease : public juce::Timer
{
public:
    explicit DeferredRelease (PluginWindowList& listToServe) : list (listToServe) {}
    ~DeferredRelease() override { stopTimer(); }

    void timerCallback() override
    {
        stopTimer();
        list.releaseNodes();
    }

private:
    PluginWindowList& list;
};

PluginWindowList::PluginWindowList()
    : deferredDeletion (std::make_unique<DeferredDeletion> (*this)),
      deferredRelease (std::make_unique<DeferredRelease> (*this)),
      destroyWatch (std::make_unique<platform::NativeWindowDestroyWatch> (
          [this] (unsigned long nativeWindow) { nativeWindowDestroyed (nativeWindow); }))
{
}

PluginWindowList::~PluginWindowList()
{
    deferredDeletion.reset();
    deferredRelease.reset();
    destroyWatch.reset();
    hostBoundsProvider = nullptr;
    for (int i = windows.size(); --i >= 0;)
        deleteGuarded (windows.removeAndReturn (i));
    deleteClosedWindows();
    releaseNodes();
}

void PluginWindowList::showWindowFor (juce::AudioProcessorGraph::Node::Ptr node, bool forceGeneric,
                                      const juce::String& title)
{
    if (node == nullptr || node->getProcessor() == nullptr)
        return;

    if (isQuarantined (node->nodeID))
    {
        juce::Logger::writeToLog ("[PluginWindow] Not opening for node " + juce::String (node->nodeID.uid)
                                  + ": its plug-in faulted and gets no further calls.");
        return;
    }

    lastWindowActivityMs = Clock::milliseconds();

    if (auto* window = findWindowFor (node->nodeID))
    {
        if (! platform::NativeWindowGeometry::isDestroyed (WindowOwnership::nativeWindowOf (*window)))
        {
            if (title.isNotEmpty())
                window->setName (title);
            window->showAgain(); // a fault there takes the window out of the list
            if (findWindowFor (node->nodeID) == window)
                watchNativeWindowOf (*window); // showing it again may have made a new one
            return;
        }

        // Destroyed, and the display's news of it not read yet.
        forgetDestroyedWindow (*window);
        if (isQuarantined (node->nodeID))
            return; // its editor faulted while it was deleted
    }

    juce::String source;
    const auto hostBounds = findHostBounds (source);
    juce::Logger::writeToLog ("[PluginWindow] Opening for node " + juce::String (node->nodeID.uid)
                              + ". Host bounds from " + source + " = " + hostBounds.toString()
                              + " (empty=" + juce::String (isUsable (hostBounds) ? 0 : 1) + ")");

    auto window = std::make_unique<PluginWindow> (node, forceGeneric, title, openOnSecondaryDisplay, hostBounds);
    if (window->hasEditorFault())
    {
        // A window that got no editor holds nothing of the plug-in's but
        // the node: deleting it calls no plug-in code. One whose editor was
        // made and then faulted is kept, as the editor is.
        if (window->getContentComponent() == nullptr)
            window.reset();
        else
            abandonedWindows.add (window.release());
        quarantineNode (node->nodeID);
        return;
    }
    window->onEditorFault = [this] (PluginWindow& faulted, bool closing) { abandon (faulted, closing); };
    watchNativeWindowOf (*window);
    windows.add (window.release());
}

void PluginWindowList::watchNativeWindowOf (PluginWindow& window)
{
    destroyWatch->watch (WindowOwnership::nativeWindowOf (window));
}

// The program's own deletions are told of too: their windows are no longer
// listed.
void PluginWindowList::nativeWindowDestroyed (unsigned long nativeWindow)
{
    for (auto* window : windows)
    {
        if (WindowOwnership::nativeWindowOf (*window) == nativeWindow)
        {
            forgetDestroyedWindow (*window);
            return;
        }
    }
}

// Another client destroyed the window (`xdotool windowclose`, a window
// manager's kill). The framework ignores that news: the window still takes
// itself for shown and in front, so clicks on the rack where it stood would
// go nowhere, and showing it again maps nothing, so the plug-in would get
// no editor for the rest of the run. It is deleted now rather than later:
// the plug-in makes no second editor while its first is alive.
void PluginWindowList::forgetDestroyedWindow (PluginWindow& window)
{
    juce::Logger::writeToLog ("[PluginWindow] The window for node " + juce::String (window.getNodeId().uid) + " ('"
                              + LogText::oneLine (window.getName())
                              + "') was destroyed from outside; its editor is closed and a click on its slot opens a new one.");
    windows.removeObject (&window, false);
    closedWindows.add (&window);
    deleteClosedWindows();
}

void PluginWindowList::abandon (PluginWindow& window, bool closing)
{
    windows.removeObject (&window, false);
    closedWindows.removeFirstMatchingValue (&window);
    if (! closing)
        abandonedWindows.addIfNotAlreadyThere (&window);
    quarantineNode (window.getNodeId());
}

void PluginWindowList::closeWindowsForNode (juce::AudioProcessorGraph::NodeID nodeId, bool quarantined)
{
    if (quarantined)
        quarantinedNodes.addIfNotAlreadyThere (nodeId);

    for (int i = windows.size(); --i >= 0;)
    {
        // A window that faults while it closes takes itself out of the list.
        if (i >= windows.size() || windows[i]->getNodeId() != nodeId)
            continue;

        auto* window = windows.removeAndReturn (i);
        if (quarantined)
            window->hideWithoutPluginCalls(); // and never deleted
        else
            retire (window);
    }
}

void PluginWindowList::closeAll()
{
    for (int i = windows.size(); --i >= 0;)
        if (i < windows.size())
            retire (windows.removeAndReturn (i));
}

void PluginWindowList::retire (PluginWindow* window)
{
    window->closeButtonPressed();
    if (window->hasEditorFault())
        return; // abandoned, not deleted
    closedWindows.add (window);
    deferredDeletion->triggerAsyncUpdate();
}

void PluginWindowList::deleteClosedWindows()
{
    while (! closedWindows.isEmpty())
    {
        auto* window = closedWindows.removeAndReturn (closedWindows.size() - 1);
        if (auto node = window->getNode())
            nodesToRelease.add (node);
        deleteGuarded (window);
    }
    constexpr int releaseDelayMs = 100;
    if (! nodesToRelease.isEmpty() && deferredRelease != nullptr)
        deferredRelease->startTimer (releaseDelayMs);
}

void PluginWindowList::releaseNodes()
{
    // Dropping the last hold runs the plug-in's destructor: guarded.
    while (! nodesToRelease.isEmpty())
    {
        auto node = nodesToRelease.removeAndReturn (nodesToRelease.size() - 1);
        const auto nodeId = node->nodeID;
        SehGuard::runGuarded ([&node] { node = nullptr; },
                              [nodeId] (const juce::String& text)
                              {
                                  juce::Logger::writeToLog ("[Watchdog] Plugin of node " + juce::String (nodeId.uid)
                                                            + " crashed while being released: " + LogText::oneLine (text));
                              });
    }
}


PluginWindow* PluginWindowList::findWindowFor (juce::AudioProcessorGraph::NodeID nodeId) const
{
    for (auto* window : windows)
        if (window->getNodeId() == nodeId)
            return window;
    return nullptr;
}

bool PluginWindowList::isQuarantined (juce::AudioProcessorGraph::NodeID nodeId) const
{
    return quarantinedNodes.contains (nodeId);
}

void PluginWindowList::quarantineNode (juce::AudioProcessorGraph::NodeID nodeId)
{
    quarantinedNodes.addIfNotAlreadyThere (nodeId);
    if (rackEngine == nullptr)
        return;

    for (auto& channel : rackEngine->channels)
    {
        for (int slot = 0; slot < RackChannel::numSlots; ++slot)
        {
            if (auto slotNode = channel->getSlotNode (slot); slotNode != nullptr && slotNode->nodeID == nodeId)
            {
                juce::Logger::writeToLog ("[PluginWindow] Quarantining slot " + juce::String (slot + 1) + " of channel '"
                                          + LogText::oneLine (channel->getDisplayName()) + "' after its editor faulted");
                channel->quarantineSlot (slot);
                return;
            }
        }
    }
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

    if (auto* mainWindow = WindowOwnership::mainWindow())
    {
        source = "TopLevelWindow iteration";
        return mainWindow->getScreenBounds();
    }
    return bounds;
}
} // namespace zq
