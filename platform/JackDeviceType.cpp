/*
 * Lists the JACK server's hardware interfaces and makes devices for them, sending every call that
 * may block on the server through one shared DeviceCallThread. scanForDevices first takes any
 * finished background scan. It then either scans through a waited call or, when the call thread is
 * busy but not hung, posts a scan whose result a later scanForDevices picks up under
 * BackgroundScan's mutex. createDevice opens the client on that thread within openBoundMs. The
 * call thread, the stuck-block count and the background scan are held by shared_ptr, so posted
 * work keeps them alive after this type is gone.
 */
#include "platform/JackDeviceType.h"

#include "platform/AudioDeviceTypes.h"
#include "platform/JackDevice.h"
#include "platform/JackScanChild.h"

namespace zq::platform
{
JackDeviceType::JackDeviceType()
    : juce::AudioIODeviceType (AudioDeviceTypes::jackTypeName),
      backgroundScan (std::make_shared<BackgroundScan>()),
      calls (std::make_shared<DeviceCallThread> ("ZQ JACK calls")),
      stuckBlocks (std::make_shared<StuckBlockCount>())
{
}

JackDeviceType::~JackDeviceType() = default;

std::shared_ptr<StuckBlockCount> JackDeviceType::stuckBlocksOf (juce::AudioIODeviceType* type)
{
    // The dynamic_cast yields null for any other device type, so callers get nullptr there.
    auto* jack = dynamic_cast<JackDeviceType*> (type);
    return jack != nullptr ? jack->stuckBlocks : nullptr;
}

bool JackDeviceType::isWaitingOnTheServer (juce::AudioIODeviceType* type)
{
    auto* jack = dynamic_cast<JackDeviceType*> (type);
    if (jack == nullptr)
        return false;
    // Asked first for its report: the log says when a call hung and when it
    // came back.
    const bool hung = jack->calls->isHung();
    return hung || jack->calls->isBusy();
}

// In a child process: a scan stuck inside libjack there holds none of the
// library's locks in this process (see JackScanChild).
JackDeviceType::Names JackDeviceType::scanOnCallThread()
{
    const auto interfaces = JackScanChild::listInterfaces();
    return { interfaces.inputs, interfaces.outputs };
}

void JackDeviceType::scanForDevices()
{
    takeBackgroundAnswer();
    // A busy but not hung thread will reach a posted scan, so one is posted rather than waited
    // behind; a hung thread falls through to call, and if that does not answer, both lists come
    // out empty.
    if (calls->isBusy() && ! calls->isHung())
    {
        askInTheBackground();
        return;
    }

    // Shared, not on the stack: the lambda may still run after call has given up waiting for it.
    auto names = std::make_shared<Names>();
    const bool answered = calls->call ("a scan for JACK devices (its child process)", [names] {
        *names = scanOnCallThread();
    });

    inputNames = answered ? names->inputs : juce::StringArray();
    outputNames = answered ? names->outputs : juce::StringArray();
}

void JackDeviceType::askInTheBackground()
{
    {
        const std::lock_guard<std::mutex> lock (backgroundScan->mutex);
        // The asked flag keeps at most one background scan pending; asking again before it answers
        // changes nothing.
        if (backgroundScan->asked)
            return;
        backgroundScan->asked = true;
    }
    calls->post ("a scan for JACK devices (its child process)", [scan = backgroundScan] {
        auto names = scanOnCallThread();
        const std::lock_guard<std::mutex> lock (scan->mutex);
        scan->names = std::move (names);
        scan->answered = true;
    });
}

void JackDeviceType::takeBackgroundAnswer()
{
    const std::lock_guard<std::mutex> lock (backgroundScan->mutex);
    if (! backgroundScan->answered)
        return;
    inputNames = std::move (backgroundScan->names.inputs);
    outputNames = std::move (backgroundScan->names.outputs);
    // Both flags are cleared so a later busy scan posts a new one; the moved-from names are left
    // behind.
    backgroundScan->asked = backgroundScan->answered = false;
}

juce::StringArray JackDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? inputNames : outputNames;
}

int JackDeviceType::getDefaultDeviceIndex (bool) const
{
    // The first listed name is the default for inputs and outputs alike.
    return 0;
}

int JackDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    // A JackDevice is found by the names it was made with, so it gives -1 once a rescan no longer
    // lists them.
    if (auto* jack = dynamic_cast<JackDevice*> (device))
        return asInput ? inputNames.indexOf (jack->inputName) : outputNames.indexOf (jack->outputName);
    return -1;
}

juce::AudioIODevice* JackDeviceType::createDevice (const juce::String& outputDeviceName,
                                                   const juce::String& inputDeviceName)
{
    // Null only when both names are unknown: a listed output with an empty input still makes a
    // device.
    if (! inputNames.contains (inputDeviceName) && ! outputNames.contains (outputDeviceName))
        return nullptr;

    // Its opening would queue behind the close of the device whose block
    // is stuck, and its start would wait for that block.
    if (stuckBlocks->any())
        return JackDevice::refusedWhileABlockIsStuck (outputDeviceName, inputDeviceName, calls, stuckBlocks);

    auto client = std::make_shared<JackDevice::Client> (stuckBlocks);
    const bool answered = calls->call ("opening a JACK client (jack_client_open)",
                                       [client, outputDeviceName, inputDeviceName] {
                                           client->jack = JackClient::open (inputDeviceName, outputDeviceName,
                                                                            client->forwarder);
                                       },
                                       JackDevice::openBoundMs);

    // When the call gave up or JackClient::open returned null, the client goes to the call thread
    // to be dropped, so an open that returns late is closed there.
    if (answered && client->jack != nullptr)
        return new JackDevice (outputDeviceName, inputDeviceName, calls, std::move (client));

    // What the call made, should it ever return, is closed on its thread.
    calls->post ("closing a JACK client given up on (jack_client_close)", [objects = std::move (client)]() mutable {
        objects.reset();
    });
    return nullptr;
}
} // namespace zq::platform
