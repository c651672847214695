#include "app/SessionDeviceResolution.h"

#include "app/MainComponent.h"
#include "engine/AudioEngine.h"

namespace zq
{
namespace
{
bool currentTypeListsDevice (juce::AudioDeviceManager& deviceManager, const juce::String& name)
{
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    if (type == nullptr)
        return false;
    type->scanForDevices();
    return type->getDeviceNames (false).contains (name) || type->getDeviceNames (true).contains (name);
}

void postPicker (juce::Component::SafePointer<MainComponent> mainComponent, const juce::String& name,
                 const juce::String& errorText)
{
    juce::MessageManager::callAsync ([mainComponent, name, errorText]
    {
        if (mainComponent != nullptr)
            mainComponent->showSessionDevicePicker (name, errorText);
    });
}
} // namespace

void resolveSessionDevice (juce::Component::SafePointer<MainComponent> mainComponent,
                           const juce::XmlElement& deviceSetup)
{
    if (mainComponent == nullptr)
        return;

    const auto name = AudioEngine::getDeviceNameFromXml (deviceSetup);
    if (name.isEmpty())
        return;

    auto& engine = mainComponent->engine;
    // Live Mode locks the device: neither a restart nor the picker now.
    if (engine.performanceMode.isLive())
    {
        engine.holdSessionDeviceSetupUntilConfigMode (deviceSetup);
        return;
    }

    if (! currentTypeListsDevice (engine.deviceManager, name))
    {
        juce::Logger::writeToLog ("resolveSessionDevice: session interface '" + name
                                  + "' NOT available - prompting for one.");
        postPicker (mainComponent, name, {});
        return;
    }

    const auto error = engine.applySessionDeviceSetup (deviceSetup);
    if (error.isEmpty())
    {
        juce::Logger::writeToLog ("resolveSessionDevice: auto-selected session interface '" + name + "'");
        return;
    }

    // Only a log line would leave the rack silent on a device that did not
    // open: the user picks one, as for a missing interface.
    juce::Logger::writeToLog ("resolveSessionDevice: '" + name + "' available but apply failed: " + error);
    postPicker (mainComponent, name, error);
}
} // namespace zq
