// The made-up audio driver as a real device manager sees it: the rates and
// block sizes it offers and takes or keeps, what it reports about itself,
// an open that fails, and the test's thread that delivers its blocks.

#include "harness/FakeAudioDevice.h"

#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
// Each test sets the driver's fields before calling open. Members are destroyed in reverse order,
// so the manager goes first, then the driver, then the JUCE initialiser.
class FakeAudioDeviceKit : public ::testing::Test
{
protected:
    // A device manager with only the fake type, opened with the request.
    juce::String open (double rate, int blockSize)
    {
        FakeDeviceTypes types (driver);
        types.addDeviceTypes (manager);
        manager.setCurrentAudioDeviceType (FakeDeviceTypes::typeName, true);
        // Asks for two inputs and two outputs with no saved state. A non-empty error returns at
        // once, before any rate or size is applied, as with openError "Interface busy".
        if (auto error = manager.initialise (2, 2, nullptr, false); error.isNotEmpty())
            return error;
        // Rate and block size go in as a second step on the open device. The driver decides
        // whether to take them: with takesRequests false, a request for 96000 and 64 still runs at
        // 44100 and 512.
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
    // back() reads the driver's most recent open, which must carry the requested rate and size.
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
    // Showing the panel changes the driver's block size from 128 to 64, so the check after
    // showControlPanel shows the device reports the driver's current value.
    driver.onControlPanel = [this] { driver.bufferSize = 64; return true; };
    ASSERT_EQ (open (48000.0, 128), "");
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);

    EXPECT_EQ (device->getInputLatencyInSamples(), 12);
    EXPECT_EQ (device->getOutputLatencyInSamples(), 34);
    EXPECT_EQ (device->getInputChannelNames(), (juce::StringArray { "Mic 1", "Mic 2", "Line 3" }));
    EXPECT_EQ (device->getOutputChannelNames(), (juce::StringArray { "Main L", "Main R" }));

    EXPECT_EQ (manager.getXRunCount(), 0);
    // Set after the open; the manager's count moves from 0 to 3, so it reads the driver each time
    // it is asked.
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
    // A failed open leaves the driver with no open device.
    EXPECT_EQ (driver.openDevice, nullptr);
}

// What the engine does to the thread that calls it back: one core, and
// real-time priority where the system grants it.
class TakesTheThreadAsAnAudioThread final : public juce::AudioIODeviceCallback
{
public:
    explicit TakesTheThreadAsAnAudioThread (int c) : core (c) {}

    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        cpu_set_t one;
        CPU_ZERO (&one);
        CPU_SET (core, &one);
        // pinned records only whether the affinity call succeeded; pid 0 means the calling thread.
        // The SCHED_FIFO request's result is ignored because the system may refuse it.
        pinned = sched_setaffinity (0, sizeof (one), &one) == 0;
        sched_param param {};
        param.sched_priority = 70;
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    const int core;
    bool pinned = false;
};

TEST_F (FakeAudioDeviceKit, TheThreadThatDeliversBlocksKeepsItsOwnSchedulingAfterwards)
{
    cpu_set_t before;
    ASSERT_EQ (sched_getaffinity (0, sizeof (before), &before), 0);
    // With one allowed core, pinning to it leaves the affinity mask unchanged, so the check below
    // could not tell.
    if (CPU_COUNT (&before) < 2)
        GTEST_SKIP() << "one core allowed: a pinned thread would look the same";
    // Picks the highest allowed core. With at least two allowed, pinning to it narrows the set,
    // and that narrowing is what the check after delivery would catch.
    int lastCore = 0;
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET (core, &before))
            lastCore = core;
    // This is the calling thread's policy, compared after delivery because the callback asks for
    // SCHED_FIFO.
    const int policyBefore = sched_getscheduler (0);

    ASSERT_EQ (open (48000.0, 128), "");
    TakesTheThreadAsAnAudioThread callback (lastCore);
    manager.addAudioCallback (&callback);
    deliverBlocks (driver, 2);
    // Removed before any assertion, so an early return never leaves the manager pointing at this
    // local callback.
    manager.removeAudioCallback (&callback);
    ASSERT_TRUE (callback.pinned) << "the callback ran and pinned its thread";

    cpu_set_t after;
    ASSERT_EQ (sched_getaffinity (0, sizeof (after), &after), 0);
    // Same cores and policy as before show that the callback's pinning and priority did not stay
    // on the test's thread.
    EXPECT_TRUE (CPU_EQUAL (&before, &after)) << "cores allowed before: " << CPU_COUNT (&before)
                                              << ", after: " << CPU_COUNT (&after);
    EXPECT_EQ (sched_getscheduler (0), policyBefore);
}
} // namespace
} // namespace zq::test
