// The made-up audio driver as a real device manager sees it: the rates and
// block sizes it offers and takes or keeps, what it reports about itself,
// and an open that fails.

#include "harness/FakeAudioDevice.h"

#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
class FakeAudioDeviceKit : public ::testing::Test
{
protected:
    // A device manager with only the fake type, opened with the request.
    juce::String open (double rate, int blockSize)
    {
        FakeDeviceTypes types (driver);
        types.addDeviceTypes (manager);
        manager.setCurrentAudioDeviceType (FakeDeviceTypes::typeName, true);
        if (auto error = manager.initialise (2, 2, nullptr, false); error.isNotEmpty())
            return error;
        auto setup = manager.getAudioDeviceSetup();
        setup.sampleRate = rate;
        setup.bufferSize = blockSize;
        return manager.setAudioDeviceSetup (setup, true);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    FakeDriver driver;
    juce::AudioDeviceManager manager;
};

TEST_F (FakeAudioDeviceKit, ADriverThatTakesRequestsOffersSeveralRatesAndSizesAndRunsAtTheChosenOnes)
{
    driver.sampleRates = { 44100.0, 48000.0, 96000.0 };
    driver.bufferSizes = { 64, 128, 256 };
    ASSERT_EQ (open (96000.0, 256), "");
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getAvailableSampleRates(), (juce::Array<double> { 44100.0, 48000.0, 96000.0 }));
    EXPECT_EQ (device->getAvailableBufferSizes(), (juce::Array<int> { 64, 128, 256 }));
    EXPECT_EQ (device->getCurrentSampleRate(), 96000.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 256);
    EXPECT_EQ (driver.openedWithRates.back(), 96000.0);
    EXPECT_EQ (driver.openedWith.back(), 256);
}

TEST_F (FakeAudioDeviceKit, ADriverThatKeepsItsOwnOffersAndRunsAtItsOwnWhateverIsAsked)
{
    driver.takesRequests = false;
    driver.sampleRate = 44100.0;
    driver.bufferSize = 512;
    ASSERT_EQ (open (96000.0, 64), "");
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getAvailableSampleRates(), (juce::Array<double> { 44100.0 }));
    EXPECT_EQ (device->getAvailableBufferSizes(), (juce::Array<int> { 512 }));
    EXPECT_EQ (device->getCurrentSampleRate(), 44100.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 512);
}

TEST_F (FakeAudioDeviceKit, ReportsItsLatenciesDropoutsChannelNamesAndControlPanel)
{
    driver.inputLatency = 12;
    driver.outputLatency = 34;
    driver.inputChannelNames = { "Mic 1", "Mic 2", "Line 3" };
    driver.outputChannelNames = { "Main L", "Main R" };
    driver.hasControlPanel = true;
    driver.onControlPanel = [this] { driver.bufferSize = 64; return true; };
    ASSERT_EQ (open (48000.0, 128), "");
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);

    EXPECT_EQ (device->getInputLatencyInSamples(), 12);
    EXPECT_EQ (device->getOutputLatencyInSamples(), 34);
    EXPECT_EQ (device->getInputChannelNames(), (juce::StringArray { "Mic 1", "Mic 2", "Line 3" }));
    EXPECT_EQ (device->getOutputChannelNames(), (juce::StringArray { "Main L", "Main R" }));

    EXPECT_EQ (manager.getXRunCount(), 0);
    driver.xruns = 3;
    EXPECT_EQ (manager.getXRunCount(), 3);

    ASSERT_TRUE (device->hasControlPanel());
    EXPECT_TRUE (device->showControlPanel());
    EXPECT_EQ (driver.controlPanelShown, 1);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 64);
}

TEST_F (FakeAudioDeviceKit, AnOpenFailsWithTheDriversText)
{
    driver.openError = "Interface busy";
    EXPECT_EQ (open (48000.0, 128), "Interface busy");
    EXPECT_EQ (driver.openDevice, nullptr);
}
} // namespace
} // namespace zq::test
