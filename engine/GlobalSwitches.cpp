/*
 * Switching a rack-wide switch on copies each channel's own flag into a kept list, then forces
 * every channel; switching it off writes the kept flags back and empties the list. While a switch
 * is on, the own-flag getters and setters read and write the kept entry rather than the channel,
 * so stored state never lifts the forced flag. Entries are matched by the channel's address
 * through weak references. Each change is announced to the rack as an edit and sent as this
 * object's own change message.
 */
#include "engine/GlobalSwitches.h"

#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"

namespace zq
{
GlobalSwitches::GlobalSwitches (RackEngine& rackToUse)
    : rack (rackToUse)
{
}

GlobalSwitches::~GlobalSwitches() = default;

// Linear search by address; an entry whose channel was deleted reads null and matches no live
// channel.
bool* GlobalSwitches::findKept (KeptFlags& kept, const RackChannel& channel)
{
    for (auto& entry : kept)
        if (entry.first.get() == &channel)
            return &entry.second;
    return nullptr;
}

const bool* GlobalSwitches::findKept (const KeptFlags& kept, const RackChannel& channel)
{
    for (const auto& entry : kept)
        if (entry.first.get() == &channel)
            return &entry.second;
    return nullptr;
}

void GlobalSwitches::keep (KeptFlags& kept, RackChannel& channel, bool flag)
{
    if (auto* entry = findKept (kept, channel))
    {
        // An unchanged flag returns before the announcement, so setting the same own flag twice
        // counts no extra edit.
        if (*entry == flag)
            return;
        *entry = flag;
    }
    else
    {
        kept.emplace_back (&channel, flag);
    }
    // What a save writes has changed, though no channel plays otherwise.
    rack.announceEdit();
}

//==============================================================================
void GlobalSwitches::setBypassAll (bool on)
{
    if (on == bypassAll)
        return;

    if (on)
    {
        keptBypass.clear();
        for (auto& channel : rack.channels)
            keptBypass.emplace_back (channel.get(), channel->channelBypassed.load());
        bypassAll = true;
        for (auto& channel : rack.channels)
            channel->setChannelBypassed (true);
    }
    else
    {
        bypassAll = false;
        // A channel that came meanwhile has no flag kept and stays as it is.
        for (auto& channel : rack.channels)
            if (const auto* own = findKept (keptBypass, *channel))
                channel->setChannelBypassed (*own);
        keptBypass.clear();
    }
    rack.announceEdit();
    sendChangeMessage();
}

void GlobalSwitches::setMuteAll (bool on)
{
    if (on == muteAll)
        return;

    if (on)
    {
        keptMute.clear();
        for (auto& channel : rack.channels)
            keptMute.emplace_back (channel.get(), channel->muted);
        // Mute Enable is kept so switching off restores it: if it was off before Mute All, it is
        // off again afterwards.
        keptMuteEnable = rack.muteEnabled.load();
        muteAll = true;
        for (auto& channel : rack.channels)
            channel->setMuted (true);
        // Silences every channel, whatever the channel mutes were armed for.
        rack.setMuteEnabled (true);
    }
    else
    {
        muteAll = false;
        for (auto& channel : rack.channels)
            if (const auto* own = findKept (keptMute, *channel))
                channel->setMuted (*own);
        keptMute.clear();
        rack.setMuteEnabled (keptMuteEnable);
    }
    rack.announceEdit();
    sendChangeMessage();
}

//==============================================================================
bool GlobalSwitches::getOwnBypass (const RackChannel& channel) const
{
    // The kept flag wins only while the switch is on; a channel without a kept entry reads its
    // live flag.
    if (const auto* own = bypassAll ? findKept (keptBypass, channel) : nullptr)
        return *own;
    return channel.channelBypassed.load();
}

bool GlobalSwitches::getOwnMute (const RackChannel& channel) const
{
    if (const auto* own = muteAll ? findKept (keptMute, channel) : nullptr)
        return *own;
    return channel.muted;
}

void GlobalSwitches::setOwnBypass (RackChannel& channel, bool bypassed)
{
    // A held channel has only its kept flag changed, so the forced bypass stays; an unheld channel
    // is set directly.
    if (bypassAll && findKept (keptBypass, channel) != nullptr)
        keep (keptBypass, channel, bypassed);
    else
        channel.setChannelBypassed (bypassed);
}

void GlobalSwitches::setOwnMute (RackChannel& channel, bool muted)
{
    if (muteAll && findKept (keptMute, channel) != nullptr)
        keep (keptMute, channel, muted);
    else
        channel.setMuted (muted);
}

void GlobalSwitches::holdNewChannel (RackChannel& channel)
{
    if (bypassAll)
    {
        // Kept as false, so switching off releases the new channel unbypassed and unmuted.
        keptBypass.emplace_back (&channel, false);
        channel.setChannelBypassed (true);
    }
    if (muteAll)
    {
        keptMute.emplace_back (&channel, false);
        channel.setMuted (true);
    }
}

//==============================================================================
std::unique_ptr<juce::XmlElement> GlobalSwitches::createXml() const
{
    if (! bypassAll && ! muteAll)
        return nullptr;

    auto element = std::make_unique<juce::XmlElement> (elementTag);
    element->setAttribute ("bypassAll", bypassAll ? "1" : "0");
    element->setAttribute ("muteAll", muteAll ? "1" : "0");
    if (muteAll)
        element->setAttribute ("keptMuteEnable", keptMuteEnable ? "1" : "0");
    return element;
}

void GlobalSwitches::restoreFromXml (const juce::XmlElement* element)
{
    const auto flag = [element] (const char* name) {
        return element != nullptr && RackStateXml::parseFlag (element->getStringAttribute (name));
    };
    // The kept lists start empty; a channel is held again only once an entry is made for it, as
    // holdNewChannel does.
    keptBypass.clear();
    keptMute.clear();
    bypassAll = flag ("bypassAll");
    muteAll = flag ("muteAll");
    if (muteAll)
    {
        keptMuteEnable = flag ("keptMuteEnable");
        // Mute Enable is forced on again, with the stored value kept to give back when Mute All
        // goes off.
        rack.setMuteEnabled (true);
    }
    sendChangeMessage();
}
} // namespace zq
