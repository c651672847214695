#include "platform/JackDeviceType.h"

#include "platform/AudioDeviceTypes.h"
#include "platform/JackDevice.h"

namespace zq::platform
{
JackDeviceType::JackDeviceType()
    : juce::AudioIODeviceType (AudioDeviceTypes::jackTypeName),
      calls (std::make_shared<DeviceCallThread> ("ZQ JACK calls")),
      listChange (std::make_shared<JackDevice::ListChange> (*this))
{
}

JackDeviceType::~JackDeviceType()
{
    listChange->typeGone();
}

void JackDeviceType::scanForDevices()
{
    struct Names
    {
        juce::StringArray inputs, outputs;
    };
    auto names = std::make_shared<Names>();
    const bool answered = calls->call ("a scan for JACK devices (jack_client_open)", [names] {
        const std::unique_ptr<juce::AudioIODeviceType> type (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
        if (type == nullptr)
            return;
        type->scanForDevices();
        names->inputs = type->getDeviceNames (true);
        names->outputs = type->getDeviceNames (false);
    });

    inputNames = answered ? names->inputs : juce::StringArray();
    outputNames = answered ? names->outputs : juce::StringArray();
}

juce::StringArray JackDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? inputNames : outputNames;
}

int JackDeviceType::getDefaultDeviceIndex (bool) const
{
    return 0;
}

int JackDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (auto* jack = dynamic_cast<JackDevice*> (device))
        return asInput ? inputNames.indexOf (jack->inputName) : outputNames.indexOf (jack->outputName);
    return -1;
}

juce::AudioIODevice* JackDeviceType::createDevice (const juce::String& outputDeviceName,
                                                   const juce::String& inputDeviceName)
{
    if (! inputNames.contains (inputDeviceName) && ! outputNames.contains (outputDeviceName))
        return nullptr;

    auto framework = std::make_shared<JackDevice::Framework>();
    const bool answered = calls->call ("opening a JACK client (jack_client_open)",
                                       [framework, outputDeviceName, inputDeviceName, listener = listChange] {
                                           framework->type.reset (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
                                           if (framework->type == nullptr)
                                               return;
                                           framework->typeListener = listener;
                                           framework->type->addListener (listener.get());
                                           framework->type->scanForDevices();
                                           framework->device.reset (framework->type->createDevice (outputDeviceName,
                                                                                                   inputDeviceName));
                                       },
                                       JackDevice::openBoundMs);

    if (answered && framework->device != nullptr)
        return new JackDevice (outputDeviceName, inputDeviceName, calls, std::move (framework));

    // What the call made, should it ever return, is closed on its thread.
    calls->post ("closing a JACK client given up on (jack_client_close)", [objects = std::move (framework)]() mutable {
        objects.reset();
    });
    return nullptr;
}
} // namespace zq::platform
