#pragma once

// A made-up pro-audio device type for the audio engine's tests: a driver that
// does what a test tells it, which a real JACK server cannot be made to do
// (take a requested block size, or report a new one on demand). It has no
// audio thread: blocks reach the rack only when a test drives them.

#include "platform/AudioDeviceTypes.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <vector>

namespace zq::test
{
// What the driver is and does; the test changes it between steps.
struct FakeDriver
{
    juce::String deviceName { "Fake Interface" };
    bool listed = true;           // the type lists the device
    int numInputs = 8;
    int numOutputs = 8;
    double sampleRate = 48000.0;
    int bufferSize = 128;         // what the driver runs at
    bool takesRequests = true;    // false: it keeps its own block size whatever is asked
    std::vector<int> openedWith;  // the block size of every open()
};

class FakeAudioDevice final : public juce::AudioIODevice
{
public:
    FakeAudioDevice (FakeDriver& d, const juce::String& typeName)
        : juce::AudioIODevice (d.deviceName, typeName), driver (d) {}

    ~FakeAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return names ("out", driver.numOutputs); }
    juce::StringArray getInputChannelNames() override { return names ("in", driver.numInputs); }
    juce::Array<double> getAvailableSampleRates() override { return { driver.sampleRate }; }

    juce::Array<int> getAvailableBufferSizes() override
    {
        if (! driver.takesRequests)
            return { driver.bufferSize };
        juce::Array<int> sizes { 16, 32, 64, 128, 256, 512, 544, 1024 };
        sizes.addIfNotAlreadyThere (driver.bufferSize);
        return sizes;
    }

    int getDefaultBufferSize() override { return driver.bufferSize; }

    juce::String open (const juce::BigInteger& inputs, const juce::BigInteger& outputs, double, int blockSize) override
    {
        driver.openedWith.push_back (blockSize);
        if (driver.takesRequests && blockSize > 0)
            driver.bufferSize = blockSize;
        activeInputs = onlyExisting (inputs, driver.numInputs);
        activeOutputs = onlyExisting (outputs, driver.numOutputs);
        isOpenNow = true;
        return {};
    }

    void close() override
    {
        stop();
        isOpenNow = false;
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
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    static juce::BigInteger onlyExisting (juce::BigInteger wanted, int count)
    {
        for (int i = count; i <= wanted.getHighestBit(); ++i)
            wanted.clearBit (i);
        return wanted;
    }

    static juce::StringArray names (const juce::String& prefix, int count)
    {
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
    FakeAudioDeviceType (const juce::String& typeName, FakeDriver& d) : juce::AudioIODeviceType (typeName), driver (d) {}

    void scanForDevices() override {}

    juce::StringArray getDeviceNames (bool) const override
    {
        return driver.listed ? juce::StringArray { driver.deviceName } : juce::StringArray {};
    }

    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return false; }

    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override
    {
        if (! driver.listed || (outputName != driver.deviceName && inputName != driver.deviceName))
            return nullptr;
        return new FakeAudioDevice (driver, getTypeName());
    }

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
} // namespace zq::test
