/*
 * Lists the desktop's displays, or the newest fake's displays while a fake lives. Fakes form a
 * stack through each one's previous pointer, and each fake restores the one before it when
 * destroyed. primary picks its display from whichever list answers.
 */
#include "services/DisplayList.h"

namespace zq
{
namespace
{
DisplayList::Fake* activeDisplayListFake = nullptr;
}

juce::Array<DisplayList::Display> DisplayList::all()
{
    if (activeDisplayListFake != nullptr)
        return activeDisplayListFake->displays;

    juce::Array<Display> displays;
    for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
        displays.add (display);
    return displays;
}

DisplayList::Display DisplayList::primary()
{
    const auto displays = all();
    for (const auto& display : displays)
        if (display.isMain)
            return display;
    // When no display is marked main, this returns the first one, or a default-constructed display
    // when the list is empty.
    return displays.isEmpty() ? Display() : displays.getFirst();
}

DisplayList::Display DisplayList::makeDisplay (juce::Rectangle<int> area, bool isMain)
{
    Display display;
    display.isMain = isMain;
    display.totalArea = area;
    // The work area equals the whole area, so no panel or dock space is taken off it.
    display.userArea = area;
    display.topLeftPhysical = area.getTopLeft();
    display.scale = 1.0;
    display.dpi = 96.0;
    return display;
}

DisplayList::Fake::Fake (juce::Array<Display> fakeDisplays)
    : displays (std::move (fakeDisplays)), previous (activeDisplayListFake)
{
    activeDisplayListFake = this;
}

DisplayList::Fake::~Fake()
{
    activeDisplayListFake = previous;
}
} // namespace zq
