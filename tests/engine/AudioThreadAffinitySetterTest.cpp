#include "engine/AudioThreadAffinitySetter.h"
#include "platform/ThreadControl.h"

#include "harness/JackServer.h"
#include "harness/JuceJackDevice.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <sched.h>

namespace zq
{
namespace
{
using platform::ThreadControl;

// Collects log lines and notes whether any arrived off the message thread.
class DiagLog final : public juce::Logger
{
public:
    DiagLog() { juce::Logger::setCurrentLogger (this); }
    ~DiagLog() override { juce::Logger::setCurrentLogger (nullptr); }

    void logMessage (const juce::String& message) override
    {
        std::lock_guard<std::mutex> lock (mutex);
        lines.add (message);
        if (message.startsWith ("[Diag] FIRST") || message.startsWith ("[Diag] RECONNECT"))
            if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                diagOffMessageThread = true;
    }

    juce::StringArray linesStartingWith (const juce::String& prefix)
    {
        std::lock_guard<std::mutex> lock (mutex);
        juce::StringArray found;
        for (const auto& line : lines)
            if (line.startsWith (prefix))
                found.add (line);
        return found;
    }

    // Runs the message loop until count lines with the prefix have arrived.
    juce::StringArray waitForLines (const juce::String& prefix, int count, int timeoutMs = 60000)
    {
        for (int waited = 0; waited < timeoutMs && linesStartingWith (prefix).size() < count; waited += 20)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        return linesStartingWith (prefix);
    }

    bool diagOffMessageThread = false;

private:
    std::mutex mutex;
    juce::StringArray lines;
};

// Plays the driver: calls the setter's block callback from a thread of its own.
struct DriverThreadResult
{
    uint32_t threadId = 0;
    bool outputsSilent = false;
    bool pinnedToOneCore = false;
    int pinnedCore = -1;
};

DriverThreadResult runBlocksOnNewThread (AudioThreadAffinitySetter& setter, int blocks)
{
    DriverThreadResult result;
    std::thread driver ([&]
    {
        constexpr int samples = 64;
        std::vector<float> left (samples, 1.0f), right (samples, 1.0f);
        float* outputs[] = { left.data(), nullptr, right.data() };
        const float* inputs[] = { left.data() };

        for (int b = 0; b < blocks; ++b)
            setter.audioDeviceIOCallbackWithContext (inputs, 1, outputs, 3, samples, {});

        result.threadId = ThreadControl::currentThreadId();
        result.outputsSilent = std::all_of (left.begin(), left.end(), [] (float x) { return x == 0.0f; })
                            && std::all_of (right.begin(), right.end(), [] (float x) { return x == 0.0f; });

        cpu_set_t set;
        CPU_ZERO (&set);
        if (sched_getaffinity (0, sizeof (set), &set) == 0 && CPU_COUNT (&set) == 1)
        {
            result.pinnedToOneCore = true;
            for (int core = 0; core < CPU_SETSIZE; ++core)
                if (CPU_ISSET (core, &set))
                    result.pinnedCore = core;
        }
    });
    driver.join();
    return result;
}

// Core 1 as the engine would choose it, or the first processor this process
// may use where core 1 is not allowed (a restricted container).
int allowedAudioCore()
{
    cpu_set_t set;
    CPU_ZERO (&set);
    if (sched_getaffinity (0, sizeof (set), &set) != 0 || CPU_ISSET (1, &set))
        return 1;
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET (core, &set))
            return core;
    return 1;
}

juce::String expectedMaskText (int core)
{
    return "0x" + juce::String::toHexString ((juce::int64) ThreadControl::maskOfCore (core));
}

class FakeThreadControl final : public ThreadControl
{
public:
    AffinityResult pinThreadToCore (pthread_t, int core) noexcept override
    {
        lastPinnedCore = core;
        return { true, 0xf0, 0 };
    }

    platform::OsResult setTimeCriticalPriority (pthread_t) noexcept override { return platform::OsResult::failure (EPERM); }
    int getPriority (pthread_t) noexcept override { return 0; }

    ProAudioRegistration registerProAudioTask() noexcept override
    {
        ++registrations;
        return { &registrations, 0 };
    }

    bool setProAudioPriority (void*, ProAudioPriority priority) noexcept override
    {
        lastPriority = priority;
        return true;
    }

    bool revertProAudioTask (void* handle) noexcept override
    {
        if (handle == &registrations)
            ++reverts;
        return true;
    }

    std::atomic<int> lastPinnedCore { -1 };
    std::atomic<ProAudioPriority> lastPriority { ProAudioPriority::normal };
    std::atomic<int> registrations { 0 };
    std::atomic<int> reverts { 0 };
};
} // namespace

TEST (AudioThreadAffinitySetter, ConfiguresTheCallbackThreadOncePerDeviceStartAndCountsReconnects)
{
    juce::ScopedJuceInitialiser_GUI gui;
    DiagLog log;

    AudioThreadAffinitySetter setter;
    EXPECT_EQ (setter.getAudioCore(), 1);
    const int core = allowedAudioCore();
    setter.setAudioCore (core);

    setter.audioDeviceAboutToStart (nullptr);
    ASSERT_EQ (log.linesStartingWith ("[Diag] device start").size(), 1);
    EXPECT_EQ (log.linesStartingWith ("[Diag] device start")[0], "[Diag] device start (FIRST) name='(null)' sr=0 buf=0");

    const auto first = runBlocksOnNewThread (setter, 3);
    EXPECT_TRUE (first.outputsSilent);
    EXPECT_TRUE (first.pinnedToOneCore);
    EXPECT_EQ (first.pinnedCore, core);

    // Three blocks, one record: the set-up runs on the first block only.
    auto diag = log.waitForLines ("[Diag] FIRST connection", 1);
    ASSERT_EQ (diag.size(), 1);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    EXPECT_EQ (log.linesStartingWith ("[Diag] FIRST connection").size(), 1);
    EXPECT_TRUE (diag[0].startsWith ("[Diag] FIRST connection threadId=" + juce::String (first.threadId) + " priorityBefore="))
        << diag[0];
    EXPECT_TRUE (diag[0].contains (" pinnedToCore=" + juce::String (core) + " affinitySetOk=1 prevAffinity=0x")) << diag[0];
    // The "Pro Audio" stand-in is granted exactly when the thread runs real-time.
    const bool realtime = diag[0].contains (" priorityAfter=15 setPriOk=1 ");
    EXPECT_TRUE (diag[0].contains (" requestedAffinity=" + expectedMaskText (core) + " realtime="
                                   + (realtime ? "SCHED_FIFO rtPriorityOk=1" : "refused rtError=")))
        << diag[0];
    EXPECT_TRUE (diag[0].contains (" processNice=")) << diag[0];
    EXPECT_FALSE (log.diagOffMessageThread);

    // The device stops and starts again, perhaps on another thread.
    setter.audioDeviceStopped();
    setter.audioDeviceAboutToStart (nullptr);
    EXPECT_EQ (setter.getDeviceStartCount(), 2);
    ASSERT_EQ (log.linesStartingWith ("[Diag] device start").size(), 2);
    EXPECT_EQ (log.linesStartingWith ("[Diag] device start")[1], "[Diag] device start (RECONNECT #1) name='(null)' sr=0 buf=0");

    const auto second = runBlocksOnNewThread (setter, 2);
    EXPECT_EQ (second.pinnedCore, core);
    diag = log.waitForLines ("[Diag] RECONNECT #1 ", 1);
    ASSERT_EQ (diag.size(), 1);
    EXPECT_TRUE (diag[0].startsWith ("[Diag] RECONNECT #1 threadId=" + juce::String (second.threadId) + " ")) << diag[0];
}

TEST (AudioThreadAffinitySetter, ReportsRefusalsAndLeavesItsRegistrationWhenStopped)
{
    juce::ScopedJuceInitialiser_GUI gui;
    DiagLog log;
    FakeThreadControl fake;
    ThreadControl::ScopedReplacement replacement (fake);

    {
        AudioThreadAffinitySetter setter;
        setter.setAudioCore (70);
        setter.audioDeviceAboutToStart (nullptr);
        runBlocksOnNewThread (setter, 1);

        // A processor above 63 is pinned as itself, and named in the line.
        EXPECT_EQ (fake.lastPinnedCore.load(), 70);
        EXPECT_EQ (fake.lastPriority.load(), ThreadControl::ProAudioPriority::critical);

        const auto diag = log.waitForLines ("[Diag] FIRST connection", 1);
        ASSERT_EQ (diag.size(), 1);
        EXPECT_TRUE (diag[0].contains (" priorityBefore=0 priorityAfter=0 setPriOk=0 pinnedToCore=70 affinitySetOk=1 "
                                       "prevAffinity=0xf0 requestedAffinity=cpu70 realtime=SCHED_FIFO rtPriorityOk=1 processNice="))
            << diag[0];

        setter.audioDeviceStopped();
        EXPECT_EQ (fake.reverts.load(), 1);

        // The next start registers again; destruction leaves that one.
        setter.audioDeviceAboutToStart (nullptr);
        runBlocksOnNewThread (setter, 1);
        EXPECT_EQ (fake.registrations.load(), 2);
    }
    EXPECT_EQ (fake.reverts.load(), 2);
}

TEST (AudioThreadAffinitySetter, FormatsTheDiagnosticLineFieldByField)
{
    AudioThreadAffinitySetter::AudioThreadDiagRecord record;
    record.deviceStartCount = 1;
    record.threadId = 777;
    record.priorityBefore = 0;
    record.priorityAfter = 15;
    record.setPriorityOk = true;
    record.affinitySetOk = true;
    record.requestedAffinity = 0x2;
    record.previousAffinity = 0xff;
    record.mmcssError = 95;
    record.processPriorityClass = 0x80;
    record.audioCore = 1;

    EXPECT_EQ (AudioThreadAffinitySetter::formatDiag (record),
               "[Diag] FIRST connection threadId=777 priorityBefore=0 priorityAfter=15 setPriOk=1 pinnedToCore=1 "
               "affinitySetOk=1 prevAffinity=0xff requestedAffinity=0x2 realtime=refused rtError=95 processNice=-10");

    record.deviceStartCount = 3;
    record.affinitySetOk = false;
    record.previousAffinity = 0;
    record.mmcssRegistered = true;
    record.mmcssPriorityOk = false;
    EXPECT_EQ (AudioThreadAffinitySetter::formatDiag (record),
               "[Diag] RECONNECT #2 threadId=777 priorityBefore=0 priorityAfter=15 setPriOk=1 pinnedToCore=1 "
               "affinitySetOk=0 prevAffinity=0x0 requestedAffinity=0x2 realtime=SCHED_FIFO rtPriorityOk=0 processNice=-10");
}

// The system's own thread control, less real-time scheduling. Every test
// process on this machine pins its callback thread to the same core; with
// SCHED_FIFO at the time-critical priority, one busy callback of another
// process there keeps ours from running at all (equal real-time priorities
// never preempt each other), and jackd reports it "not finished" for good.
// A thread with normal scheduling always gets its share of that core.
class ThreadControlWithoutRealtime final : public ThreadControl
{
public:
    platform::OsResult setTimeCriticalPriority (pthread_t) noexcept override { return platform::OsResult::failure (EPERM); }

    platform::RealtimeKit::Grant requestTimeCriticalFromService (uint32_t) noexcept override
    {
        platform::RealtimeKit::Grant refused;
        refused.error = EPERM;
        return refused;
    }
};

// What the device says of itself when no callback came: a server that shut
// the client out leaves it closed.
static std::string deviceState (juce::AudioDeviceManager& devices)
{
    auto* device = devices.getCurrentAudioDevice();
    if (device == nullptr)
        return "no device is open";
    return ("the device is " + juce::String (device->isOpen() ? "open" : "closed") + ", "
            + (device->isPlaying() ? "playing" : "not playing") + ", " + juce::String (device->getXRunCount()) + " xruns")
        .toStdString();
}

TEST (AudioThreadAffinitySetter, SetsUpTheJackCallbackThreadOnEveryDeviceStart)
{
    juce::ScopedJuceInitialiser_GUI gui;
    DiagLog log;
    ThreadControlWithoutRealtime control;
    ThreadControl::ScopedReplacement replacement (control);
    test::JackServer server (48000, 128);

    juce::AudioDeviceManager devices;
    devices.setCurrentAudioDeviceType ("JACK", true);
    ASSERT_EQ (devices.initialise (2, 2, nullptr, false), juce::String());
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    // Until then the device may still restart its callbacks on its own.
    ASSERT_TRUE (test::JuceJackDevice::waitUntilItPassesItsChannels (devices, 2, 2));

    AudioThreadAffinitySetter setter;
    const int core = allowedAudioCore();
    setter.setAudioCore (core);

    // The set-up line of the device's latest start. A device that finds its
    // port connections late restarts its callbacks once more, on a loaded
    // machine even after it has passed its channels; that start is a
    // reconnect and is set up in turn, so the line to wait for is the one of
    // whichever start is the latest.
    const auto setUpOfLatestStart = [&] {
        juce::String found;
        for (int waitedMs = 0; waitedMs < 60000 && found.isEmpty(); waitedMs += 20)
        {
            const int count = setter.getDeviceStartCount();
            found = log.linesStartingWith (count > 1 ? "[Diag] RECONNECT #" + juce::String (count - 1) + " "
                                                     : juce::String ("[Diag] FIRST connection "))[0];
            if (found.isEmpty())
                juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        }
        return found;
    };

    // Registered while the device runs: the start is announced at once.
    devices.addAudioCallback (&setter);
    auto starts = log.linesStartingWith ("[Diag] device start");
    ASSERT_EQ (starts.size(), 1);
    EXPECT_TRUE (starts[0].startsWith ("[Diag] device start (FIRST) name='")) << starts[0];
    EXPECT_TRUE (starts[0].endsWith ("' sr=48000 buf=128")) << starts[0];

    auto diag = setUpOfLatestStart();
    ASSERT_TRUE (diag.isNotEmpty()) << deviceState (devices) << "\n" << log.linesStartingWith ("[").joinIntoString ("\n");
    EXPECT_TRUE (diag.contains (" pinnedToCore=" + juce::String (core) + " affinitySetOk=1 ")) << diag;
    EXPECT_TRUE (diag.contains (" requestedAffinity=" + expectedMaskText (core) + " ")) << diag;

    // A restart of the device is a reconnect: announced, set up again.
    const int startsBefore = setter.getDeviceStartCount();
    devices.closeAudioDevice();
    devices.restartLastAudioDevice();
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);

    starts = log.linesStartingWith ("[Diag] device start");
    ASSERT_EQ (starts.size(), startsBefore + 1);
    EXPECT_TRUE (starts[startsBefore].startsWith ("[Diag] device start (RECONNECT #" + juce::String (startsBefore) + ") name='"))
        << starts[startsBefore];

    ASSERT_TRUE (test::JuceJackDevice::waitUntilItPassesItsChannels (devices, 2, 2));
    diag = setUpOfLatestStart();
    ASSERT_TRUE (diag.isNotEmpty()) << deviceState (devices) << "\n" << log.linesStartingWith ("[").joinIntoString ("\n");
    EXPECT_TRUE (diag.startsWith ("[Diag] RECONNECT #")) << diag;
    EXPECT_TRUE (diag.contains (" pinnedToCore=" + juce::String (core) + " ")) << diag;

    devices.removeAudioCallback (&setter);
    devices.closeAudioDevice();
}
} // namespace zq
