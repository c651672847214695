// The MIDI choices of a device manager over fake ports: the framework's
// rules for ports it could or could not open, the change message that tells
// the pages, and the round trip through the saved device state that a
// restart of the program makes; and a change of output while an audio block
// is stuck.

#include "services/Alerts.h"
#include "services/MidiDeviceChoices.h"
#include "services/MidiDeviceList.h"
#include "harness/CapturedLog.h"
#include "harness/LockHeldByAStuckBlock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zq
{
namespace
{
using Info = juce::MidiDeviceInfo;

struct ChangeCounter : juce::ChangeListener
{
    explicit ChangeCounter (juce::ChangeBroadcaster& b) : broadcaster (b) { broadcaster.addChangeListener (this); }
    ~ChangeCounter() override { broadcaster.removeChangeListener (this); }
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }

    // Change messages are asynchronous: deliver the pending ones.
    int delivered()
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
        return count;
    }

    juce::ChangeBroadcaster& broadcaster;
    int count = 0;
};

class MidiDeviceChoicesTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    MidiDeviceList::Fake ports { { Info ("Keys", "in-keys"), Info ("Pads", "in-pads") },
                                 { Info ("Lights", "out-lights"), Info ("Synth", "out-synth") } };
};

TEST_F (MidiDeviceChoicesTest, ChoicesFollowWhatTheFrameworkCouldOpen)
{
    juce::AudioDeviceManager manager;
    ChangeCounter changes (manager);

    const struct
    {
        const char* what;
        std::function<void()> act;
        bool keysOn, padsOn;
        const char* output;
        bool announced;
    } steps[] = {
        { "enable a listed input", [&] { MidiDeviceChoices::setInputEnabled (manager, "in-keys", true); }, true, false, "", true },
        { "enable it again", [&] { MidiDeviceChoices::setInputEnabled (manager, "in-keys", true); }, true, false, "", false },
        { "enable a port that is not listed", [&] { MidiDeviceChoices::setInputEnabled (manager, "in-gone", true); }, true, false, "", false },
        { "enable the second", [&] { MidiDeviceChoices::setInputEnabled (manager, "in-pads", true); }, true, true, "", true },
        { "disable the first", [&] { MidiDeviceChoices::setInputEnabled (manager, "in-keys", false); }, false, true, "", true },
        { "choose an output", [&] { MidiDeviceChoices::setDefaultOutput (manager, "out-synth"); }, false, true, "out-synth", true },
        { "an output that is not listed leaves none", [&] { MidiDeviceChoices::setDefaultOutput (manager, "out-gone"); }, false, true, "", true },
        { "none stays none", [&] { MidiDeviceChoices::setDefaultOutput (manager, {}); }, false, true, "", false },
    };

    for (const auto& step : steps)
    {
        const int before = changes.delivered();
        step.act();
        EXPECT_EQ (MidiDeviceChoices::isInputEnabled (manager, "in-keys"), step.keysOn) << step.what;
        EXPECT_EQ (MidiDeviceChoices::isInputEnabled (manager, "in-pads"), step.padsOn) << step.what;
        EXPECT_EQ (MidiDeviceChoices::getDefaultOutput (manager), step.output) << step.what;
        EXPECT_EQ (changes.delivered() > before, step.announced) << step.what;
    }

    juce::AudioDeviceManager other;
    EXPECT_FALSE (MidiDeviceChoices::isInputEnabled (other, "in-pads")) << "each device manager has its own choices";
}

TEST_F (MidiDeviceChoicesTest, SavedStateBringsTheChoicesBackAtTheNextStart)
{
    std::unique_ptr<juce::XmlElement> saved;
    {
        juce::AudioDeviceManager manager;
        EXPECT_EQ (MidiDeviceChoices::withFakeChoices (manager, nullptr), nullptr) << "no choices, nothing to save";

        MidiDeviceChoices::setInputEnabled (manager, "in-pads", true);
        MidiDeviceChoices::setDefaultOutput (manager, "out-lights");
        saved = MidiDeviceChoices::withFakeChoices (manager, nullptr);
        MidiDeviceChoices::forgetFakeChoices (manager);
        EXPECT_FALSE (MidiDeviceChoices::isInputEnabled (manager, "in-pads"));
    }
    ASSERT_NE (saved, nullptr);

    // The framework's own form, so a real port's entry reads the same.
    ASSERT_NE (saved->getChildByName ("MIDIINPUT"), nullptr);
    EXPECT_EQ (saved->getChildByName ("MIDIINPUT")->getStringAttribute ("name"), "Pads");
    EXPECT_EQ (saved->getChildByName ("MIDIINPUT")->getStringAttribute ("identifier"), "in-pads");
    EXPECT_EQ (saved->getStringAttribute ("defaultMidiOutput"), "Lights");
    EXPECT_EQ (saved->getStringAttribute ("defaultMidiOutputDevice"), "out-lights");

    {
        juce::AudioDeviceManager next;
        MidiDeviceChoices::restoreFakeChoices (next, *saved);
        EXPECT_TRUE (MidiDeviceChoices::isInputEnabled (next, "in-pads"));
        EXPECT_FALSE (MidiDeviceChoices::isInputEnabled (next, "in-keys"));
        EXPECT_EQ (MidiDeviceChoices::getDefaultOutput (next), "out-lights");
        MidiDeviceChoices::forgetFakeChoices (next);
    }

    // Plugged in again under new identifiers: found by name. A port that is
    // gone is not chosen.
    ports.inputs = { Info ("Pads", "in-pads-2") };
    ports.outputs = { Info ("Synth", "out-synth") };
    juce::AudioDeviceManager later;
    MidiDeviceChoices::restoreFakeChoices (later, *saved);
    EXPECT_TRUE (MidiDeviceChoices::isInputEnabled (later, "in-pads-2"));
    EXPECT_EQ (MidiDeviceChoices::getDefaultOutput (later), "");
    MidiDeviceChoices::forgetFakeChoices (later);
}

// The framework changes the output with the audio callbacks stopped, under
// the callback lock that a block stuck inside a plug-in holds for good: the
// change is refused within a second, saying so, and the output stays.
TEST (MidiOutputWhileAudioIsStuck, IsRefusedInsteadOfWaitingForTheBlock)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    juce::AudioDeviceManager manager;
    test::CapturedLog log;
    Alerts::Recorder alerts;
    ChangeCounter changes (manager);

    double seconds = 0.0;
    {
        const test::LockHeldByAStuckBlock stuck (manager.getAudioCallbackLock());
        const auto start = std::chrono::steady_clock::now();
        MidiDeviceChoices::setDefaultOutput (manager, "out-synth");
        seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
    EXPECT_LT (seconds, 1.5);
    EXPECT_EQ (MidiDeviceChoices::getDefaultOutput (manager), "");
    EXPECT_TRUE (log.contains ("[AUDIO] Changing the MIDI output not made: an audio block has been inside a plug-in's "
                               "process call for over 500 ms"))
        << log.text();
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0].title, "Audio stuck in a plugin");
    EXPECT_GE (changes.delivered(), 1) << "the page reads the output in use again";
}
} // namespace
} // namespace zq
