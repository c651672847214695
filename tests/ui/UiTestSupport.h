#pragma once

// Shared set-up for the window tests: a GUI message loop in a test binary,
// the audio engine on a private JACK server with the user settings in the
// test's own home, a clock the test moves by hand, and small helpers to read
// what the window shows.

#include "../engine/AudioEngineTestSupport.h"

#include "app/Alerts.h"
#include "app/MainComponent.h"
#include "app/WindowActivity.h"
#include "harness/CapturedLog.h"
#include "harness/JackServer.h"
#include "platform/MillisecondClock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace zq::test
{
// The framework installs its X error handler only for an application; a
// test binary is none, and the first X error would end it. A factory that
// is set (though never called) makes it one for that purpose.
inline juce::JUCEApplicationBase* noApplicationInstance()
{
    return nullptr;
}

struct TreatAsApplication
{
    TreatAsApplication()
    {
        if (juce::JUCEApplicationBase::createInstance == nullptr)
            juce::JUCEApplicationBase::createInstance = &noApplicationInstance;
    }
};

// A millisecond counter that moves only when the test moves it.
class ManualClock : public platform::MillisecondClock
{
public:
    juce::uint32 now() const noexcept override { return value.load(); }
    void set (juce::uint32 ms) { value = ms; }
    void advance (juce::uint32 ms) { value += ms; }

private:
    std::atomic<juce::uint32> value { 1000000 };
};

// The engine on a private jackd, with the window's fonts available, alerts
// recorded and the log captured.
class EngineWithWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (std::getenv ("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs a display";
        // Debian has no "Arial"; until the program's own look and feel sets
        // the sans-serif face, name one that exists so text is drawn.
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
        lastWindowActivityMs = 0;
        engine = std::make_unique<AudioEngine> (&settings.store);
        settleMessages();
    }

    void TearDown() override
    {
        engine.reset();
        settleMessages (20);
    }

    // Adds rack channels of the given widths.
    void addChannels (std::initializer_list<int> widths)
    {
        for (int width : widths)
            engine->rackEngine.addChannel (width);
    }

    RackChannel& channel (int index) { return *engine->rackEngine.channels[(size_t) index]; }

    TreatAsApplication application;
    juce::ScopedJuceInitialiser_GUI gui;
    JackServer server;
    EngineSettings settings;
    CapturedLog log;
    Alerts::Recorder alerts;
    std::unique_ptr<AudioEngine> engine;
};
} // namespace zq::test
