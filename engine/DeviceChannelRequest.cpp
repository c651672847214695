/*
 * Keeps the channels each side of a set-up asked for and puts them back over what the device
 * manager reports after a start. takeAsked and followManager fill both sides through Side::take
 * and record the manager's audio settings as text. followManager changes the sides only when that
 * text has changed. writtenInto patches a state only while it still matches that text. isPassedBy
 * and describeShortfall compare the asked channels, clipped to the device's port count, with the
 * channels the device has active.
 */
#include "engine/DeviceChannelRequest.h"

namespace zq
{
namespace
{
// Sets bits 0 to count - 1; a count of 0 or below gives no bits.
juce::BigInteger firstChannelsOf (int count)
{
    juce::BigInteger channels;
    channels.setRange (0, juce::jmax (0, count), true);
    return channels;
}

// Asked channels the device has no port for are not missed.
bool passesAsked (const juce::BigInteger& active, const juce::BigInteger& asked, int ports)
{
    // For example, with channels 0 to 3 asked of a device with 2 ports, only channels 0 and 1 must
    // be active.
    const auto wanted = asked & firstChannelsOf (ports);
    return (active & wanted) == wanted;
}
} // namespace

DeviceChannelRequest::DeviceChannelRequest (int defaultChannels)
{
    inputs.defaultCount = outputs.defaultCount = defaultChannels;
    inputs.channels = outputs.channels = firstChannelsOf (defaultChannels);
}

void DeviceChannelRequest::Side::take (bool useDefaultChannels, const juce::BigInteger& chosen, bool named)
{
    useDefault = useDefaultChannels;
    // An explicit choice sets how many channels a later default side opens: chosen bits 1 and 3
    // give a count of 2, so that side, once left to the default, opens channels 0 and 1.
    if (! useDefault)
        defaultCount = chosen.countNumberOfSetBits();
    // A side with no device named asks for no channels at all.
    channels = ! named ? juce::BigInteger() : useDefault ? firstChannelsOf (defaultCount) : chosen;
}

void DeviceChannelRequest::take (const juce::AudioDeviceManager::AudioDeviceSetup& asked)
{
    inputs.take (asked.useDefaultInputChannels, asked.inputChannels, asked.inputDeviceName.isNotEmpty());
    outputs.take (asked.useDefaultOutputChannels, asked.outputChannels, asked.outputDeviceName.isNotEmpty());
}

void DeviceChannelRequest::takeAsked (const juce::AudioDeviceManager::AudioDeviceSetup& asked,
                                      juce::AudioDeviceManager& manager)
{
    take (asked);
    // The text is recorded after the manager applied the set-up, so the next followManager finds
    // no change and keeps what was asked.
    settingsTaken = settingsText (manager.createStateXml().get());
}

bool DeviceChannelRequest::followManager (juce::AudioDeviceManager& manager)
{
    const auto text = settingsText (manager.createStateXml().get());
    // The same audio settings mean no other set-up was applied since, so the channels kept stay as
    // they are.
    if (text == settingsTaken)
        return false;
    take (manager.getAudioDeviceSetup());
    settingsTaken = text;
    return true;
}

bool DeviceChannelRequest::isPassedBy (juce::AudioIODevice& device) const
{
    return passesAsked (device.getActiveInputChannels(), inputs.channels, device.getInputChannelNames().size())
        && passesAsked (device.getActiveOutputChannels(), outputs.channels, device.getOutputChannelNames().size());
}

juce::BigInteger DeviceChannelRequest::defaultChannels (bool input) const
{
    return firstChannelsOf ((input ? inputs : outputs).defaultCount);
}

juce::AudioDeviceManager::AudioDeviceSetup
DeviceChannelRequest::appliedTo (juce::AudioDeviceManager::AudioDeviceSetup setup) const
{
    setup.useDefaultInputChannels = inputs.useDefault;
    setup.useDefaultOutputChannels = outputs.useDefault;
    setup.inputChannels = inputs.channels;
    setup.outputChannels = outputs.channels;
    return setup;
}

std::unique_ptr<juce::XmlElement> DeviceChannelRequest::writtenInto (std::unique_ptr<juce::XmlElement> state) const
{
    // A state that reads differently holds a set-up applied since, whose channels the kept ones
    // would wrongly replace, so it is returned as it is.
    if (state == nullptr || settingsText (state.get()) != settingsTaken)
        return state;
    // The manager writes the channels of a side only when they were chosen.
    if (! inputs.useDefault)
        state->setAttribute ("audioDeviceInChans", inputs.channels.toString (2));
    if (! outputs.useDefault)
        state->setAttribute ("audioDeviceOutChans", outputs.channels.toString (2));
    return state;
}

juce::String DeviceChannelRequest::describeChannels (const juce::BigInteger& channels)
{
    juce::StringArray numbers;
    for (int bit = channels.findNextSetBit (0); bit >= 0; bit = channels.findNextSetBit (bit + 1))
        numbers.add (juce::String (bit + 1));
    return numbers.isEmpty() ? juce::String ("none") : numbers.joinIntoString (" ");
}

juce::String DeviceChannelRequest::describeShortfall (juce::AudioIODevice& device) const
{
    const auto askedInputs = inputs.channels & firstChannelsOf (device.getInputChannelNames().size());
    const auto askedOutputs = outputs.channels & firstChannelsOf (device.getOutputChannelNames().size());
    return "asked inputs " + describeChannels (askedInputs) + ", outputs " + describeChannels (askedOutputs)
           + "; passing inputs " + describeChannels (device.getActiveInputChannels()) + ", outputs "
           + describeChannels (device.getActiveOutputChannels());
}

// The audio part of the manager's settings: its MIDI inputs change without
// any new audio set-up.
juce::String DeviceChannelRequest::settingsText (const juce::XmlElement* state)
{
    if (state == nullptr)
        return {};
    // Only the root's tag and attributes are copied; its child elements are left out, so they take
    // no part in the comparison.
    juce::XmlElement audio (state->getTagName());
    for (int i = 0; i < state->getNumAttributes(); ++i)
        audio.setAttribute (state->getAttributeName (i), state->getAttributeValue (i));
    return audio.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}
} // namespace zq
