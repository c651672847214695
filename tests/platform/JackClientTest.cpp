// The rack's JACK client says what did not happen, on a private jackd per
// test: a libjack without a function the client needs is named apart from
// a machine without libjack, an activation the server refuses is a failed
// open, a port it refuses is logged with its channel. And a cancellation of
// libjack's process thread (jack_client_close cancels it asynchronously)
// that comes while a block is inside the rack waits until the block is back
// in libjack's code, so that it cannot end the process.

#include "harness/CapturedLog.h"
#include "harness/InChildProcess.h"
#include "harness/JackServer.h"
#include "platform/JackClient.h"
#include "platform/JackDeviceType.h"
#include "platform/JackLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <pthread.h>

namespace zq::test
{
void doNothingInTheBlock()
{
}

// Called through a pointer the compiler cannot see through, so that the
// frame below keeps its noexcept tables.
void (*volatile stepOfTheHeldBlock)() = &doNothingInTheBlock;

namespace
{
using platform::JackClient;
using platform::JackLibrary;

// The library the replacements below call on.
const JackLibrary* realJack = nullptr;

struct LoadCase
{
    const char* name;
    const char* file;
    const char* begins;
    const char* names;
};

class JackLibraryLoading : public ::testing::TestWithParam<LoadCase>
{
};

TEST_P (JackLibraryLoading, SaysWhatIsMissing)
{
    const auto& c = GetParam();
    JackLibrary jack {};
    const auto problem = JackLibrary::load (c.file, jack);
    EXPECT_TRUE (problem.startsWith (c.begins)) << problem;
    EXPECT_TRUE (problem.contains (c.names)) << problem;
    EXPECT_EQ (jack.client_open, nullptr) << "nothing of a library that lacks a function is used";
}

INSTANTIATE_TEST_SUITE_P (
    Jack, JackLibraryLoading,
    ::testing::Values (LoadCase { "WithoutAFunction", ZQ_PARTIAL_JACK_LIBRARY,
                                  "the JACK library lacks a function the rack needs (", "jack_get_buffer_size" },
                       LoadCase { "NoLibrary", "libzq-no-such-jack.so.0", "no JACK library on this machine (",
                                  "libzq-no-such-jack.so.0" }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (JackLibraryLoadingComplete, TheInstalledLibraryHasEveryFunction)
{
    JackLibrary jack {};
    EXPECT_EQ (JackLibrary::load ("libjack.so.0", jack), "");
    EXPECT_NE (jack.free, nullptr);
}

class JackClientRoads : public ::testing::Test
{
protected:
    JackClientRoads() { realJack = JackLibrary::get(); }

    static juce::BigInteger firstChannels (int count)
    {
        juce::BigInteger bits;
        bits.setRange (0, count, true);
        return bits;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
};

TEST_F (JackClientRoads, AnActivationTheServerRefusesIsAFailedOpen)
{
    JackServer server (48000, 128, 2);
    ASSERT_NE (realJack, nullptr);
    auto refusing = *realJack;
    refusing.activate = [] (jack_client_t*) { return -1; };
    const JackLibrary::ScopedReplacement replacement (refusing);

    platform::JackDeviceType type;
    type.scanForDevices();
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("system", "system"));
    ASSERT_NE (device, nullptr) << log.text();
    EXPECT_EQ (device->open (firstChannels (2), firstChannels (2), 48000.0, 128),
               "The JACK server refused to start the rack's client (jack_activate failed).");
    EXPECT_FALSE (device->isOpen());
    EXPECT_TRUE (log.hasLine ("[AUDIO] JACK: the server refused to activate the rack's client (jack_activate "
                              "failed) - the device 'system' did not open."))
        << log.text();
}

TEST_F (JackClientRoads, APortTheServerRefusesIsLoggedWithItsChannel)
{
    JackServer server (48000, 128, 2);
    ASSERT_NE (realJack, nullptr);
    auto refusing = *realJack;
    refusing.port_register = [] (jack_client_t* client, const char* name, const char* type, unsigned long flags,
                                 unsigned long size) -> jack_port_t* {
        return std::string (name) == "out_2" ? nullptr : realJack->port_register (client, name, type, flags, size);
    };
    const JackLibrary::ScopedReplacement replacement (refusing);

    platform::JackDeviceType type;
    type.scanForDevices();
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("system", "system"));
    ASSERT_NE (device, nullptr) << log.text();
    EXPECT_TRUE (log.hasLine ("[AUDIO] JACK: the server refused the rack's port out_2 (output 2, for "
                              "system:playback_2) - that channel stays silent."))
        << log.text();
    EXPECT_EQ (log.countContaining ("refused the rack's port"), 1) << log.text();

    EXPECT_EQ (device->open (firstChannels (2), firstChannels (2), 48000.0, 128), "");
    EXPECT_EQ (device->getActiveOutputChannels(), firstChannels (1));
    EXPECT_EQ (device->getActiveInputChannels(), firstChannels (2));
}

// The process callback the client registered, called by a thread of the
// test's own as libjack's process thread calls it.
std::atomic<JackProcessCallback> registeredProcess { nullptr };
std::atomic<void*> registeredArgument { nullptr };

// A block held inside the rack until released, in a noexcept frame (as the
// framework's own code has many): a cancellation that unwinds through it
// ends the process.
class HeldBlock final : public juce::AudioIODeviceCallback
{
public:
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        entered = true;
        holdUntilReleased();
        returned = true;
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    std::atomic<bool> entered { false }, released { false }, returned { false };

private:
    __attribute__ ((noinline)) void holdUntilReleased() noexcept
    {
        while (! released.load())
            stepOfTheHeldBlock();
    }
};

// libjack's process thread: cancelled asynchronously, calling the process
// callback cycle after cycle (a bounded number here), and waiting for the
// next cycle in between, a cancellation point.
std::atomic<int> cyclesEnded { 0 };

void* runCyclesAsLibjacksProcessThread (void*)
{
    pthread_setcanceltype (PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    for (int cycle = 0; cycle < 1000; ++cycle)
    {
        registeredProcess.load() (128, registeredArgument.load());
        pthread_testcancel();
        ++cyclesEnded;
    }
    return nullptr;
}

TEST_F (JackClientRoads, ACancellationOfTheProcessThreadWaitsUntilTheBlockIsBackInTheLibrary)
{
    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        JackServer server (48000, 128, 2);
        if (realJack == nullptr)
            return "no libjack";
        auto watched = *realJack;
        watched.set_process_callback = [] (jack_client_t* client, JackProcessCallback process, void* argument) {
            registeredProcess = process;
            registeredArgument = argument;
            return realJack->set_process_callback (client, process, argument);
        };
        // Never activated: the test's thread alone calls the callback.
        watched.activate = [] (jack_client_t*) { return 0; };
        const JackLibrary::ScopedReplacement replacement (watched);

        HeldBlock block;
        auto client = JackClient::open ("system", "system", block);
        if (client == nullptr || registeredProcess.load() == nullptr)
            return "no client";
        juce::BigInteger both;
        both.setRange (0, 2, true);
        client->openChannels (both, both);

        pthread_t thread {};
        if (pthread_create (&thread, nullptr, &runCyclesAsLibjacksProcessThread, nullptr) != 0)
            return "no thread";
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (! block.entered && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        if (! block.entered)
            return "the block never came into the rack";
        pthread_cancel (thread);
        // A cancellation not held off has ended the process by now.
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        block.released = true;
        pthread_join (thread, nullptr);
        if (! block.returned)
            return "the block did not return";
        if (cyclesEnded != 0)
            return "the thread was not cancelled once the block was back";
        client.reset();
        return {};
    });
}
} // namespace
} // namespace zq::test
