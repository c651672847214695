// The JACK device type's search for the server's interfaces runs in a child
// process, on a private jackd per test: it lists what the server has without
// the test process entering libjack for it (whose open and close, against a
// server that is gone or restarting, can wait for good under a lock every
// later open of the process takes), and a scan stuck inside a stopped server
// is ended at its deadline, leaving the next scan free to find the server.

#include "harness/CapturedLog.h"
#include "harness/JackServer.h"
#include "platform/JackDeviceType.h"
#include "platform/JackLibrary.h"
#include "platform/JackScanChild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace zq::test
{
namespace
{
using platform::JackLibrary;

const JackLibrary* libjackOfThisProcess = nullptr;
std::atomic<int> opensInThisProcess { 0 };

jack_client_t* countedOpen (const char* name, jack_options_t options, jack_status_t* status, ...)
{
    ++opensInThisProcess;
    return libjackOfThisProcess->client_open (name, options, status);
}

class JackScanChildTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
};

TEST_F (JackScanChildTest, ListsTheServersInterfacesWithoutOpeningAClientInThisProcess)
{
    JackServer server (48000, 128, 2);
    libjackOfThisProcess = JackLibrary::get();
    ASSERT_NE (libjackOfThisProcess, nullptr);
    auto counted = *libjackOfThisProcess;
    counted.client_open = &countedOpen;
    const JackLibrary::ScopedReplacement replacement (counted);

    platform::JackDeviceType type;
    type.scanForDevices();
    EXPECT_EQ (type.getDeviceNames (true), juce::StringArray ("system")) << log.text();
    EXPECT_EQ (type.getDeviceNames (false), juce::StringArray ("system")) << log.text();
    EXPECT_EQ (opensInThisProcess.load(), 0) << "the scan opened a client of this process's libjack";
}

TEST_F (JackScanChildTest, AScanStuckInsideAStoppedServerIsEndedAndTheNextOneFindsTheServer)
{
    JackServer server (48000, 128, 2);
    ::kill (server.processId(), SIGSTOP);
    const auto whileStopped = platform::JackScanChild::listInterfaces (1000);
    ::kill (server.processId(), SIGCONT);

    EXPECT_TRUE (whileStopped.inputs.isEmpty() && whileStopped.outputs.isEmpty());
    EXPECT_TRUE (log.hasLine ("[AUDIO] JACK: the scan for JACK devices did not end within 1 s (stuck inside libjack "
                              "or its server?) - it was ended and nothing is listed."))
        << log.text();

    const auto afterwards = platform::JackScanChild::listInterfaces();
    EXPECT_EQ (afterwards.inputs, juce::StringArray ("system")) << log.text();
    EXPECT_EQ (afterwards.outputs, juce::StringArray ("system")) << log.text();
}
} // namespace
} // namespace zq::test
