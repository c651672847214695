#include "platform/JackDevice.h"

#include "platform/AudioDeviceTypes.h"
#include "platform/MillisecondClock.h"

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
    stuckMark.blockBegins();
    if (! passOn (inputChannelData, numInputChannels, outputChannelData, numOutputChannels, numSamples, context))
        for (int ch = 0; ch < numOutputChannels; ++ch)
            if (outputChannelData[ch] != nullptr)
                juce::FloatVectorOperations::clear (outputChannelData[ch], numSamples);

    // Once it is out of the lock.
    stuckMark.blockEnds();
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

//==============================================================================
JackDevice::JackDevice (const juce::String& outName, const juce::String& inName,
                        std::shared_ptr<DeviceCallThread> callThread, std::shared_ptr<Client> clientObjects)
    : juce::AudioIODevice (outName.isEmpty() ? inName : outName, AudioDeviceTypes::jackTypeName),
      inputName (inName),
      outputName (outName),
      calls (std::move (callThread)),
      client (std::move (clientObjects))
{
    if (auto* jack = reachable())
        knownBlockSize = jack->blockSize();
    if (client->jack != nullptr)
        startTimer (serverEventsLookMs);
}

JackDevice::~JackDevice()
{
    stopTimer();
    close();
    // The client is closed on the call thread, behind any call of its own
    // still there.
    calls->post ("closing the JACK client (jack_client_close)", [objects = std::move (client)]() mutable {
        objects.reset();
    });
}

JackDevice* JackDevice::refusedWhileABlockIsStuck (const juce::String& outputName, const juce::String& inputName,
                                                   std::shared_ptr<DeviceCallThread> calls,
                                                   std::shared_ptr<StuckBlockCount> stuckBlocks)
{
    auto* device = new JackDevice (outputName, inputName, std::move (calls),
                                   std::make_shared<Client> (std::move (stuckBlocks)));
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

JackClient* JackDevice::reachable() const noexcept
{
    auto* jack = client->jack.get();
    return lost || jack == nullptr || jack->hasShutDown() ? nullptr : jack;
}

juce::StringArray JackDevice::getOutputChannelNames()
{
    auto* jack = reachable();
    return jack != nullptr ? jack->outputChannelNames() : juce::StringArray();
}

juce::StringArray JackDevice::getInputChannelNames()
{
    auto* jack = reachable();
    return jack != nullptr ? jack->inputChannelNames() : juce::StringArray();
}

juce::Array<double> JackDevice::getAvailableSampleRates()
{
    auto* jack = reachable();
    return jack != nullptr ? juce::Array<double> { jack->sampleRate() } : juce::Array<double>();
}

juce::Array<int> JackDevice::getAvailableBufferSizes()
{
    auto* jack = reachable();
    if (jack == nullptr)
        return {};
    juce::Array<int> sizes { jack->blockSize() };
    for (int size = smallestOfferedBlockSize; size <= largestOfferedBlockSize; size *= 2)
        sizes.addIfNotAlreadyThere (size);
    sizes.sort();
    return sizes;
}

int JackDevice::getDefaultBufferSize()
{
    return getCurrentBufferSizeSamples();
}

juce::String JackDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                               double, int bufferSizeSamples)
{
    close();
    // Its start would wait for the device manager's lock, or the rack's,
    // for good.
    if (client->forwarder.isAnyBlockStuck())
        return refuseWhileABlockIsStuck();
    auto* jack = reachable();
    if (jack == nullptr)
        return lastError = "The JACK server does not answer.";
    if (! client->forwarder.blocksLeaveWithin (stopBoundMs))
        return refuseWhileABlockIsStuck();

    // Shared: the call may return after this gave up waiting for it.
    auto activated = std::make_shared<std::atomic<bool>> (false);
    const bool answered = calls->call ("opening the JACK client (jack_activate)",
                                       [objects = client, inputChannels, outputChannels, activated] {
                                           activated->store (objects->jack->openChannels (inputChannels,
                                                                                          outputChannels));
                                       },
                                       openBoundMs);
    if (! answered)
    {
        lost = true;
        return lastError = "The JACK server does not answer.";
    }
    // Its blocks would never come: the heartbeat would find the silence
    // seconds later and say less.
    if (! activated->load())
    {
        juce::Logger::writeToLog ("[AUDIO] JACK: the server refused to activate the rack's client (jack_activate "
                                  "failed) - the device '" + getName() + "' did not open.");
        return lastError = "The JACK server refused to start the rack's client (jack_activate failed).";
    }

    if (inputName.isEmpty())
        juce::Logger::writeToLog ("[AUDIO] JACK: no capture device - the rack's inputs are connected to nothing (a "
                                  "sink's monitor ports, which carry the rack's own output, are never taken as "
                                  "inputs).");

    // The size the rack was last prepared for: the device manager reopens
    // with it for other reasons (channels, its list rebuilt) while the
    // server's new size is not taken yet, which is no pick.
    const int prepared = std::exchange (knownBlockSize, jack->blockSize());
    lastError.clear();
    opened = true;
    if (std::exchange (everOpened, true) && bufferSizeSamples > 0 && bufferSizeSamples != prepared
        && bufferSizeSamples != blockSizeWanted (*jack) && ! isSizeFromBeforeTheServersChange (bufferSizeSamples))
        askServerForBlockSize (bufferSizeSamples, knownBlockSize);
    return lastError;
}

// The device manager takes the size a device runs only when the device
// starts or opens: a reopen for other reasons (its lists rebuilt after the
// change, a choice of channels) that follows the server's change at once
// may still carry the size from before it, which is no pick.
bool JackDevice::isSizeFromBeforeTheServersChange (int size) const
{
    constexpr juce::uint32 catchUpMs = 2000;
    return size == sizeBeforeServerChange
           && MillisecondClock::isBefore (MillisecondClock::get().now(), serverChangeSeenMs + catchUpMs);
}

bool JackDevice::askForBlockSize (int size)
{
    auto* jack = reachable();
    if (jack == nullptr || size <= 0)
        return false;
    if (size != blockSizeWanted (*jack))
        askServerForBlockSize (size, jack->blockSize());
    return true;
}

int JackDevice::blockSizeWanted (JackClient& jack) const
{
    return askedBlockSize != 0 ? askedBlockSize : jack.blockSize();
}

// The server stops its cycles for the change and tells each client before
// it answers: a client that takes long holds the call, so the message
// thread never waits for it.
void JackDevice::askServerForBlockSize (int size, int running)
{
    askedBlockSize = size;
    yesSeen = false;
    const int request = ++blockSizeRequest;
    juce::Logger::writeToLog ("[AUDIO] JACK: asking the server for a block size of " + juce::String (size)
                              + " samples (it runs at " + juce::String (running) + ").");
    calls->post ("asking the JACK server for another block size (jack_set_buffer_size)",
                 [objects = client, size, request] {
                     auto& answer = objects->blockSizeAnswer;
                     answer.taken.store (objects->jack != nullptr && objects->jack->askForBlockSize (size));
                     answer.request.store (request);
                 });
}

// PipeWire's JACK says yes at once and changes the graph's quantum a few
// cycles later, or never (a quantum forced in its settings): a yes counts
// as a refusal once the server has run on at its own size for a while.
int JackDevice::takeBlockSizeRefused()
{
    if (askedBlockSize == 0)
        return 0;
    auto& answer = client->blockSizeAnswer;
    if (answer.request.load() != blockSizeRequest)
        return 0;

    auto* jack = reachable();
    if (jack == nullptr || jack->blockSize() == askedBlockSize)
    {
        askedBlockSize = 0;
        return 0;
    }
    if (answer.taken.load())
    {
        const auto now = MillisecondClock::get().now();
        if (! std::exchange (yesSeen, true))
            yesSeenMs = now;
        if (MillisecondClock::isBefore (now, yesSeenMs + (juce::uint32) DeviceCallThread::answerBoundMs))
            return 0;
    }
    return std::exchange (askedBlockSize, 0);
}

void JackDevice::close()
{
    stop();
    if (! std::exchange (opened, false))
        return;
    // The client stays in the server's graph with its connections; it
    // passes no block until it opens again.
    if (auto* jack = reachable())
        jack->closeChannels();
}

bool JackDevice::isOpen()
{
    return opened && reachable() != nullptr;
}

bool JackDevice::redirectTo (juce::AudioIODeviceCallback* next)
{
    if (client->forwarder.redirect (next, stopBoundMs))
        return true;
    juce::Logger::writeToLog ("[AUDIO] JACK: a block has been inside the audio callback for over "
                              + juce::String (stopBoundMs) + " ms (a plug-in that does not return?) - the callback "
                              "is changed without waiting for it.");
    return false;
}

void JackDevice::start (juce::AudioIODeviceCallback* next)
{
    if (next == callback)
        return;

    // A device whose server shut down calls nothing any more and has told
    // its callback that it stopped.
    if (! isOpen())
    {
        if (next == nullptr)
        {
            callback = nullptr;
            client->forwarder.redirect (nullptr, stopBoundMs);
        }
        return;
    }

    if (next != nullptr)
        next->audioDeviceAboutToStart (this);

    auto* previous = std::exchange (callback, next);
    if (redirectTo (next) && previous != nullptr)
        previous->audioDeviceStopped();
}

void JackDevice::stop()
{
    start (nullptr);
}

void JackDevice::timerCallback()
{
    takeServerEvents();
}

// A server that shut down stops the device as a lost interface would; a
// block size the server changed while running starts the callback anew, so
// the rack is prepared for it (its buffers, its plug-ins, the limits the
// program keeps) as at an opening.
void JackDevice::takeServerEvents()
{
    auto* jack = client->jack.get();
    if (jack == nullptr || lost || serverGone)
        return;

    if (jack->hasShutDown())
    {
        serverGone = true;
        juce::Logger::writeToLog ("[AUDIO] JACK: the server shut down - the device '" + getName() + "' stopped.");
        auto* previous = std::exchange (callback, nullptr);
        if (redirectTo (nullptr) && previous != nullptr)
            previous->audioDeviceStopped();
        return;
    }

    // Nothing announced, or the size the device already runs.
    const int size = jack->announcedBlockSize();
    if (size == 0 || size == knownBlockSize)
        return;
    const int previousSize = std::exchange (knownBlockSize, size);
    sizeBeforeServerChange = previousSize;
    serverChangeSeenMs = MillisecondClock::get().now();
    if (! isPlaying())
        return;

    juce::Logger::writeToLog ("[AUDIO] JACK: the server's block size changed from " + juce::String (previousSize)
                              + " to " + juce::String (size) + " samples - the rack is prepared for it.");
    auto* running = callback;
    if (client->forwarder.isAnyBlockStuck() || ! client->forwarder.blocksLeaveWithin (stopBoundMs))
    {
        juce::Logger::writeToLog ("[AUDIO] JACK: a block is still inside the audio callback (a plug-in that does not "
                                  "return?) - the rack is prepared for the new block size once it returns.");
        return;
    }
    stop();
    if (callback == nullptr && ! client->forwarder.isAnyBlockStuck())
        start (running);
}

bool JackDevice::isPlaying()
{
    return callback != nullptr && isOpen();
}

int JackDevice::getCurrentBufferSizeSamples()
{
    auto* jack = reachable();
    return jack != nullptr ? jack->blockSize() : 0;
}

double JackDevice::getCurrentSampleRate()
{
    auto* jack = reachable();
    return jack != nullptr ? jack->sampleRate() : 0.0;
}

juce::BigInteger JackDevice::getActiveOutputChannels() const
{
    auto* jack = reachable();
    return opened && jack != nullptr ? jack->activeOutputs() : juce::BigInteger();
}

juce::BigInteger JackDevice::getActiveInputChannels() const
{
    auto* jack = reachable();
    return opened && jack != nullptr ? jack->activeInputs() : juce::BigInteger();
}

int JackDevice::getOutputLatencyInSamples()
{
    auto* jack = reachable();
    return jack != nullptr ? jack->outputLatency() : 0;
}

int JackDevice::getInputLatencyInSamples()
{
    auto* jack = reachable();
    return jack != nullptr ? jack->inputLatency() : 0;
}

int JackDevice::getXRunCount() const noexcept
{
    auto* jack = reachable();
    return jack != nullptr ? jack->xruns() : 0;
}
} // namespace zq::platform
