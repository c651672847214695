/*
 * Reads what an X display shows, either one window's area or the whole screen, over a private Xlib
 * connection opened per capture. While that connection is open, X errors are recorded in
 * lastXError rather than ending the process, so every failure can be returned as a message. The
 * root window's image is read over the requested area, clipped to the screen, and each pixel is
 * turned into a JUCE RGB colour through the image's red, green and blue masks. A failed capture
 * carries an error and an invalid image. writePng saves a capture over a file.
 */
#include "harness/WindowCapture.h"

// Xlib's macros (None, Status, Bool...) stay inside this file, after JUCE.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace zq::test
{
namespace
{
// The X error of the last request, caught instead of ending the process.
int lastXError = 0;

// Installed in place of Xlib's default handler, which would end the process; returning keeps the
// request's failure visible to the caller instead.
int noteXError (::Display*, XErrorEvent* event)
{
    lastXError = event->error_code;
    return 0;
}

// A private connection with X errors caught while it is open. Errors of the
// framework's own connection are not in flight meanwhile: both run on this
// thread.
class Connection
{
public:
    // An empty name passes null, so XOpenDisplay uses $DISPLAY; the error code is reset so that
    // messages name only errors raised during this connection.
    explicit Connection (const std::string& name)
        : display (XOpenDisplay (name.empty() ? nullptr : name.c_str()))
    {
        lastXError = 0;
        previousHandler = XSetErrorHandler (noteXError);
    }

    ~Connection()
    {
        if (display != nullptr)
        {
            // Syncing first makes outstanding requests report their errors to noteXError before
            // the previous handler is restored.
            XSync (display, False);
            XCloseDisplay (display);
        }
        XSetErrorHandler (previousHandler);
    }

    ::Display* const display;

private:
    int (*previousHandler) (::Display*, XErrorEvent*) = nullptr;
};

// Position of the mask's lowest set bit, or 0 for an empty mask; for example 0xff00 gives 8.
int lowestBit (unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1ul) == 0)
    {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Scales one channel to 0..255: with mask 0xf800, a pixel of 0x8000 gives value 16 and maximum 31,
// so 16 * 255 / 31 = 131.
juce::uint8 channel (unsigned long pixel, unsigned long mask)
{
    const auto value = (pixel & mask) >> lowestBit (mask);
    const auto maximum = mask >> lowestBit (mask);
    return (juce::uint8) (maximum == 0 ? 0 : value * 255 / maximum);
}

WindowCapture failure (const std::string& error)
{
    WindowCapture capture;
    capture.error = error;
    return capture;
}

WindowCapture captureRootArea (::Display* display, juce::Rectangle<int> area)
{
    const auto root = DefaultRootWindow (display);
    const juce::Rectangle<int> screen (0, 0, DisplayWidth (display, DefaultScreen (display)),
                                       DisplayHeight (display, DefaultScreen (display)));
    // XGetImage fails for a rectangle outside the root window, so only the visible part is read; a
    // window partly off the screen yields an image of that part alone.
    const auto visible = area.getIntersection (screen);
    if (visible.isEmpty())
        return failure ("the area " + area.toString().toStdString() + " is off the screen");

    struct ImageDeleter
    {
        void operator() (XImage* image) const { XDestroyImage (image); } // a macro
    };
    // AllPlanes and ZPixmap give one whole pixel value per point, which XGetPixel then reads.
    const std::unique_ptr<XImage, ImageDeleter> pixels (XGetImage (display, root, visible.getX(), visible.getY(),
                                                                   (unsigned) visible.getWidth(),
                                                                   (unsigned) visible.getHeight(), AllPlanes, ZPixmap));
    if (pixels == nullptr)
        return failure ("XGetImage of the root window failed (X error " + std::to_string (lastXError) + ")");

    WindowCapture capture;
    capture.image = juce::Image (juce::Image::RGB, visible.getWidth(), visible.getHeight(), false);
    juce::Image::BitmapData out (capture.image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < visible.getHeight(); ++y)
        for (int x = 0; x < visible.getWidth(); ++x)
        {
            const auto pixel = XGetPixel (pixels.get(), x, y);
            out.setPixelColour (x, y, juce::Colour (channel (pixel, pixels->red_mask), channel (pixel, pixels->green_mask),
                                                    channel (pixel, pixels->blue_mask)));
        }
    return capture;
}
} // namespace

WindowCapture WindowCapture::ofWindow (const std::string& displayName, unsigned long windowId)
{
    const Connection connection (displayName);
    if (connection.display == nullptr)
        return failure ("cannot open X display '" + displayName + "'");

    const auto id = "window 0x" + juce::String::toHexString ((juce::int64) windowId).toStdString();
    XWindowAttributes attributes {};
    // Returns 0 for a window id that does not exist, with the X error noted by noteXError.
    if (XGetWindowAttributes (connection.display, (::Window) windowId, &attributes) == 0)
        return failure (id + " does not exist (X error " + std::to_string (lastXError) + ")");
    // An unmapped window, or one with an unmapped ancestor, has nothing on the screen to read.
    if (attributes.map_state != IsViewable)
        return failure (id + " is not showing");

    int x = 0, y = 0;
    ::Window child = 0;
    // Finds the window's top-left corner in root coordinates; this fails when the window and the
    // root are on different screens.
    if (! XTranslateCoordinates (connection.display, (::Window) windowId, DefaultRootWindow (connection.display), 0, 0,
                                 &x, &y, &child))
        return failure (id + " is on another screen");

    auto capture = captureRootArea (connection.display, { x, y, attributes.width, attributes.height });
    if (! capture.ok())
        capture.error = id + ": " + capture.error;
    return capture;
}

WindowCapture WindowCapture::ofScreen (const std::string& displayName)
{
    const Connection connection (displayName);
    if (connection.display == nullptr)
        return failure ("cannot open X display '" + displayName + "'");
    const auto screen = DefaultScreen (connection.display);
    return captureRootArea (connection.display,
                            { 0, 0, DisplayWidth (connection.display, screen), DisplayHeight (connection.display, screen) });
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    if (! image.isValid())
        return false;
    // The old file is deleted first because JUCE's FileOutputStream appends to a file that already
    // exists.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (image, out);
}
} // namespace zq::test
