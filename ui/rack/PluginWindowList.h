#pragma once

#include "ui/rack/PluginWindow.h"

#include <functional>
#include <memory>

namespace zq
{
namespace platform
{
class NativeWindowDestroyWatch;
}
class RackEngine;

// The open plug-in editor windows, at most one per graph node, in opening
// order. A window closed by its close button is only hidden and stays here
// until its node or channel is removed or the session is closed.
//
// Deleting an editor runs plug-in code, so it never happens while the
// caller may hold an engine lock or be in the middle of changing a slot:
// a closed window is hidden at once and deleted a moment later on the
// message thread, inside the crash guard. A plug-in whose code faulted gets
// no further calls at all: its windows are taken off the screen and left
// alive, as the engine leaves the plug-in itself, and no editor is opened
// for it again.
//
// A window another program destroys on the display (`xdotool
// windowclose`, a window manager's kill) is deleted as soon as the display
// tells of it, and its slot's next click opens a new one.
class PluginWindowList
{
public:
    PluginWindowList();
    ~PluginWindowList();

    // Shows the node's window: the listed one brought back to the front
    // (retitled when title is not empty), or a new one placed next to the
    // host bounds (also in place of a listed one that another program
    // destroyed on the display). Nothing for a node without a processor or
    // a plug-in that faulted. When the plug-in's own editor faults while it
    // is made, the slot holding it is quarantined through `rackEngine` and
    // no window opens.
    void showWindowFor (juce::AudioProcessorGraph::Node::Ptr node, bool forceGeneric, const juce::String& title);

    // Takes every window of this node out of the list, last first: hidden
    // at once, deleted later. quarantined: the node's plug-in faulted; its
    // windows are never deleted and it gets no editor again.
    void closeWindowsForNode (juce::AudioProcessorGraph::NodeID nodeId, bool quarantined = false);

    // Every window, as closeWindowsForNode does for each (a channel was
    // removed, the session closed).
    void closeAll();

    // Deletes the windows waiting to be deleted now (the message loop
    // does this by itself).
    void deleteClosedWindows();

    // The node's window, shown or hidden; null when it has none.
    PluginWindow* findWindowFor (juce::AudioProcessorGraph::NodeID nodeId) const;

    // Whether a plug-in of this node faulted and gets no editor.
    bool isQuarantined (juce::AudioProcessorGraph::NodeID nodeId) const;

    // The screen rectangle new windows are placed against, and where it
    // came from ("provider", "TopLevelWindow iteration" or "(none)").
    juce::Rectangle<int> findHostBounds (juce::String& source) const;

    juce::OwnedArray<PluginWindow> windows;
    bool openOnSecondaryDisplay = false;
    std::function<juce::Rectangle<int>()> hostBoundsProvider;
    // The rack whose slot is quarantined when a plug-in's editor faults
    // (null: the plug-in only gets no editor from this list).
    RackEngine* rackEngine = nullptr;

private:
    class DeferredDeletion;
    class DeferredRelease;

    void retire (PluginWindow* window);
    // Deletes a window whose native window another client destroyed.
    void forgetDestroyedWindow (PluginWindow& window);
    // The display's news of a watched native window's destruction: one
    // still listed was destroyed by another client.
    void nativeWindowDestroyed (unsigned long nativeWindow);
    void watchNativeWindowOf (PluginWindow& window);
    // A window whose editor faulted: out of the list, never deleted (unless
    // it is being deleted already), its slot quarantined.
    void abandon (PluginWindow& window, bool closing);
    void quarantineNode (juce::AudioProcessorGraph::NodeID nodeId);

    juce::Array<PluginWindow*> closedWindows; // owned; hidden, waiting to be deleted
    juce::Array<PluginWindow*> abandonedWindows; // their editors faulted: hidden, never deleted
    juce::Array<juce::AudioProcessorGraph::NodeID> quarantinedNodes;
    std::unique_ptr<DeferredDeletion> deferredDeletion;
    // The framework's VST3 host shares one run loop among the plug-ins and
    // their editors and ends it with the last of them. An editor's file
    // descriptors may already be due in the round of messages that deletes
    // it; were its plug-in to go in that round (a message posted now would
    // still be served in it), the run loop would be gone before they are
    // served. The plug-in of a deleted window is therefore let go a moment
    // later, once its editor has left the run loop.
    juce::ReferenceCountedArray<juce::AudioProcessorGraph::Node> nodesToRelease;
    std::unique_ptr<DeferredRelease> deferredRelease;
    void releaseNodes();
    std::unique_ptr<platform::NativeWindowDestroyWatch> destroyWatch;

    JUCE_DECLARE_NON_COPYABLE (PluginWindowList)
};
} // namespace zq
