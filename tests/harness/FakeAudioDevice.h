#pragma once

// A made-up pro-audio device type for the engine and window tests: a driver
// that does what a test tells it, which a real JACK server cannot be made to
// do (take a requested sample rate or block size, or keep its own, offer
// several of each, report a new one on demand, list other interfaces, refuse
// to open, have a control panel, count dropouts on demand, or stay open and
// stop calling back). It has no
// audio thread: blocks reach the callbacks only when a test delivers them
// (deliverBlocks), so an open device that is left alone is one that stopped
// calling back.

#include "harness/CallerSchedulingKept.h"
#include "platform/AudioDeviceTypes.h"
#include "platform/ServerBlockSize.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace zq::test
{
class FakeAudioDevice;
class FakeAudioDeviceType;

// What the driver is and does; the test changes it between steps.
struct FakeDriver
{
    juce::String deviceName { "Fake Interface" };
    bool listed = true;           // the type lists the device
    // Further interfaces the type lists after it, as outputs and as inputs.
    juce::StringArray otherOutputs, otherInputs;
    // true: inputs and outputs are chosen apart (the set-up may name one
    // device for each, or only one of them).
    bool separateInputsAndOutputs = false;
    juce::String openError;       // non-empty: open() fails with it
    std::function<void()> onOpen; // called at the start of every open()
    int numInputs = 8;
    int numOutputs = 8;
    // Channel names, when given, replace the numbered "in1", "out1", ...
    // and set the channel counts themselves.
    juce::StringArray inputChannelNames, outputChannelNames;
    double sampleRate = 48000.0;  // what the driver runs at
    int bufferSize = 128;         // what the driver runs at
    // What the driver offers; the current values are always among them.
    juce::Array<double> sampleRates { 44100.0, 48000.0, 96000.0 };
    juce::Array<int> bufferSizes { 16, 32, 64, 128, 256, 512, 544, 1024 };
    bool takesRequests = true;    // false: it keeps its own rate and block size whatever is asked
    juce::Array<int> refusedBufferSizes; // offered, but asking for one keeps the current size
    // Like a JACK server: a block size asked (by an open() or directly) is
    // answered later,
    // by the test (bufferSize changed and the change reported, or
    // refusedByServer set, which the device tells once).
    bool answersLater = false;
    int askedOfServer = 0;        // the size asked and not answered
    int refusedByServer = 0;
    std::vector<int> openedWith;  // the block size of every open()
    std::vector<double> openedWithRates; // the sample rate of every open()
    int inputLatency = 0;         // samples, as the driver reports them
    int outputLatency = 0;
    int xruns = 0;                // the dropouts the driver has counted
    bool hasControlPanel = false;
    int controlPanelShown = 0;    // showControlPanel() calls
    // What showing the panel does (a changed setting, say); its result is
    // what showControlPanel() answers: true when the settings changed.
    std::function<bool()> onControlPanel;
    int liveDevices = 0;          // device objects that exist
    int scans = 0;                // scanForDevices() calls

    FakeAudioDevice* openDevice = nullptr;  // the device that is open, if any
    FakeAudioDeviceType* type = nullptr;    // the type, while one exists

    juce::StringArray outputNames() const { return names (otherOutputs); }
    juce::StringArray inputNames() const { return names (otherInputs); }

private:
    juce::StringArray names (const juce::StringArray& others) const
    {
        juce::StringArray result;
        if (listed)
            result.add (deviceName);
        result.addArray (others);
        return result;
    }
};

class FakeAudioDevice final : public juce::AudioIODevice,
                              public platform::ServerBlockSize
{
public:
    FakeAudioDevice (FakeDriver& d, const juce::String& typeName)
        : FakeAudioDevice (d, typeName, d.deviceName) {}

    FakeAudioDevice (FakeDriver& d, const juce::String& typeName, const juce::String& name)
        : juce::AudioIODevice (name, typeName), driver (d)
    {
        ++driver.liveDevices;
    }

    ~FakeAudioDevice() override
    {
        close();
        --driver.liveDevices;
    }

    // Calls the running callback for count blocks of silence at the
    // driver's block size, as the driver's thread would.
    void deliverBlocks (int count)
    {
        if (callback == nullptr)
            return;
        // The engine sets up the thread that calls it back as a driver's
        // audio thread: pinned to the audio core at real-time priority. Here
        // that is the test's own thread; left so, the test and every process
        // it starts afterwards would hold that core against every other test
        // running there, and at the same priority not even take turns.
        const CallerSchedulingKept scheduling;
        juce::AudioBuffer<float> ins (juce::jmax (1, activeInputs.countNumberOfSetBits()), driver.bufferSize);
        juce::AudioBuffer<float> outs (juce::jmax (1, activeOutputs.countNumberOfSetBits()), driver.bufferSize);
        for (int i = 0; i < count; ++i)
        {
            ins.clear();
            callback->audioDeviceIOCallbackWithContext (ins.getArrayOfReadPointers(),
                                                        activeInputs.countNumberOfSetBits(),
                                                        outs.getArrayOfWritePointers(),
                                                        activeOutputs.countNumberOfSetBits(),
                                                        driver.bufferSize, {});
        }
    }

    juce::StringArray getOutputChannelNames() override { return channelNames (driver.outputChannelNames, "out", driver.numOutputs); }
    juce::StringArray getInputChannelNames() override { return channelNames (driver.inputChannelNames, "in", driver.numInputs); }

    // A driver that keeps its own values offers only those, as JACK does.
    juce::Array<double> getAvailableSampleRates() override
    {
        if (! driver.takesRequests)
            return { driver.sampleRate };
        auto rates = driver.sampleRates;
        rates.addIfNotAlreadyThere (driver.sampleRate);
        std::sort (rates.begin(), rates.end());
        return rates;
    }

    juce::Array<int> getAvailableBufferSizes() override
    {
        if (! driver.takesRequests)
            return { driver.bufferSize };
        auto sizes = driver.bufferSizes;
        sizes.addIfNotAlreadyThere (driver.bufferSize);
        std::sort (sizes.begin(), sizes.end());
        return sizes;
    }

    int getDefaultBufferSize() override { return driver.bufferSize; }

    juce::String open (const juce::BigInteger& inputs, const juce::BigInteger& outputs, double rate, int blockSize) override
    {
        driver.openedWith.push_back (blockSize);
        driver.openedWithRates.push_back (rate);
        if (driver.onOpen)
            driver.onOpen();
        if (driver.openError.isNotEmpty())
            return driver.openError;
        if (driver.answersLater && blockSize > 0 && blockSize != driver.bufferSize)
            driver.askedOfServer = blockSize;
        else if (driver.takesRequests && blockSize > 0 && ! driver.refusedBufferSizes.contains (blockSize))
            driver.bufferSize = blockSize;
        if (driver.takesRequests && rate > 0.0)
            driver.sampleRate = rate;
        activeInputs = onlyExisting (inputs, getInputChannelNames().size());
        activeOutputs = onlyExisting (outputs, getOutputChannelNames().size());
        isOpenNow = true;
        driver.openDevice = this;
        return {};
    }

    void close() override
    {
        stop();
        isOpenNow = false;
        if (driver.openDevice == this)
            driver.openDevice = nullptr;
    }

    bool isOpen() override { return isOpenNow; }

    void start (juce::AudioIODeviceCallback* newCallback) override
    {
        if (! isOpenNow || newCallback == callback)
            return;
        if (newCallback != nullptr)
            newCallback->audioDeviceAboutToStart (this);
        auto* old = callback;
        callback = newCallback;
        if (old != nullptr)
            old->audioDeviceStopped();
    }

    void stop() override { start (nullptr); }
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return isOpenNow ? driver.bufferSize : 0; }
    double getCurrentSampleRate() override { return driver.sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return driver.outputLatency; }
    int getInputLatencyInSamples() override { return driver.inputLatency; }
    int getXRunCount() const noexcept override { return driver.xruns; }
    bool hasControlPanel() const override { return driver.hasControlPanel; }
    bool askForBlockSize (int size) override
    {
        if (! driver.answersLater)
            return false;
        if (size != driver.bufferSize)
            driver.askedOfServer = size;
        return true;
    }
    int blockSizeAsked() const override { return driver.askedOfServer; }
    int takeBlockSizeRefused() override { return std::exchange (driver.refusedByServer, 0); }

    bool showControlPanel() override
    {
        ++driver.controlPanelShown;
        return driver.onControlPanel ? driver.onControlPanel() : false;
    }

private:
    static juce::BigInteger onlyExisting (juce::BigInteger wanted, int count)
    {
        for (int i = count; i <= wanted.getHighestBit(); ++i)
            wanted.clearBit (i);
        return wanted;
    }

    static juce::StringArray channelNames (const juce::StringArray& given, const juce::String& prefix, int count)
    {
        if (! given.isEmpty())
            return given;
        juce::StringArray result;
        for (int i = 1; i <= count; ++i)
            result.add (prefix + juce::String (i));
        return result;
    }

    FakeDriver& driver;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::BigInteger activeInputs, activeOutputs;
    bool isOpenNow = false;
};

class FakeAudioDeviceType final : public juce::AudioIODeviceType
{
public:
    FakeAudioDeviceType (const juce::String& typeName, FakeDriver& d) : juce::AudioIODeviceType (typeName), driver (d)
    {
        driver.type = this;
    }

    ~FakeAudioDeviceType() override
    {
        if (driver.type == this)
            driver.type = nullptr;
    }

    void scanForDevices() override { ++driver.scans; }

    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        return wantInputNames ? driver.inputNames() : driver.outputNames();
    }

    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return driver.separateInputsAndOutputs; }

    // The framework asks only for listed names; a name left empty is not
    // asked for.
    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override
    {
        const bool outputOk = outputName.isEmpty() || driver.outputNames().contains (outputName);
        const bool inputOk = inputName.isEmpty() || driver.inputNames().contains (inputName);
        if (! outputOk || ! inputOk || (outputName.isEmpty() && inputName.isEmpty()))
            return nullptr;
        return new FakeAudioDevice (driver, getTypeName(), outputName.isNotEmpty() ? outputName : inputName);
    }

    // Tells the device managers that the list changed, as a driver does when
    // an interface is plugged in or out.
    void announceDeviceListChange() { callDeviceChangeListeners(); }

private:
    FakeDriver& driver;
};

// Gives every new device manager the fake type, and only it, and makes it
// the pro-audio type (or names a type that does not exist).
class FakeDeviceTypes final : public platform::AudioDeviceTypes
{
public:
    static constexpr const char* typeName = "Fake Pro Audio";

    explicit FakeDeviceTypes (FakeDriver& d, juce::String wantedType = typeName)
        : driver (d), wanted (std::move (wantedType)) {}

    juce::String proAudioTypeName() const override { return wanted; }

    void addDeviceTypes (juce::AudioDeviceManager& manager) override
    {
        manager.addAudioDeviceType (std::make_unique<FakeAudioDeviceType> (typeName, driver));
    }

private:
    FakeDriver& driver;
    juce::String wanted;
};

// The interface is pulled out: the type stops listing it and says so.
inline void unplug (FakeDriver& driver)
{
    driver.listed = false;
    if (driver.type != nullptr)
        driver.type->announceDeviceListChange();
}

// Blocks from the open device, if one is open and running.
inline void deliverBlocks (FakeDriver& driver, int count)
{
    if (driver.openDevice != nullptr)
        driver.openDevice->deliverBlocks (count);
}

// Keeps the open device calling back while it lives, as a real one plays
// on: a test that a busy machine slows down past the engine's heartbeat
// must not pass for one whose device stopped. The blocks come from the
// message thread, as the test's other steps do.
class DevicePlaysOn final : private juce::Timer
{
public:
    explicit DevicePlaysOn (FakeDriver& d) : driver (d) { startTimer (50); }
    ~DevicePlaysOn() override { stopTimer(); }

private:
    void timerCallback() override { deliverBlocks (driver, 4); }

    FakeDriver& driver;
};
} // namespace zq::test
