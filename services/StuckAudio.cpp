/*
 * Decides on the message thread whether the device manager's callback lock can be had within
 * patienceMs; when it cannot, the change is logged as not made and the engineer is told.
 */
#include "services/StuckAudio.h"

#include "platform/BoundedLock.h"
#include "services/Alerts.h"

namespace zq
{
void StuckAudio::refuse (const juce::String& what, bool tell)
{
    juce::Logger::writeToLog ("[AUDIO] " + what + " not made: an audio block has been inside a plug-in's process call "
                              "for over " + juce::String (patienceMs) + " ms and holds the rack until it returns.");
    // The log line is written in every case; tell only adds the notice.
    if (tell)
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Audio stuck in a plugin"),
                            TRANS ("A plugin has not returned from its audio processing. Until it does, the rack "
                                   "can't change its channels, plugins or routes, and your last change was not "
                                   "made. Mute All, Bypass All, Save and Quit still work. If the audio doesn't come "
                                   "back, save the session and restart Zantoq Engineer Corvane."));
}

// Only a probe: the change takes the lock itself, once the block is gone.
bool StuckAudio::callbackLetsIn (juce::AudioDeviceManager& manager, const juce::String& what)
{
    // The lock is held only while probe lives and is released on return, so a true result promises
    // nothing about the later take made by the change itself.
    const platform::BoundedLock probe (manager.getAudioCallbackLock(), patienceMs);
    if (! probe.isHeld())
        refuse (what, true);
    return probe.isHeld();
}
} // namespace zq
