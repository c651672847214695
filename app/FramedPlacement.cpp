#include "app/FramedPlacement.h"

#include "app/WindowOwnership.h"

namespace zq
{
void FramedPlacement::place (juce::Component& window, juce::Rectangle<int> bounds)
{
    const auto onScreen = WindowOwnership::keptOnScreen (bounds, WindowOwnership::frameOf (window));
    wanted = onScreen;
    window.setBounds (onScreen);
}

bool FramedPlacement::settle (juce::Component& window)
{
    if (! wanted.has_value())
        return false;

    const auto frame = WindowOwnership::frameOf (window);
    if (frame.isEmpty())
        return window.getBounds() != *wanted;

    // Framed now: once more, with the frame known, then it is the user's.
    const auto target = WindowOwnership::keptOnScreen (*wanted, frame);
    wanted.reset();
    if (window.getBounds() != target)
        window.setBounds (target);
    return false;
}
} // namespace zq
