#include "platform/JackDevice.h"

#include "platform/AudioDeviceTypes.h"
#include "platform/JackDeviceType.h"

#include <thread>

namespace zq::platform
{
//==============================================================================
bool JackDevice::Forwarder::redirect (juce::AudioIODeviceCallback* next, int timeoutMs)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        if (lock.tryEnter())
        {
            target.store (next);
            lock.exit();
            return true;
        }
        if (juce::Time::getMillisecondCounter() >= until)
        {
            target.store (next);
            stuckMark.set ([this] {
                if (! lock.tryEnter())
                    return true;
                lock.exit();
                return false;
            });
            return false;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

void JackDevice::Forwarder::audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                                              int numInputChannels, float* const* outputChannelData,
                                                              int numOutputChannels, int numSamples,
                                                              const juce::AudioIODeviceCallbackContext& context)
{
    if (! passOn (inputChannelData, numInputChannels, outputChannelData, numOutputChannels, numSamples, context))
        for (int ch = 0; ch < numOutputChannels; ++ch)
            if (outputChannelData[ch] != nullptr)
                juce::FloatVectorOperations::clear (outputChannelData[ch], numSamples);

    // Once it is out of the lock.
    stuckMark.clear();
}

// Never waits: while the callback is being changed the block is silent.
bool JackDevice::Forwarder::passOn (const float* const* inputChannelData, int numInputChannels,
                                    float* const* outputChannelData, int numOutputChannels, int numSamples,
                                    const juce::AudioIODeviceCallbackContext& context)
{
    const juce::ScopedTryLock sl (lock);
    auto* next = target.load();
    if (! sl.isLocked() || next == nullptr)
        return false;
    next->audioDeviceIOCallbackWithContext (inputChannelData, numInputChannels, outputChannelData, numOutputChannels,
                                            numSamples, context);
    return true;
}

// The framework's device stops and starts its callback by itself when its
// connections change: the callback hears of it as a restart of this device.
void JackDevice::Forwarder::audioDeviceAboutToStart (juce::AudioIODevice*)
{
    auto* next = target.load();
    auto* device = outer.load();
    if (next != nullptr && device != nullptr)
        next->audioDeviceAboutToStart (device);
}

void JackDevice::Forwarder::audioDeviceStopped()
{
    if (auto* next = target.load())
        next->audioDeviceStopped();
}

void JackDevice::Forwarder::audioDeviceError (const juce::String& errorMessage)
{
    if (auto* next = target.load())
        next->audioDeviceError (errorMessage);
}

//==============================================================================
void JackDevice::ListChange::hold()
{
    const std::lock_guard<std::mutex> lock (mutex);
    holding = true;
    held = false;
}

void JackDevice::ListChange::releaseHeld()
{
    bool tellNow = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        tellNow = held;
        holding = held = false;
    }
    if (tellNow)
        tell();
}

void JackDevice::ListChange::audioDeviceListChanged()
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        tell();
        return;
    }
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (holding)
        {
            held = true;
            return;
        }
    }
    juce::MessageManager::callAsync ([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->tell();
    });
}

void JackDevice::ListChange::tell()
{
    if (type != nullptr)
        type->tellListenersTheDevicesChanged();
}

//==============================================================================
JackDevice::JackDevice (const juce::String& outName, const juce::String& inName,
                        std::shared_ptr<DeviceCallThread> callThread, std::shared_ptr<Framework> frameworkObjects)
    : juce::AudioIODevice (outName.isEmpty() ? inName : outName, AudioDeviceTypes::jackTypeName),
      inputName (inName),
      outputName (outName),
      calls (std::move (callThread)),
      framework (std::move (frameworkObjects))
{
    framework->forwarder.setDevice (this);
}

JackDevice::~JackDevice()
{
    close();
    framework->forwarder.setDevice (nullptr);
    // The client is closed, and the framework's objects deleted, on the call
    // thread, behind any call of theirs still there.
    calls->post ("closing the JACK client (jack_client_close)", [objects = std::move (framework)]() mutable {
        objects.reset();
    });
}

JackDevice* JackDevice::refusedWhileABlockIsStuck (const juce::String& outputName, const juce::String& inputName,
                                                   std::shared_ptr<DeviceCallThread> calls,
                                                   std::shared_ptr<StuckBlockCount> stuckBlocks)
{
    auto* device = new JackDevice (outputName, inputName, std::move (calls),
                                   std::make_shared<Framework> (std::move (stuckBlocks)));
    device->lost = true;
    device->refuseWhileABlockIsStuck();
    return device;
}

juce::String JackDevice::refuseWhileABlockIsStuck()
{
    juce::Logger::writeToLog ("[AUDIO] JACK: a block is still inside the audio callback (a plug-in that does not "
                              "return?) - no device starts until it returns.");
    return lastError = "A plugin has not returned from its audio processing: no audio device can start until it does.";
}

juce::AudioIODevice* JackDevice::reachable() const noexcept
{
    return lost ? nullptr : framework->device.get();
}

juce::StringArray JackDevice::getOutputChannelNames()
{
    auto* device = reachable();
    return device != nullptr ? device->getOutputChannelNames() : juce::StringArray();
}

juce::StringArray JackDevice::getInputChannelNames()
{
    auto* device = reachable();
    return device != nullptr ? device->getInputChannelNames() : juce::StringArray();
}

juce::Array<double> JackDevice::getAvailableSampleRates()
{
    auto* device = reachable();
    return device != nullptr ? device->getAvailableSampleRates() : juce::Array<double>();
}

juce::Array<int> JackDevice::getAvailableBufferSizes()
{
    auto* device = reachable();
    return device != nullptr ? device->getAvailableBufferSizes() : juce::Array<int>();
}

int JackDevice::getDefaultBufferSize()
{
    auto* device = reachable();
    return device != nullptr ? device->getDefaultBufferSize() : 0;
}

juce::String JackDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                               double sampleRate, int bufferSizeSamples)
{
    close();
    // Its start would wait for the device manager's lock, for good.
    if (framework->forwarder.isAnyBlockStuck())
        return refuseWhileABlockIsStuck();
    if (reachable() == nullptr)
        return lastError = "The JACK server does not answer.";

    auto result = std::make_shared<juce::String>();
    framework->typeListener->hold();
    const bool answered = calls->call ("opening the JACK client (jack_activate)",
                                       [objects = framework, result, inputChannels, outputChannels, sampleRate,
                                        bufferSizeSamples] {
                                           *result = objects->device->open (inputChannels, outputChannels, sampleRate,
                                                                            bufferSizeSamples);
                                           if (result->isEmpty())
                                               objects->device->start (&objects->forwarder);
                                       },
                                       openBoundMs);
    framework->typeListener->releaseHeld();
    if (! answered)
    {
        lost = true;
        return lastError = "The JACK server does not answer.";
    }

    lastError = *result;
    opened = lastError.isEmpty();
    return lastError;
}

void JackDevice::close()
{
    stop();
    if (! opened)
        return;
    opened = false;
    if (lost)
        return;
    calls->post ("closing the JACK client (jack_deactivate)", [objects = framework] { objects->device->close(); });
}

bool JackDevice::isOpen()
{
    auto* device = reachable();
    return opened && device != nullptr && device->isOpen();
}

void JackDevice::start (juce::AudioIODeviceCallback* next)
{
    if (next == callback)
        return;

    // A device the server closed by itself (it died) calls nothing any more
    // and has told its callback that it stopped.
    if (! isOpen())
    {
        if (next == nullptr)
        {
            callback = nullptr;
            framework->forwarder.redirect (nullptr, stopBoundMs);
        }
        return;
    }

    if (next != nullptr)
        next->audioDeviceAboutToStart (this);

    auto* previous = std::exchange (callback, next);
    if (framework->forwarder.redirect (next, stopBoundMs))
    {
        if (previous != nullptr)
            previous->audioDeviceStopped();
        return;
    }

    juce::Logger::writeToLog ("[AUDIO] JACK: a block has been inside the audio callback for over "
                              + juce::String (stopBoundMs) + " ms (a plug-in that does not return?) - the callback "
                              "is changed without waiting for it.");
}

void JackDevice::stop()
{
    start (nullptr);
}

bool JackDevice::isPlaying()
{
    auto* device = reachable();
    return callback != nullptr && device != nullptr && device->isPlaying();
}

int JackDevice::getCurrentBufferSizeSamples()
{
    auto* device = reachable();
    return device != nullptr ? device->getCurrentBufferSizeSamples() : 0;
}

double JackDevice::getCurrentSampleRate()
{
    auto* device = reachable();
    return device != nullptr ? device->getCurrentSampleRate() : 0.0;
}

juce::BigInteger JackDevice::getActiveOutputChannels() const
{
    auto* device = reachable();
    return device != nullptr ? device->getActiveOutputChannels() : juce::BigInteger();
}

juce::BigInteger JackDevice::getActiveInputChannels() const
{
    auto* device = reachable();
    return device != nullptr ? device->getActiveInputChannels() : juce::BigInteger();
}

int JackDevice::getOutputLatencyInSamples()
{
    auto* device = reachable();
    return device != nullptr ? device->getOutputLatencyInSamples() : 0;
}

int JackDevice::getInputLatencyInSamples()
{
    auto* device = reachable();
    return device != nullptr ? device->getInputLatencyInSamples() : 0;
}

int JackDevice::getXRunCount() const noexcept
{
    auto* device = reachable();
    return device != nullptr ? device->getXRunCount() : 0;
}
} // namespace zq::platform
