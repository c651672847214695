#include "uiharness/Screenshots.h"

#include "harness/WindowCapture.h"
#include "uiharness/UiTest.h"

#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
juce::String safeFileName (const char* text)
{
    return juce::String (text != nullptr ? text : "none").replaceCharacter ('/', '_');
}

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
    const auto file = testOutputFolder().getChildFile (name + ".png");
    file.deleteFile();
    if (! capture.ok())
    {
        ADD_FAILURE() << "no screenshot " << name << ": " << capture.error;
        return {};
    }
    return writePng (capture.image, file) ? file : juce::File();
}
} // namespace

juce::File testOutputFolder()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto folder = juce::File (ZQ_TEST_OUTPUT_DIR)
                      .getChildFile (safeFileName (info != nullptr ? info->test_suite_name() : nullptr))
                      .getChildFile (safeFileName (info != nullptr ? info->name() : nullptr));
    folder.createDirectory();
    return folder;
}

juce::File saveSnapshot (juce::Component& component, const juce::String& name)
{
    const auto file = testOutputFolder().getChildFile (name + ".png");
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
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    for (;;)
    {
        if (auto* peer = window.getPeer())
        {
            window.repaint();
            peer->performAnyPendingRepaintsNow();
        }
        pumpMessages (50);
        const auto capture = WindowCapture::ofWindow ({}, xWindowId (window));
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
} // namespace zq::test
