#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <utility>
#include <vector>

namespace zq
{
class RackEngine;
class RackChannel;

// Bypass All and Mute All, the two switches over the whole rack. Switched
// on, one bypasses and the other mutes every channel (Mute All arms Mute
// Enable too, so that it silences whatever the channel mutes were);
// switched off, each gives every channel back the flag it had of its own,
// and Mute All gives Mute Enable back what it was.
//
// While a switch is on, the flags it gives back are the channels' own ones:
// a snapshot, a session or a channel preset stores those, never the forced
// ones, and a recall, an opened session or a loaded preset sets those while
// the forced ones stay, so that nothing read from a file lifts the panic.
// They live with the rack rather than with a window for that reason, and a
// session stores them with the flags they keep.
//
// A switch stays on until it is switched off. A channel switched by hand
// meanwhile (its own MUTE or BYPASS, a learned MIDI action) plays as asked
// until then, and Mute Enable switched off lets the channel mutes go; off,
// the switch gives every channel the flag it kept (the hand's change is
// lost, as it is for Mute Enable). A channel added meanwhile is held like
// the others from its first block, its own flag off.
//
// Announces its own changes. Message thread only.
class GlobalSwitches : public juce::ChangeBroadcaster
{
public:
    // The element a session stores them in, written only while one is on.
    static constexpr const char* elementTag = "GlobalSwitches";

    explicit GlobalSwitches (RackEngine& rack);
    ~GlobalSwitches() override;

    bool isBypassAllOn() const noexcept { return bypassAll; }
    bool isMuteAllOn() const noexcept { return muteAll; }
    void setBypassAll (bool on);
    void setMuteAll (bool on);

    // A channel's own flag: the one a switch keeps for it while on, else
    // the channel's flag as it stands.
    bool getOwnBypass (const RackChannel& channel) const;
    bool getOwnMute (const RackChannel& channel) const;
    // A channel's own flag read from stored state: kept for it while a
    // switch holds the channel, else set on the channel.
    void setOwnBypass (RackChannel& channel, bool bypassed);
    void setOwnMute (RackChannel& channel, bool muted);
    // A channel added while a switch is on is held from its first block:
    // forced, its own flag off (until stored state, when it takes one, gives
    // it another).
    void holdNewChannel (RackChannel& channel);

    // The switches that are on, with the Mute Enable that Mute All gives
    // back; null while both are off.
    std::unique_ptr<juce::XmlElement> createXml() const;
    // The switches a session stored (null: none, both off), taken before its
    // rack is read, whose channels then hand their own flags to them. The
    // channels in the rack now are about to go and are left as they are.
    void restoreFromXml (const juce::XmlElement* element);

private:
    using KeptFlags = std::vector<std::pair<juce::WeakReference<RackChannel>, bool>>;

    static bool* findKept (KeptFlags& kept, const RackChannel& channel);
    static const bool* findKept (const KeptFlags& kept, const RackChannel& channel);
    void keep (KeptFlags& kept, RackChannel& channel, bool flag);

    RackEngine& rack;
    bool bypassAll = false;
    bool muteAll = false;
    KeptFlags keptBypass, keptMute;
    bool keptMuteEnable = false;

    JUCE_DECLARE_NON_COPYABLE (GlobalSwitches)
};
} // namespace zq
