#pragma once

// Shared set-up for the window tests that need the engine: the audio engine
// on a private JACK server with the user settings in the test's own home,
// alerts recorded and the log captured.

#include "../engine/AudioEngineTestSupport.h"
#include "../engine/UnpinnedThreads.h"

#include "services/Alerts.h"
#include "services/Clock.h"
#include "app/MainComponent.h"
#include "app/MainWindow.h"
#include "services/WindowOwnership.h"
#include "services/WindowActivity.h"
#include "harness/CapturedLog.h"
#include "harness/JackServer.h"
#include "harness/JuceJackDevice.h"
#include "uiharness/UiTest.h"
#include "uiharness/XInput.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <vector>


namespace zq::test
{
// The component of type T inside root that a label with exactly this text
// is attached to, or null.
template <typename T>
T* attachedToLabel (juce::Component& root, const juce::String& labelText)
{
    for (auto* child : root.getChildren())
    {
        if (auto* label = dynamic_cast<juce::Label*> (child); label != nullptr && label->getText() == labelText)
            if (auto* attached = dynamic_cast<T*> (label->getAttachedComponent()))
                return attached;
        if (auto* found = attachedToLabel<T> (*child, labelText))
            return found;
    }
    return nullptr;
}

// The main window, placed for good by the window manager before any click
// aims at it, and given the focus as a user's click gives it.
inline void openFocusedMainWindow (std::unique_ptr<MainWindow>& window, juce::ApplicationProperties& settings,
                                   AudioEngine& engine)
{
    window = std::make_unique<MainWindow> ("Zantoq Engineer Corvane", &settings, engine);
    ASSERT_TRUE (runMessagesUntil ([&] {
        return window->isShowing() && ! WindowOwnership::frameOf (*window).isEmpty() && ! window->isBeingPlaced();
    }, 30.0));
    ASSERT_TRUE (XInput::run ({ "windowactivate", "--sync", juce::String (xWindowId (*window)) }));
    ASSERT_TRUE (runMessagesUntil ([&] { return window->getMainComponent().hasKeyboardFocus (true); }, 10.0));
}

// Every component of type T inside root, depth first.
template <typename T>
std::vector<T*> findAll (juce::Component& root)
{
    std::vector<T*> found;
    for (auto* child : root.getChildren())
    {
        if (auto* match = dynamic_cast<T*> (child))
            found.push_back (match);
        const auto inside = findAll<T> (*child);
        found.insert (found.end(), inside.begin(), inside.end());
    }
    return found;
}

// The engine on a private jackd, with the window's fonts available, alerts
// recorded and the log captured.
class EngineWithWindowTest : public UiTest
{
protected:
    void SetUp() override
    {
        // Debian has no "Arial"; until the program's own look and feel sets
        // the sans-serif face, name one that exists so text is drawn.
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
        lastWindowActivityMs = 0;
        // A loaded machine may rightly warn of dropouts at any moment; the
        // tests look at the alerts their own actions raise.
        if (! dropoutsAreScripted)
            alerts.setAside ("Audio dropouts detected");
        engine = std::make_unique<AudioEngine> (&settings.store);
        // The tests act on a rack that hears its device's channels.
        ASSERT_TRUE (waitUntilItRunsItsDeviceChannels (*engine)) << log.text();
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

    bool waitForLoads()
    {
        return runMessagesUntil ([this] { return engine->rackEngine.pendingLoadCount.load() == 0; }, 60.0);
    }

    juce::AudioProcessor* processorIn (int channelIndex, int slotIndex)
    {
        auto node = channel (channelIndex).getSlotNode (slotIndex);
        return node != nullptr ? node->getProcessor() : nullptr;
    }

    // The normalised value of the Gain plug-in's first parameter.
    float gainIn (int channelIndex, int slotIndex)
    {
        auto* processor = processorIn (channelIndex, slotIndex);
        return processor != nullptr ? processor->getParameters()[0]->getValue() : -1.0f;
    }

    // Set by a test that feeds the dropout counter itself, before SetUp.
    bool dropoutsAreScripted = false;

    JackServer server;
    EngineSettings settings;
    CapturedLog log;
    Alerts::Recorder alerts;
    // The engine's threads as an unprivileged user's, neither pinned nor
    // real-time: other test processes hold real-time threads busy for
    // seconds on the very cores the engine would pin its audio thread to (a
    // plug-in stuck in its process call on purpose, a benchmark), and a
    // device thread pinned beside them calls back no block for as long.
    UnpinnedThreads threads;
    const platform::ThreadControl::ScopedReplacement threadsInUse { threads };
    std::unique_ptr<AudioEngine> engine;
};
} // namespace zq::test
