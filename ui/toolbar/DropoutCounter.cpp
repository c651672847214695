/*
 * Counts audio dropouts from the device's running xrun count and chooses the look of the toolbar
 * dropout indicator. poll turns each rise in the count into new drops and groups drops that fall
 * within one burst window, raising a single warning when a burst grows past its limit. reset
 * starts over from the device's present total. setDeviceLost records loss and recovery. getLook
 * puts device loss first, then missing real-time priority, then a short notice that audio is back,
 * then the drop count.
 */
#include "ui/toolbar/DropoutCounter.h"

namespace zq
{
DropoutCounter::PollResult DropoutCounter::poll (bool hasDevice, int xrunCount, juce::uint32 nowMs, bool settled,
                                                float rackLoadPercent, float rackPeakLoadPercent)
{
    PollResult result;
    // A burstStartMs of 0 means no burst; unsigned subtraction keeps the age right across a wrap
    // of the millisecond counter.
    const bool inBurst = burstStartMs != 0 && nowMs - burstStartMs <= burstWindowMs;
    if (inBurst)
    {
        // During a burst the highest rack loads are kept, even on polls that bring no drops.
        burstRackLoadPercent = juce::jmax (burstRackLoadPercent, rackLoadPercent);
        burstRackPeakLoadPercent = juce::jmax (burstRackPeakLoadPercent, rackPeakLoadPercent);
    }

    if (! hasDevice)
    {
        // Without a device the baseline drops to 0, and the burst maxima above are still updated.
        lastXrunCount = 0;
        return result;
    }
    // A negative count is ignored and leaves the baseline unchanged.
    if (xrunCount < 0)
        return result;
    if (! settled)
    {
        // Until settled, the count only moves the baseline, so xruns reported before then are
        // never counted as drops.
        lastXrunCount = xrunCount;
        return result;
    }

    if (xrunCount > lastXrunCount)
    {
        // New drops are the rise since the last poll: a count going from 3 to 5 adds 2.
        result.newDrops = xrunCount - lastXrunCount;
        dropCount += result.newDrops;
        lastDropMs = nowMs;

        if (inBurst)
        {
            burstCount += result.newDrops;
        }
        else
        {
            // A drop outside the window starts a new burst whose load maxima begin at this poll's
            // values.
            burstStartMs = nowMs;
            burstCount = result.newDrops;
            burstRackLoadPercent = rackLoadPercent;
            burstRackPeakLoadPercent = rackPeakLoadPercent;
        }

        // The warning is raised at most once; warningShown stays set until reset.
        if (burstCount > burstWarningAbove && ! warningShown)
        {
            warningShown = true;
            result.showWarning = true;
            result.burstRackLoadPercent = burstRackLoadPercent;
            result.burstRackPeakLoadPercent = burstRackPeakLoadPercent;
        }
    }

    lastXrunCount = xrunCount;
    return result;
}

void DropoutCounter::reset (bool hasDevice, int xrunCount)
{
    // The device's present count becomes the baseline, so xruns already reported are not counted
    // again; a negative count becomes 0.
    if (hasDevice)
        lastXrunCount = juce::jmax (xrunCount, 0);
    dropCount = 0;
    lastDropMs = 0;
    burstStartMs = 0;
    burstCount = 0;
    burstRackLoadPercent = 0.0f;
    burstRackPeakLoadPercent = 0.0f;
    warningShown = false;
}

void DropoutCounter::setDeviceLost (bool lost, juce::uint32 nowMs)
{
    // Only the change from lost to found starts the back notice; a new loss cancels it.
    if (deviceLost && ! lost)
    {
        deviceBackShowing = true;
        deviceBackMs = nowMs;
    }
    if (lost)
        deviceBackShowing = false;
    deviceLost = lost;
}

DropoutCounter::Look DropoutCounter::getLook (juce::uint32 nowMs) const
{
    Look look;
    if (deviceLost)
    {
        look.text = TRANS ("NO AUDIO") + "\n" + TRANS ("retrying");
        look.background = juce::Colour (0xffff0000);
        look.textColour = juce::Colours::white;
        look.tooltip = TRANS ("The audio device is lost: nothing reaches the outputs. The plugins keep running on "
                              "silence while the device is reopened every few seconds; each attempt is written to "
                              "the log.");
        return look;
    }
    if (audioThreadWithoutRealtime)
    {
        look.text = TRANS ("NO RT") + "\n" + TRANS ("priority");
        look.background = juce::Colour (0xffc05800);
        look.textColour = juce::Colours::white;
        look.tooltip = TRANS ("The audio thread runs without real-time priority: a plugin call ran too long on it, "
                              "and the system would have stopped the program. Dropouts are likely until it gets "
                              "real-time priority back, which it does by itself once the audio runs steadily again.");
        return look;
    }
    // Time since recovery, by unsigned subtraction; the notice ends once deviceBackShownMs has
    // passed.
    if (deviceBackShowing && nowMs - deviceBackMs < deviceBackShownMs)
    {
        look.text = TRANS ("AUDIO BACK");
        look.background = juce::Colour (0xff1e7a32);
        look.textColour = juce::Colours::white;
        look.tooltip = TRANS ("The audio device is back.");
        return look;
    }

    look.hasDrops = dropCount > 0;
    if (! look.hasDrops)
    {
        look.text = "DROPS 0";
        look.background = juce::Colour (0xff20202c);
        look.textColour = juce::Colour (0xff808080);
        return look;
    }

    look.text = "DROPS " + juce::String (dropCount);
    // A drop within the last recentDropMs gets the first background, older drops the second.
    look.background = nowMs - lastDropMs < recentDropMs ? juce::Colour (0xffff0000) : juce::Colour (0xff5a1010);
    look.textColour = juce::Colours::white;
    return look;
}
} // namespace zq
