#pragma once

#include "engine/EditAnnouncer.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

namespace zq
{
// The audio interface set-up a session stores: the device manager's
// explicitly applied settings (interface, rate, block size, channel ticks,
// MIDI inputs), as a "DEVICESETUP" element. It announces each change of it:
// as an edit when the user made it (the Audio and MIDI pages, the session's
// interface picker), as a plain change when the program applied a set-up
// itself (a session's own, the recovery from a lost device, the block size
// limits), which it says with a ScopedProgramChange around its call.
//
// The device manager tells of every change with a change message, of its
// device starting and stopping too; only a set-up that reads differently is
// a change here. Message thread only.
class StoredDeviceSetup : public EditAnnouncer,
                          private juce::ChangeListener
{
public:
    using Reader = std::function<std::unique_ptr<juce::XmlElement>()>;

    // read gives the set-up as it stands (null when none was applied yet).
    StoredDeviceSetup (juce::AudioDeviceManager& deviceManager, Reader read);
    ~StoredDeviceSetup() override;

    // What stands now is the set-up the program chose, no edit: after the
    // device was first opened.
    void adoptCurrent();

    // Around a set-up the program applies itself. An edit the user made just
    // before, still unheard, counts as one first.
    class ScopedProgramChange
    {
    public:
        explicit ScopedProgramChange (StoredDeviceSetup& setupToUse);
        ~ScopedProgramChange();

    private:
        StoredDeviceSetup& setup;

        JUCE_DECLARE_NON_COPYABLE (ScopedProgramChange)
    };

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    // Takes the set-up as it stands; true when it differs from the last one.
    bool takeCurrent();

    juce::AudioDeviceManager& deviceManager;
    Reader read;
    std::unique_ptr<juce::XmlElement> last;

    JUCE_DECLARE_NON_COPYABLE (StoredDeviceSetup)
};
} // namespace zq
