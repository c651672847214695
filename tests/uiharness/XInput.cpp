#include "uiharness/XInput.h"

#include "harness/ChildProcess.h"
#include "uiharness/UiTest.h"

namespace zq::test
{
namespace XInput
{
namespace
{
juce::StringArray at (juce::Point<int> screen)
{
    return { juce::String (screen.x), juce::String (screen.y) };
}

bool moveArguments (juce::Point<int> screen)
{
    // --sync makes xdotool wait until the pointer has actually reached the point.
    juce::StringArray arguments { "mousemove", "--sync" };
    arguments.addArray (at (screen));
    return run (arguments);
}
} // namespace

bool run (const juce::StringArray& arguments)
{
    std::vector<std::string> command { "xdotool" };
    for (const auto& a : arguments)
        command.push_back (a.toStdString());
    // The 20 is the time limit in seconds that the header describes.
    const bool ok = runTool (command, {}, 20).succeeded();
    // The events wait in this process's X queue until the loop reads them.
    pumpMessages (30);
    return ok;
}

bool moveTo (juce::Point<int> screen)
{
    return moveArguments (screen);
}

bool click (juce::Point<int> screen, int button)
{
    // Moving and clicking are two separate xdotool runs here. A failed move skips the click.
    return moveTo (screen) && run ({ "click", juce::String (button) });
}

bool clickOn (const juce::Component& component, int button)
{
    auto* window = component.getTopLevelComponent();
    const auto windowId = xWindowId (component);
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (window->getScreenBounds());
    // Fails without starting xdotool when the component has no X window or no display covers its
    // window.
    if (windowId == 0 || display == nullptr)
        return false;
    // The centre in the window's own pixels; one xdotool run moves there
    // and clicks, so nothing between the two can move the window.
    const auto local = window->getLocalPoint (&component, component.getLocalBounds().getCentre());
    // getLocalPoint gives logical units. They are scaled by the display's scale and rounded, so a
    // centre of (50, 20) at scale 1.5 becomes (75, 30). --window makes these coordinates relative
    // to the window.
    const auto pixels = (local.toDouble() * display->scale).roundToInt();
    return run ({ "mousemove", "--window", juce::String (windowId), juce::String (pixels.x), juce::String (pixels.y),
                  "click", juce::String (button) });
}

bool mouseDown (juce::Point<int> screen, int button)
{
    return moveTo (screen) && run ({ "mousedown", juce::String (button) });
}

bool mouseUp (int button)
{
    return run ({ "mouseup", juce::String (button) });
}

bool drag (juce::Point<int> from, juce::Point<int> to, int steps)
{
    if (! mouseDown (from))
        return false;
    bool ok = true;
    for (int i = 1; i <= steps && ok; ++i)
        ok = moveTo (from + (to - from) * i / steps);
    // The release runs even after a failed move, so the button is not left held down.
    return mouseUp() && ok;
}

bool key (const juce::String& keys)
{
    return run ({ "key", keys });
}

bool keyDown (const juce::String& keys)
{
    return run ({ "keydown", keys });
}

bool keyUp (const juce::String& keys)
{
    return run ({ "keyup", keys });
}
bool type (const juce::String& text)
{
    // Waits 20 ms between characters.
    return run ({ "type", "--delay", "20", text });
}
} // namespace XInput

bool dropOnto (juce::DragAndDropTarget& target, const juce::var& description,
               juce::Component* sourceComponent, juce::Point<int> position)
{
    const juce::DragAndDropTarget::SourceDetails details (description, sourceComponent, position);
    // Nothing is entered or dropped when the target declines. Otherwise it gets enter, move and
    // drop, in that order, and never itemDragExit.
    if (! target.isInterestedInDragSource (details))
        return false;
    target.itemDragEnter (details);
    target.itemDragMove (details);
    target.itemDropped (details);
    return true;
}

bool pressKey (juce::Component& window, const juce::KeyPress& key)
{
    auto* peer = window.getPeer();
    // Returns false when the window has no peer.
    return peer != nullptr && peer->handleKeyPress (key);
}
} // namespace zq::test
