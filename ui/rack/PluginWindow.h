#pragma once

#include "services/FramedPlacement.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace zq
{
// The desktop window that shows one plug-in's editor, always on top. It
// holds the plug-in's graph node for its lifetime; closing it only hides it,
// so the plug-in window list can show it again as it was. Its position and
// size live in the node's properties, so they come back when the window is
// made again for the same plug-in (and travel with the session).
class PluginWindow : public juce::DocumentWindow,
                     private juce::Timer
{
public:
    static constexpr juce::uint32 backgroundColour = 0xff1e1e2e;
    static constexpr int quietTimerMs = 60;
    // A resizable editor opens at least this large when no size was saved.
    static constexpr int minimumWidth = 640;
    static constexpr int minimumHeight = 400;
    // New windows open this far right of the host rectangle.
    static constexpr int hostGap = 8;

    static constexpr const char* xKey = "zqWindowX";
    static constexpr const char* yKey = "zqWindowY";
    static constexpr const char* widthKey = "zqWindowW";
    static constexpr const char* heightKey = "zqWindowH";

    // title: empty takes the default title. The editor, the restored size
    // and the placement next to hostBounds (or on a second display) are
    // added to the window as it opens. Every call into the plug-in runs
    // inside the crash guard; when its own editor faults with a processor
    // fault the window stays empty and hidden (see hasEditorFault).
    PluginWindow (juce::AudioProcessorGraph::Node::Ptr node, bool forceGeneric, const juce::String& title,
                  bool onSecondaryDisplay, juce::Rectangle<int> hostBounds);
    ~PluginWindow() override;

    // The node's processor name, or "Plugin" when it has none.
    static juce::String getDefaultTitle (const juce::AudioProcessorGraph::Node::Ptr& node);

    juce::AudioProcessorGraph::NodeID getNodeId() const;
    juce::AudioProcessorGraph::Node::Ptr getNode() const { return node; }

    // The plug-in's editor faulted in a call of ours (made, attached,
    // sized, shown, hidden, closed): its code may hold locks, so the editor
    // is abandoned where it stands, never destroyed, and the plug-in must get
    // no further calls. A window whose editor was made and then faulted is
    // never deleted either: deleting it would run the editor's code.
    bool hasEditorFault() const noexcept { return editorFault; }

    // Told, after the fact, that the editor faulted outside the constructor
    // (closing: the window is being deleted). Set by the plug-in window list.
    std::function<void (PluginWindow&, bool closing)> onEditorFault;

    // Shows the hidden window again, on top and in front.
    void showAgain();

    // Takes the window off the screen without a word to the plug-in: the
    // native window is unmapped, the components are left as they are (a
    // hosted editor asks its plug-in for its size on every visibility
    // change). For a plug-in that must get no further calls.
    void hideWithoutPluginCalls();

    void closeButtonPressed() override;
    void moved() override;
    void resized() override;

    void saveWindowPosition();
    void saveWindowSize();
    // Marks window activity and starts the quiet period without pausing
    // drawing (after opening or showing the window again).
    void stampActivity();
    void beginDragQuiet (bool pauseRedraw);
    void endDragQuiet();

    bool isRedrawPaused() const noexcept { return redrawPaused; }
    bool isPriorityLowered() const noexcept { return priorityLowered; }
    bool isQuietTimerRunning() const noexcept { return isTimerRunning(); }
    // The window is still held where it was placed: a move now is taken as
    // the window manager's and undone, not stored as the user's.
    bool isBeingPlaced() const { return placement.isPlacing(); }

    const juce::AudioProcessorGraph::Node::Ptr node;

private:
    void timerCallback() override;
    std::unique_ptr<juce::Component> createEditor (bool forceGeneric);
    void onNativeEditorCrash (const juce::String& processorName, const juce::String& text);
    // Runs a call that reaches the plug-in's editor inside the guard; when it
    // faults, the editor is abandoned (see hasEditorFault). False then, or
    // when it had faulted before (nothing is called).
    bool runEditorCall (const char* what, const std::function<void()>& call, bool closing = false);
    void abandonEditor (const char* what, const juce::String& text, bool closing);
    bool isContentResizable() const;
    bool isHostedPluginView() const;
    void restoreWindowSize();
    void setContentSizeFollowedByView (int width, int height);
    void placeWindow (bool onSecondaryDisplay, juce::Rectangle<int> hostBounds);
    bool placeOnSavedPosition();
    enum class Corner
    {
        window,
        frame
    };
    void moveTo (juce::Point<int> topLeft, Corner corner);
    void lowerMessageThread();
    void raiseMessageThread();

    bool restoringSize = false;
    bool placing = true;
    FramedPlacement placement; // holds a place given until the window manager has framed the window there
    bool redrawPaused = false;
    bool priorityLowered = false;
    bool editorFault = false;
    // Owned here, not by the base window: an editor that faults while it is
    // destroyed must not be deleted a second time by the base's destructor.
    std::unique_ptr<juce::Component> editor;
    int niceToRestore = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginWindow)
};
} // namespace zq
