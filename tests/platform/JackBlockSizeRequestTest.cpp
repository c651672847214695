// The rack's JACK device asks the server for another block size (a private
// jackd per test): the sizes it offers, a reopen with another size that the
// server takes and every client then runs at, a first opening that takes the
// server as it runs, and a size the server refuses; and how the program tells
// PipeWire's JACK from jackd.

#include "harness/JackServer.h"
#include "harness/JackTools.h"
#include "platform/JackDevice.h"
#include "platform/JackDeviceType.h"
#include "platform/JackServerKind.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace zq::test
{
namespace
{
using Kind = platform::JackServerKind::Kind;

bool runMessagesUntilTrue (const std::function<bool()>& condition, int timeoutMs = 30000)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > until)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }
    return true;
}

struct KindCase
{
    const char* path;
    const char* version;
    Kind kind;
};

TEST (JackServerKind, IsToldByTheLibrarysFolderOrItsVersionText)
{
    const KindCase cases[] = {
        { "/usr/lib/x86_64-linux-gnu/libjack.so.0", "1.9.21", Kind::jackd },
        { "/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack/libjack.so.0", "3.0.0.0 (using PipeWire 0.3.65)", Kind::pipeWire },
        // Installed in JACK's place: only its version text tells it.
        { "/usr/lib/libjack.so.0", "3.0.0.0 (using PipeWire 1.2.7)", Kind::pipeWire },
        // An older one without the version function, from pw-jack's folder.
        { "/usr/lib64/pipewire-0.3/jack/libjack.so.0", "", Kind::pipeWire },
        { "", "", Kind::jackd },
    };
    for (const auto& c : cases)
        EXPECT_EQ (platform::JackServerKind::fromLibrary (c.path, c.version), c.kind) << c.path << " / " << c.version;

    // This machine's libjack is JACK 2's own.
    EXPECT_EQ (platform::JackServerKind::ofLoadedLibrary(), Kind::jackd);
}

class JackBlockSizeRequest : public ::testing::Test
{
protected:
    std::unique_ptr<juce::AudioIODevice> makeDevice()
    {
        type.scanForDevices();
        return std::unique_ptr<juce::AudioIODevice> (type.createDevice ("system", "system"));
    }

    static juce::String openAt (juce::AudioIODevice& device, int blockSize)
    {
        return device.open (3, 3, 48000.0, blockSize);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    JackServer server { 48000, 128, 2 };
    platform::JackDeviceType type;
};

TEST_F (JackBlockSizeRequest, AReopenAsksTheServerWhichEveryClientThenRunsAt)
{
    auto device = makeDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getAvailableBufferSizes(), (juce::Array<int> { 32, 64, 128, 256 }))
        << "the server's own size and the rack's";

    // A first opening takes the server as it runs, whatever size it names
    // (a set-up stored when the server ran at another).
    ASSERT_TRUE (openAt (*device, 64).isEmpty());
    auto* server = platform::ServerBlockSize::of (device.get());
    ASSERT_NE (server, nullptr);
    EXPECT_EQ (server->blockSizeAsked(), 0);
    runMessagesUntilTrue ([] { return false; }, 300);
    EXPECT_EQ (jackBufsize(), 128);

    // Opened again with another size: asked of the server, which runs every
    // client at it.
    ASSERT_TRUE (openAt (*device, 64).isEmpty());
    EXPECT_EQ (server->blockSizeAsked(), 64);
    EXPECT_TRUE (runMessagesUntilTrue ([&] { return jackBufsize() == 64; }));
    EXPECT_TRUE (runMessagesUntilTrue ([&] { return device->getCurrentBufferSizeSamples() == 64; }));
    EXPECT_EQ (server->takeBlockSizeRefused(), 0);
    EXPECT_EQ (server->blockSizeAsked(), 0) << "the server's answer settles the request";
    EXPECT_EQ (device->getAvailableBufferSizes(), (juce::Array<int> { 32, 64, 128, 256 }));

    // A size the server does not take (libjack's own bound) is told once.
    ASSERT_TRUE (openAt (*device, 1 << 16).isEmpty());
    EXPECT_TRUE (runMessagesUntilTrue ([&] { return server->takeBlockSizeRefused() == (1 << 16); }));
    EXPECT_EQ (server->takeBlockSizeRefused(), 0);
    EXPECT_EQ (jackBufsize(), 64);
    device->close();
}

TEST_F (JackBlockSizeRequest, AServerOutsideTheLimitsIsListedWithTheSizesToAsk)
{
    ASSERT_TRUE (runJackTool ({ "jack_bufsize", "512" }));
    auto device = makeDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getAvailableBufferSizes(), (juce::Array<int> { 32, 64, 128, 256, 512 }));
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 512);
}
} // namespace
} // namespace zq::test
