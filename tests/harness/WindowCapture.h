#pragma once

#include <juce_graphics/juce_graphics.h>

#include <string>

namespace zq::test
{
// What an X display shows, read with XGetImage from the root window over a
// connection of this process. Nothing grabs the server: a window that is
// gone makes the capture fail at once instead of stalling every client of
// the display (as ImageMagick's `import -window <id>` does).
struct WindowCapture
{
    juce::Image image;  // invalid when the capture failed
    std::string error;  // why it failed

    bool ok() const { return image.isValid(); }

    // The part of the screen a window covers, its place looked up now; the
    // window may be any X window, ours or another process's. display "" is
    // $DISPLAY.
    static WindowCapture ofWindow (const std::string& display, unsigned long windowId);
    // The whole screen.
    static WindowCapture ofScreen (const std::string& display);
};

// Writes an image as PNG over file; false when it could not.
bool writePng (const juce::Image& image, const juce::File& file);
} // namespace zq::test
