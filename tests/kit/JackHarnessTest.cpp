// The audio test harness: a private jackd, a libjack client that plays and
// records, and a JUCE audio callback in between.

#include "harness/ChildProcess.h"
#include "harness/JackServer.h"
#include "harness/JackTestClient.h"
#include "harness/JuceJackDevice.h"
#include "harness/LateJackClient.h"
#include "harness/TestHome.h"
#include "harness/TestPlugins.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace zq::test
{
namespace
{
// Runs the gain test plug-in on the device's first two channels.
class GainCallback final : public juce::AudioIODeviceCallback
{
public:
    explicit GainCallback (juce::AudioPluginInstance& p) : plugin (p) {}

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                           float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        for (int ch = 0; ch < numOutputs; ++ch)
            juce::FloatVectorOperations::clear (outputs[ch], numSamples);
        calls.fetch_add (1);
        lastInputs = numInputs;
        lastOutputs = numOutputs;

        if (numSamples > scratch.getNumSamples() || numInputs < 2 || numOutputs < 2)
            return;

        juce::AudioBuffer<float> block (scratch.getArrayOfWritePointers(), 2, numSamples);
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom (ch, 0, inputs[ch], numSamples);
        plugin.processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::copy (outputs[ch], block.getReadPointer (ch), numSamples);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice* device) override
    {
        plugin.prepareToPlay (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
    }

    void audioDeviceStopped() override {}

    juce::AudioBuffer<float> scratch { 2, 8192 };
    // What the device last passed, for a failure message.
    std::atomic<int> calls { 0 }, lastInputs { -1 }, lastOutputs { -1 };

    std::string describe() const
    {
        return std::to_string (calls.load()) + " callbacks, the last with " + std::to_string (lastInputs.load())
               + " inputs and " + std::to_string (lastOutputs.load()) + " outputs";
    }

private:
    juce::AudioPluginInstance& plugin;
    juce::MidiBuffer midi;
};

TEST (JackHarness, SignalPassesAJuceCallbackWithItsLevelAndWholePeriodsOfDelay)
{
    juce::ScopedJuceInitialiser_GUI gui;
    JackServer server (48000, 128);

    auto plugin = createTestPlugin ("ZQ Test Gain");
    ASSERT_NE (plugin, nullptr);

    juce::AudioDeviceManager devices;
    devices.setCurrentAudioDeviceType ("JACK", true);
    ASSERT_EQ (devices.initialise (2, 2, nullptr, false), juce::String());
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    ASSERT_TRUE (JuceJackDevice::waitUntilItPassesItsChannels (devices, 2, 2));

    GainCallback callback (*plugin);
    devices.addAudioCallback (&callback);

    JackTestClient client (server.name(), 1, 1, 2.0);
    const auto hostInputs = client.findPorts ("ZQCorvane:in_", false);
    const auto hostOutputs = client.findPorts ("ZQCorvane:out_", true);
    ASSERT_GE (hostInputs.size(), 1u);
    ASSERT_GE (hostOutputs.size(), 1u);
    ASSERT_TRUE (client.connect (client.outputPort (0), hostInputs[0]));
    ASSERT_TRUE (client.connect (hostOutputs[0], client.inputPort (0)));

    // An impulse train whose period is a whole number of blocks: every
    // arrival keeps the same offset within a block.
    std::vector<float> impulseTrain ((size_t) server.blockSize() * 96, 0.0f);
    impulseTrain[0] = 0.8f;
    client.setSignal (0, impulseTrain, true);

    client.startRecording();
    ASSERT_TRUE (client.waitForRecording (30.0));
    const auto recording = client.recorded (0);
    const auto peak = std::max_element (recording.begin(), recording.end());
    ASSERT_NE (peak, recording.end());
    EXPECT_FLOAT_EQ (*peak, 0.4f) << callback.describe();

    const long long arrival = (long long) (peak - recording.begin()) - client.signalStartOffset();
    EXPECT_GE (arrival, 0);
    EXPECT_EQ (arrival % server.blockSize(), 0) << "delay in samples: " << arrival;

    devices.removeAudioCallback (&callback);
    devices.closeAudioDevice();
}

TEST (JackHarness, TheDeviceIsWaitedForUntilItPassesTheChannelsAskedForThoughItsConnectionsRunLate)
{
    juce::ScopedJuceInitialiser_GUI gui;
    // A server without real-time scheduling waits for a client that holds
    // its cycles; a real-time one would throw that client out.
    JackServer server (48000, 128, 8, false);

    // The device opens while the server runs no new graph: it reads its
    // connections back before they run, and the manager's set-up takes
    // over the fewer channels it then passes.
    juce::AudioDeviceManager devices;
    devices.setCurrentAudioDeviceType ("JACK", true);
    {
        const LateJackClient late (server.name());
        ASSERT_EQ (devices.initialise (2, 2, nullptr, false), juce::String());
    }
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    ASSERT_TRUE (JuceJackDevice::waitUntilItPassesItsChannels (devices, 2, 2));

    auto* device = devices.getCurrentAudioDevice();
    EXPECT_EQ (device->getActiveInputChannels().toInteger(), 3) << "the device passes both inputs";
    EXPECT_EQ (device->getActiveOutputChannels().toInteger(), 3) << "the device passes both outputs";
    devices.closeAudioDevice();
}

// Two test processes at once get their own HOME and their own server. The
// child half of this test runs only when the parent asks for it.
TEST (Isolation, ChildReportsItsHomeAndServer)
{
    const char* reportFile = std::getenv ("ZQ_ISOLATION_REPORT");
    if (reportFile == nullptr)
        GTEST_SKIP() << "runs as the child of TwoProcessesShareNothing";

    JackServer server;
    std::this_thread::sleep_for (std::chrono::milliseconds (500)); // overlap with the sibling
    std::ofstream (reportFile) << TestHome::path() << "\n" << server.name() << "\n";
}

TEST (Isolation, TwoProcessesShareNothing)
{
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    const auto folder = juce::File (TestHome::path());
    const auto reportA = folder.getChildFile ("a.txt").getFullPathName().toStdString();
    const auto reportB = folder.getChildFile ("b.txt").getFullPathName().toStdString();

    // Each child waits its turn for the machine-wide JACK lock, which a long
    // test elsewhere in the suite may hold, and then needs a few seconds.
    const double deadline = JackServer::lockWaitSeconds() + 60.0;
    auto runOne = [&] (const std::string& report) {
        return std::async (std::launch::async, [=] {
            return runChild ({ self, "--gtest_filter=Isolation.ChildReportsItsHomeAndServer" },
                             { { "ZQ_ISOLATION_REPORT", report } }, deadline);
        });
    };
    auto a = runOne (reportA);
    auto b = runOne (reportB);
    const auto resultA = a.get();
    const auto resultB = b.get();
    ASSERT_EQ (resultA.exitCode, 0) << resultA.output;
    ASSERT_EQ (resultB.exitCode, 0) << resultB.output;

    juce::StringArray linesA, linesB;
    linesA.addLines (juce::File (reportA).loadFileAsString());
    linesB.addLines (juce::File (reportB).loadFileAsString());
    ASSERT_GE (linesA.size(), 2);
    ASSERT_GE (linesB.size(), 2);
    EXPECT_NE (linesA[0], linesB[0]);
    EXPECT_NE (linesA[1], linesB[1]);
    EXPECT_NE (linesA[0], juce::String (TestHome::path()));
    EXPECT_FALSE (juce::File (linesA[0]).exists()) << "each child removes its home when it ends";
}
} // namespace
} // namespace zq::test
