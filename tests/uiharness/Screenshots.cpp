/*
 * Writes the pictures of window tests into one folder per test, and measures whether a picture
 * shows drawn text. Screen grabs come from WindowCapture and pass through save, which reports a
 * failed grab and writes the PNG. The component overload of saveWindowImage repaints and grabs
 * again until the grab is no longer one flat colour. inkPixels counts how many pixels of an area
 * stand clearly off its most common colour. expectTextsDrawn walks the component tree and applies
 * inkPixels to each visible label or button that has text, within the part that visibleArea leaves
 * in sight.
 */
#include "uiharness/Screenshots.h"

#include "harness/WindowCapture.h"
#include "uiharness/UiTest.h"
#include "harness/BuildTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace zq::test
{
namespace
{
// A null name, when no test is running, becomes "none". A '/' is replaced because it would
// otherwise add a directory level.
juce::String safeFileName (const char* text)
{
    return juce::String (text != nullptr ? text : "none").replaceCharacter ('/', '_');
}

// An invalid image counts as one colour, so an empty grab is treated like a blank one.
bool isOneColour (const juce::Image& image)
{
    if (! image.isValid())
        return true;
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    const auto first = pixels.getPixelColour (0, 0);
    for (int y = 0; y < pixels.height; ++y)
        for (int x = 0; x < pixels.width; ++x)
            if (pixels.getPixelColour (x, y) != first)
                return false;
    return true;
}

juce::File save (const WindowCapture& capture, const juce::String& name)
{
    // The old file is deleted first, so a failed grab or write leaves no stale picture from an
    // earlier run.
    const auto file = testOutputFolder().getChildFile (name + ".png");
    file.deleteFile();
    if (! capture.ok())
    {
        // ADD_FAILURE marks the test failed but lets it go on. The caller receives an empty File.
        ADD_FAILURE() << "no screenshot " << name << ": " << capture.error;
        return {};
    }
    return writePng (capture.image, file) ? file : juce::File();
}
} // namespace

juce::File testOutputFolder()
{
    // current_test_info is null when no test is running, and then both folder levels are named
    // "none".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto folder = juce::File (test::buildTree::outputFolder)
                      .getChildFile (safeFileName (info != nullptr ? info->test_suite_name() : nullptr))
                      .getChildFile (safeFileName (info != nullptr ? info->name() : nullptr));
    folder.createDirectory();
    return folder;
}

juce::File saveSnapshot (juce::Component& component, const juce::String& name)
{
    const auto file = testOutputFolder().getChildFile (name + ".png");
    // Unlike save, this deletes no earlier file and records no test failure when the write fails;
    // it only returns File().
    return writePng (component.createComponentSnapshot (component.getLocalBounds()), file) ? file : juce::File();
}

juce::File saveWindowImage (unsigned long xWindowId, const juce::String& name)
{
    // The window must have drawn what it shows: let pending paints run.
    pumpMessages (50);
    return save (WindowCapture::ofWindow ({}, xWindowId), name);
}

juce::File saveWindowImage (juce::Component& window, const juce::String& name)
{
    // A window keeps no picture of itself on the server, and its first
    // paint may still be on its way when a test grabs it. A grab of one
    // colour where the window draws more than one came too early: paint
    // again and grab again, within a generous limit.
    const bool drawsSomething = ! isOneColour (window.createComponentSnapshot (window.getLocalBounds()));
    // The loop stops retrying after 10 s and saves whatever the last grab showed.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    for (;;)
    {
        if (auto* peer = window.getPeer())
        {
            // repaint followed by performAnyPendingRepaintsNow makes the paint happen now rather
            // than whenever the loop reaches it. The step is skipped while the window has no peer.
            window.repaint();
            peer->performAnyPendingRepaintsNow();
        }
        pumpMessages (50);
        const auto capture = WindowCapture::ofWindow ({}, xWindowId (window));
        // The loop returns on any of four conditions: a failed grab (which save reports), a window
        // that draws one colour, the deadline passing, or a grab showing more than one colour.
        if (! capture.ok() || ! drawsSomething || juce::Time::getMillisecondCounter() > deadline
            || ! isOneColour (capture.image))
            return save (capture, name);
    }
}

juce::File saveScreenImage (const juce::String& name)
{
    pumpMessages (50);
    return save (WindowCapture::ofScreen ({}), name);
}

int inkPixels (const juce::Image& image, juce::Rectangle<int> area)
{
    // The area is clipped to the image. An area lying wholly outside it leaves no counts and gives
    // 0.
    area = area.getIntersection (image.getBounds());
    std::map<juce::uint32, int> counts;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            ++counts[image.getPixelAt (x, y).getARGB()];
    if (counts.empty())
        return 0;

    // The ground is the most frequent exact ARGB value. On a tie, max_element keeps the first in
    // the map's key order.
    const auto ground = juce::Colour (
        std::max_element (counts.begin(), counts.end(), [] (auto& a, auto& b) { return a.second < b.second; })->first);
    // Ink means the red, green and blue distances summed exceed 60, with alpha ignored. For
    // example, on a ground of (20,20,20) a pixel of (45,45,45) sums to 75 and counts as ink, while
    // faint antialiased edges do not.
    const auto differs = [&ground] (juce::Colour c)
    {
        return std::abs (c.getRed() - ground.getRed()) + std::abs (c.getGreen() - ground.getGreen())
                   + std::abs (c.getBlue() - ground.getBlue())
               > 60;
    };
    int ink = 0;
    for (const auto& [argb, count] : counts)
        if (differs (juce::Colour (argb)))
            ink += count;
    return ink;
}

namespace
{
// The part of a component that is in sight inside window, in window's
// coordinates: clipped by every parent on the way up.
juce::Rectangle<int> visibleArea (juce::Component& window, juce::Component& component)
{
    auto area = component.getLocalBounds();
    // Climbs from the component towards window. At each step it converts the area into the
    // parent's coordinates and clips it to the parent's bounds. It stops at window or at a
    // component that has no parent. The result can be empty.
    for (auto* c = &component; c != &window && c->getParentComponent() != nullptr; c = c->getParentComponent())
    {
        area = c->getParentComponent()->getLocalArea (c, area).getIntersection (c->getParentComponent()->getLocalBounds());
    }
    return area;
}
} // namespace

int expectTextsDrawn (const juce::Image& image, juce::Component& window, juce::Component& root)
{
    int checked = 0;
    for (auto* child : root.getChildren())
    {
        // The continue comes before the recursion, so an invisible child's whole subtree is
        // skipped.
        if (! child->isVisible())
            continue;
        juce::String text;
        if (auto* label = dynamic_cast<juce::Label*> (child))
            text = label->getText();
        else if (auto* button = dynamic_cast<juce::Button*> (child))
            text = button->getButtonText();

        const auto area = visibleArea (window, *child);
        // Areas under 8 px in either direction are too small to judge. Their children are still
        // visited below.
        if (text.trim().isNotEmpty() && area.getHeight() >= 8 && area.getWidth() >= 8)
        {
            // More than 4 ink pixels are needed to count the text as drawn.
            EXPECT_GT (inkPixels (image, area), 4) << "\"" << text << "\" at " << area.toString() << " is blank";
            ++checked;
        }
        // The walk recurses into every visible child, including ones just checked, so texts nested
        // in containers or inside buttons are counted as well.
        checked += expectTextsDrawn (image, window, *child);
    }
    return checked;
}
} // namespace zq::test
