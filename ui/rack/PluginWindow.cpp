#include "ui/rack/PluginWindow.h"

#include "services/AppLog.h"
#include "services/Clock.h"
#include "services/DisplayList.h"
#include "services/LogText.h"
#include "services/WindowActivity.h"
#include "services/WindowOwnership.h"
#include "engine/RackStateXml.h"
#include "engine/SehGuard.h"
#include "platform/StaysAboveHint.h"
#include "platform/ThreadControl.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace zq
{
namespace
{
juce::String pointText (int x, int y)
{
    return "(" + juce::String (x) + ", " + juce::String (y) + ")";
}

bool hasUsableSize (juce::Rectangle<int> bounds)
{
    return bounds.getWidth() >= 1 && bounds.getHeight() >= 1;
}

// The top-left corner that keeps a window of this size inside the area, as
// far as it fits (a window larger than the area starts at its left or top).
juce::Point<int> clampedInto (juce::Rectangle<int> area, juce::Point<int> topLeft, int width, int height)
{
    const int maxX = juce::jmax (area.getX(), area.getRight() - width);
    const int maxY = juce::jmax (area.getY(), area.getBottom() - height);
    return { juce::jlimit (area.getX(), maxX, topLeft.x), juce::jlimit (area.getY(), maxY, topLeft.y) };
}

DisplayList::Display displayHoldingMostOf (juce::Rectangle<int> bounds)
{
    DisplayList::Display best;
    int bestArea = 0;
    for (const auto& display : DisplayList::all())
    {
        const auto overlap = display.totalArea.getIntersection (bounds);
        const int area = overlap.getWidth() * overlap.getHeight();
        if (area > bestArea)
        {
            best = display;
            bestArea = area;
        }
    }
    return bestArea > 0 ? best : DisplayList::primary();
}

double distanceBetween (juce::Rectangle<int> area, juce::Rectangle<int> window)
{
    const auto centre = window.getCentre();
    return centre.getDistanceFrom (area.getConstrainedPoint (centre));
}
} // namespace

PluginWindow::PluginWindow (juce::AudioProcessorGraph::Node::Ptr nodeToShow, bool forceGeneric,
                            const juce::String& title, bool onSecondaryDisplay, juce::Rectangle<int> hostBounds)
    : juce::DocumentWindow (title.isNotEmpty() ? title : getDefaultTitle (nodeToShow),
                            juce::Colour (backgroundColour), juce::DocumentWindow::closeButton, false),
      node (std::move (nodeToShow))
{
    // The title bar and the stacking are chosen before the window goes on
    // the desktop: changed later, each makes the framework build the native
    // window again (and keep the old one's colormap), with the plug-in's
    // view moved across outside the guard.
    setUsingNativeTitleBar (true);
    setAlwaysOnTop (true);
    addToDesktop();

    editor = createEditor (forceGeneric);
    if (editor == nullptr)
        return; // the plug-in's editor faulted: nothing is shown

    // Attaching, sizing and showing the view each run the plug-in's code; a
    // fault in any of them ends the opening there.
    if (! runEditorCall ("attaching its view", [this] { setContentNonOwned (editor.get(), true); }))
        return;
    restoreWindowSize();
    if (editorFault)
        return;
    placeWindow (onSecondaryDisplay, hostBounds);

    if (! runEditorCall ("showing its view", [this] { setVisible (true); }))
        return;

    // A hosted editor is embedded once its window shows; only then can it
    // tell whether it follows a size it is given.
    if (isHostedPluginView())
    {
        const auto sizeBefore = getLocalBounds();
        restoreWindowSize();
        if (editorFault)
            return;
        if (getLocalBounds() != sizeBefore)
            placeWindow (onSecondaryDisplay, hostBounds);
    }
    // A busy window manager may move or shrink a window it has just framed
    // (seen: to the screen's corner at its least size): the place is held
    // until the window has stood there.
    placement.place (*this, getBounds());
    placing = false;

    stampActivity();
}

PluginWindow::~PluginWindow()
{
    stopTimer();
    raiseMessageThread();

    // Taken out of the window and deleted here, inside the guard (detaching
    // and releasing the hosted view runs plug-in code). When that faults the
    // base window no longer knows the editor, so nothing deletes it again.
    if (editor != nullptr && ! editorFault)
        runEditorCall ("closing", [this]
        {
            clearContentComponent();
            editor.reset();
        }, true);
}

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

//==============================================================================
std::unique_ptr<juce::Component> PluginWindow::createEditor (bool forceGeneric)
{
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    if (processor == nullptr)
        return nullptr;

    const auto name = processor->getName();
    std::unique_ptr<juce::Component> editor;

    if (! forceGeneric)
    {
        // A processor fault leaves the guard without passing the catch
        // below; only a C++ exception passes it.
        bool threw = false;
        SehGuard::runGuarded (
            [&]
            {
                try
                {
                    // An editor that is active already belongs to someone else.
                    if (processor->getActiveEditor() == nullptr && processor->hasEditor())
                        editor.reset (processor->createEditorIfNeeded());
                }
                catch (...)
                {
                    threw = true;
                    throw;
                }
            },
            [&] (const juce::String& text)
            {
                if (threw)
                {
                    onNativeEditorCrash (name, text);
                    return;
                }
                editorFault = true;
                log ("[Watchdog] Native editor for '" + LogText::oneLine (name) + "' crashed: " + LogText::oneLine (text)
                     + " - the plug-in is taken out of the rack; no editor is opened.");
            });

        // Whatever the faulted editor had built is left alone: unwinding it
        // would run more of the plug-in's code.
        if (editorFault)
        {
            (void) editor.release();
            return nullptr;
        }
        if (threw)
            (void) editor.release();
    }

    if (editor == nullptr)
    {
        SehGuard::runGuarded ([&] { editor = std::make_unique<juce::GenericAudioProcessorEditor> (*processor); },
                              [&] (const juce::String& text)
                              {
                                  editorFault = true;
                                  log ("[Watchdog] Generic editor for '" + LogText::oneLine (name)
                                       + "' crashed: " + LogText::oneLine (text) + " - no editor is opened.");
                              });
        if (editorFault)
        {
            (void) editor.release();
            return nullptr;
        }
    }
    return editor;
}

void PluginWindow::onNativeEditorCrash (const juce::String& processorName, const juce::String& text)
{
    log ("[Watchdog] Native editor for '" + LogText::oneLine (processorName) + "' crashed: " + LogText::oneLine (text)
         + " - falling back to the generic editor.");
}

bool PluginWindow::runEditorCall (const char* what, const std::function<void()>& call, bool closing)
{
    if (editorFault)
        return false;

    juce::String fault;
    if (SehGuard::runGuarded (call, [&fault] (const juce::String& text) { fault = text; }))
        return ! editorFault; // a nested call may have faulted and been caught inside

    if (! editorFault)
        abandonEditor (what, fault, closing);
    return false;
}

// The editor is left exactly as the fault left it: not deleted, not
// detached, not hidden through the framework (each would run its code). The
// node is held for good, so the plug-in is not destroyed through this
// window either.
void PluginWindow::abandonEditor (const char* what, const juce::String& text, bool closing)
{
    editorFault = true;
    (void) editor.release();
    if (node != nullptr)
        node->incReferenceCount();

    log ("[Watchdog] Editor for '" + LogText::oneLine (getName()) + "' crashed while " + what + ": "
         + LogText::oneLine (text) + " - the plug-in is taken out of the rack; its editor is left alone.");

    if (! closing)
        hideWithoutPluginCalls();
    if (onEditorFault)
        onEditorFault (*this, closing);
}

void PluginWindow::showAgain()
{
    // A window manager places a window that is shown again where it likes
    // unless the window names its place, and the framework stops naming it
    // once a resizable window has been moved (the size limits it sends after
    // every move replace the named place). The place it was left is held
    // until the manager has framed it there.
    if (node != nullptr && node->properties.contains (xKey) && node->properties.contains (yKey))
        placement.place (*this, getBounds().withPosition ((int) node->properties[xKey], (int) node->properties[yKey]));

    // The window manager forgot the window's stacking when it was hidden, and
    // the framework, which still has it on top, does not say it again. Left
    // unsaid, the rack's next click put it behind the main window, where the
    // framework still took it for the top window and gave it the clicks meant
    // for the rack under it.
    platform::StaysAboveHint::set (WindowOwnership::nativeWindowOf (*this));
    if (runEditorCall ("showing its view", [this]
        {
            setVisible (true);
            setAlwaysOnTop (true);
            toFront (true);
        }))
        stampActivity();
}

void PluginWindow::hideWithoutPluginCalls()
{
    stopTimer();
    raiseMessageThread();
    if (auto* peer = getPeer())
        peer->setVisible (false);
}

//==============================================================================
bool PluginWindow::isHostedPluginView() const
{
    auto* content = getContentComponent();
    return content != nullptr && content->getNumChildComponents() > 0
           && dynamic_cast<juce::XEmbedComponent*> (content->getChildComponent (0)) != nullptr;
}

bool PluginWindow::isContentResizable() const
{
    auto* editor = dynamic_cast<juce::AudioProcessorEditor*> (getContentComponent());
    return editor != nullptr && editor->isResizable();
}

// The framework's hosted editors never say whether their plug-in view can
// change size: they take any size given, and a view that cannot follow
// keeps its own inside. So the size is tried, and dropped again when the
// embedded view stayed as it was.
void PluginWindow::setContentSizeFollowedByView (int width, int height)
{
    const auto border = getContentComponentBorder();
    runEditorCall (
        "sizing its view",
        [&]
        {
            setSize (width, height);
            if (! isHostedPluginView())
                return;

            auto* content = getContentComponent();
            const auto view = content->getChildComponent (0)->getBounds();
            const bool followed = view == content->getLocalBounds();
            setResizable (followed, false);
            if (! followed)
                setSize (view.getWidth() + border.getLeftAndRight(), view.getHeight() + border.getTopAndBottom());
        });
}

void PluginWindow::restoreWindowSize()
{
    const juce::ScopedValueSetter<bool> restoring (restoringSize, true);

    const bool resizable = isContentResizable();
    const bool mayTry = resizable || isHostedPluginView();
    if (resizable)
        setResizable (true, false);

    if (node != nullptr && node->properties.contains (widthKey) && node->properties.contains (heightKey))
    {
        // Properties can come from a stored file: no larger than a screen.
        const int width = juce::jmin ((int) node->properties[widthKey], RackStateXml::maxWindowSize);
        const int height = juce::jmin ((int) node->properties[heightKey], RackStateXml::maxWindowSize);
        if (width > 0 && height > 0)
        {
            if (mayTry)
                setContentSizeFollowedByView (width, height);
            return;
        }
    }

    if (mayTry && (getWidth() < minimumWidth || getHeight() < minimumHeight))
        setContentSizeFollowedByView (juce::jmax (getWidth(), minimumWidth), juce::jmax (getHeight(), minimumHeight));
}

//==============================================================================
void PluginWindow::placeWindow (bool onSecondaryDisplay, juce::Rectangle<int> hostBounds)
{
    if (node == nullptr)
    {
        centreWithSize (getWidth(), getHeight());
        return;
    }

    if (placeOnSavedPosition())
        return;

    if (onSecondaryDisplay)
    {
        for (const auto& display : DisplayList::all())
        {
            if (display.isMain)
                continue;
            const auto area = display.userArea;
            moveTo ({ area.getX() + area.getWidth() / 2 - getWidth() / 2,
                      area.getY() + area.getHeight() / 2 - getHeight() / 2 },
                    Corner::frame);
            return;
        }
    }

    const bool usableHost = hasUsableSize (hostBounds);
    const auto area = (usableHost ? displayHoldingMostOf (hostBounds) : DisplayList::primary()).userArea;
    const auto wanted = usableHost ? juce::Point<int> (hostBounds.getRight() + hostGap, hostBounds.getY()) : area.getTopLeft();
    const auto at = clampedInto (area, wanted, getWidth(), getHeight());

    log ("[PluginWindow] anchor(last channel)=" + hostBounds.toString() + " screenArea=" + area.toString()
         + " - placing at " + pointText (at.x, at.y));
    moveTo (at, Corner::frame);
}

// Moves the window's top-left corner, or its frame's, to topLeft, then as
// far as it takes for the window and its frame to lie whole in the work
// area. The frame is the one the window manager puts around the program's
// windows (this one is not framed before it shows); none without a manager.
void PluginWindow::moveTo (juce::Point<int> topLeft, Corner corner)
{
    const auto frame = WindowOwnership::knownFrame();
    auto bounds = getBounds().withPosition (topLeft);
    if (corner == Corner::frame)
        bounds.translate (frame.getLeft(), frame.getTop());
    setTopLeftPosition (WindowOwnership::keptOnScreen (bounds, frame).getPosition());
}

// A saved position is used as it was, moved only as far as the window
// needs to lie whole in its display's work area, frame included: an
// always-on-top window out of reach cannot even be closed. A position off
// every display (the display it was on is gone) is brought into the
// nearest display's work area.
bool PluginWindow::placeOnSavedPosition()
{
    if (! node->properties.contains (xKey) || ! node->properties.contains (yKey))
        return false;

    const int x = juce::jlimit (-RackStateXml::maxWindowCoordinate, RackStateXml::maxWindowCoordinate, (int) node->properties[xKey]);
    const int y = juce::jlimit (-RackStateXml::maxWindowCoordinate, RackStateXml::maxWindowCoordinate, (int) node->properties[yKey]);
    log ("[PluginWindow] Restoring saved pos " + pointText (x, y));

    const juce::Rectangle<int> saved (x, y, getWidth(), getHeight());
    const auto displays = DisplayList::all();
    const DisplayList::Display* nearest = nullptr;
    for (const auto& display : displays)
    {
        if (display.userArea.intersects (saved))
        {
            moveTo ({ x, y }, Corner::window);
            return true;
        }
        if (nearest == nullptr || distanceBetween (display.userArea, saved) < distanceBetween (nearest->userArea, saved))
            nearest = &display;
    }

    if (nearest == nullptr)
    {
        moveTo ({ x, y }, Corner::window);
        return true;
    }

    const auto at = clampedInto (nearest->userArea, saved.getTopLeft(), getWidth(), getHeight());
    log ("[PluginWindow] Saved pos " + pointText (x, y) + " lies off every display - placing at " + pointText (at.x, at.y)
         + " on screenArea=" + nearest->userArea.toString());
    moveTo (at, Corner::window);
    return true;
}

//==============================================================================
void PluginWindow::closeButtonPressed()
{
    endDragQuiet();
    stopTimer();
    saveWindowPosition();
    saveWindowSize();
    runEditorCall ("hiding its view", [this] { setVisible (false); });
}

void PluginWindow::moved()
{
    juce::DocumentWindow::moved();
    // A hidden window is moved by the window system, not the user (a window
    // manager hands a closed window back at its frame's corner), and so is
    // one the manager has not yet framed where it belongs.
    if (placing || ! isVisible() || placement.settle (*this))
        return;

    saveWindowPosition();
    if (isVisible())
    {
        lastWindowActivityMs = Clock::milliseconds();
        beginDragQuiet (true);
    }
}

void PluginWindow::resized()
{
    // Lays the editor out again: the plug-in's view is sized (a user's
    // resize arrives here from the window system, outside any other guard).
    runEditorCall ("sizing its view", [this] { juce::DocumentWindow::resized(); });
    if (editorFault || restoringSize || placing)
        return;

    saveWindowSize();
    if (isVisible())
    {
        lastWindowActivityMs = Clock::milliseconds();
        beginDragQuiet (true);
    }
}

void PluginWindow::saveWindowPosition()
{
    if (node == nullptr)
        return;
    node->properties.set (xKey, getX());
    node->properties.set (yKey, getY());
}

void PluginWindow::saveWindowSize()
{
    if (node == nullptr || getWidth() < 1 || getHeight() < 1)
        return;
    node->properties.set (widthKey, getWidth());
    node->properties.set (heightKey, getHeight());
}

//==============================================================================
void PluginWindow::stampActivity()
{
    lastWindowActivityMs = Clock::milliseconds();
    lowerMessageThread();
    startTimer (quietTimerMs);
}

// X11 has no switch that stops a window's drawing: the pause is recorded
// and the end of the quiet period repaints the window as a whole.
void PluginWindow::beginDragQuiet (bool pauseRedraw)
{
    if (pauseRedraw && ! redrawPaused)
        redrawPaused = true;
    lowerMessageThread();
    startTimer (quietTimerMs);
}

void PluginWindow::endDragQuiet()
{
    raiseMessageThread();
    if (redrawPaused)
    {
        if (getPeer() != nullptr)
            repaint();
        redrawPaused = false;
    }
}

void PluginWindow::timerCallback()
{
    if (isWindowActivityQuiet (Clock::milliseconds()))
        return;

    endDragQuiet();
    stopTimer();
}

// The message thread steps back only when it may step up again afterwards.
void PluginWindow::lowerMessageThread()
{
    if (priorityLowered)
        return;
    priorityLowered = platform::ThreadControl::get().lowerCurrentThreadBelowNormal (niceToRestore);
}

void PluginWindow::raiseMessageThread()
{
    if (! priorityLowered)
        return;
    platform::ThreadControl::get().restoreCurrentThreadNice (niceToRestore);
    priorityLowered = false;
}
} // namespace zq
