/*
 * Tests MidiLearnManager: learning a mapping from the first note-on or controller message while a
 * learn is pending, dispatching stored mappings to onAction, and reading and writing the mapping
 * list as XML under one settings key. The fixture gives each test its own fresh settings file and
 * opens a PropertiesFile on it. Tests then build a manager on that file and hand it messages from
 * a separate std::thread, as a MIDI input would. They pump the JUCE message loop until posted work
 * (actions, change broadcasts, saves) has run. ActionRecorder and ChangeCounter observe the
 * callbacks, and CapturedLog collects the log lines that the damaged-entry tests inspect.
 */
#include "engine/MidiLearnManager.h"
#include "services/EntryProblemLog.h"
#include "harness/CapturedLog.h"

#include "harness/TestHome.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace zq
{
namespace
{
// Key the manager reads its list from and saves it under; tests compare the value stored here
// character for character.
const char* const settingsKey = "midiLearnMappings";

// A mapping that every test list ends with: its action tells that all the
// messages posted before it have been delivered (posted calls run in order).
const char* const sentinelXml = R"(<Mapping action="sentinel" type="cc" channel="16" number="119" threshold="0"/>)";
// Action of the sentinel mapping; waiting for recorder.lastIs (sentinel) is how tests know the
// loop has delivered everything posted earlier.
const juce::String sentinel ("sentinel");

// Matches sentinelXml: controller 119 on channel 16, value 0, which reaches that mapping's
// threshold 0 and so fires every time.
juce::MidiMessage sentinelMessage()
{
    return juce::MidiMessage::controllerEvent (16, 119, 0);
}

// Gives exactly the string the manager is expected to save for these children; note that an empty
// list is saved as "<MidiLearnMappings/>", not as storedList ("").
juce::String storedList (const juce::String& children)
{
    return "<MidiLearnMappings>" + children + "</MidiLearnMappings>";
}

// Counts each "<Mapping " by searching again from one past the last hit, so a stored list of six
// mappings yields 6.
int countStoredMappings (const juce::String& stored)
{
    int count = 0;
    for (int at = stored.indexOf ("<Mapping "); at >= 0; at = stored.indexOf (at + 1, "<Mapping "))
        ++count;
    return count;
}

// Hands messages to the manager on a thread of its own, as a MIDI input does.
void sendFromMidiThread (MidiLearnManager& manager, const std::vector<juce::MidiMessage>& messages)
{
    // The lambda holds the manager and messages by reference, which is sound only because join
    // waits here. After it, every synchronous effect of the calls, such as a capture ending a
    // learn, is visible; posted work still waits for the message loop.
    std::thread midiThread ([&]
    {
        for (const auto& message : messages)
            manager.handleIncomingMidiMessage (nullptr, message);
    });
    midiThread.join();
}

// Pumps the message loop in 5 ms slices until done() holds or timeoutMs (20 s by default) has
// passed, then returns done() once more so a condition met during the last slice still counts as
// success.
template <typename Predicate>
bool runMessageLoopUntil (Predicate done, int timeoutMs = 20000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    return done();
}

// Records each onAction call and whether it came on the message thread.
class ActionRecorder
{
public:
    // The returned callback captures this, so the recorder must outlive every call to it,
    // including calls still queued on the message loop.
    MidiLearnManager::ActionCallback::Function callback()
    {
        return [this] (juce::String action)
        {
            // Checked before the lock, so the recorded thread is the one the manager delivered the
            // action on.
            const bool onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
            const std::lock_guard<std::mutex> guard (mutex);
            actions.push_back (action);
            if (! onMessageThread)
                ++callsOffMessageThread;
        };
    }

    // Drains the record, so a later wait or comparison sees only actions that arrived after this
    // call.
    std::vector<juce::String> taken()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        auto result = actions;
        actions.clear();
        return result;
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return actions.size();
    }

    // With the sentinel this proves delivery: actions arrive in the order they were posted, so the
    // sentinel being last means every earlier action is already here.
    bool lastIs (const juce::String& action)
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return ! actions.empty() && actions.back() == action;
    }

    int offMessageThread()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return callsOffMessageThread;
    }

private:
    // Guards both members below, which the callback writes and the test reads.
    std::mutex mutex;
    std::vector<juce::String> actions;
    int callsOffMessageThread = 0;
};

// Counts change broadcasts; JUCE delivers these asynchronously on the message thread, so the count
// only moves while the test pumps the loop.
class ChangeCounter : public juce::ChangeListener
{
public:
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};


// Compares all five fields of a mapping and tags each failure with its action. The tests use type
// 0 for "cc" and type 1 for "note".
void expectMapping (const MidiLearnManager::Mapping& m, const char* action, int type, int channel, int number, int threshold)
{
    EXPECT_EQ (m.action, juce::String (action));
    EXPECT_EQ (m.type, type) << m.action;
    EXPECT_EQ (m.channel, channel) << m.action;
    EXPECT_EQ (m.number, number) << m.action;
    EXPECT_EQ (m.threshold, threshold) << m.action;
}

class MidiLearnManagerTest : public ::testing::Test
{
protected:
    // Names the file after suite and test, e.g.
    // "MidiLearnManagerTest-CancelEndsTheLearnAndLeavesTheListAlone.settings", and deletes it
    // first so nothing from an earlier run is read.
    MidiLearnManagerTest()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        settingsFile = juce::File (test::TestHome::path())
                           .getChildFile (juce::String (info->test_suite_name()) + "-" + info->name() + ".settings");
        settingsFile.deleteFile();
        settings = openSettings();
    }

    // Runs before any member is destroyed, so juceInitialiser still keeps the message manager
    // alive for this last dispatch.
    ~MidiLearnManagerTest() override
    {
        // Let posted calls that outlived their manager run (and find it gone).
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }

    // Each call opens a separate PropertiesFile on the same file; a second one shows what actually
    // reached the disk rather than what is held in memory.
    std::unique_ptr<juce::PropertiesFile> openSettings() const
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "MidiLearnTest";
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        return std::make_unique<juce::PropertiesFile> (settingsFile, options);
    }

    // Must be called before the manager is constructed, since the constructor is where the list is
    // read.
    void storeList (const juce::String& children)
    {
        settings->setValue (settingsKey, storedList (children));
    }

    // Sends the message, then the sentinel, and returns every action the
    // message fired (the sentinel left out).
    std::vector<juce::String> actionsFiredBy (MidiLearnManager& manager, ActionRecorder& recorder, const juce::MidiMessage& message)
    {
        sendFromMidiThread (manager, { message, sentinelMessage() });
        EXPECT_TRUE (runMessageLoopUntil ([&] { return recorder.lastIs (sentinel); }));
        auto actions = recorder.taken();
        // Drops the sentinel, which is the last action when the wait above succeeded.
        if (! actions.empty())
            actions.pop_back();
        return actions;
    }

    // Declared first so JUCE is initialised before, and shut down after, the settings file and
    // everything else the test builds.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    // Collects the log lines written during the test; take() returns and clears them.
    test::CapturedLog logger;
    juce::File settingsFile;
    std::unique_ptr<juce::PropertiesFile> settings;
};

//==============================================================================
TEST_F (MidiLearnManagerTest, LearnsTheFirstNoteOnOrControllerAndSavesOnTheMessageThread)
{
    // For each case, the ignored messages must leave the learn pending, the captured one must end
    // it and create a mapping, and the firing one must trigger that mapping. The stored threshold
    // is 64 in both cases, whatever velocity or value was captured.
    const struct
    {
        const char* name;
        const char* action;
        std::vector<juce::MidiMessage> ignored;
        juce::MidiMessage captured;
        juce::MidiMessage firing;
        const char* storedXml;
    } cases[] = {
        { "note-on after note-off, zero velocity and aftertouch", "channelMute:3",
          { juce::MidiMessage::noteOff (3, 60), juce::MidiMessage::noteOn (3, 60, (juce::uint8) 0),
            juce::MidiMessage::aftertouchChange (3, 60, 90), juce::MidiMessage::midiClock(),
            juce::MidiMessage::pitchWheel (3, 9000), juce::MidiMessage::programChange (3, 4) },
          juce::MidiMessage::noteOn (3, 60, (juce::uint8) 1),
          juce::MidiMessage::noteOn (3, 60, (juce::uint8) 1),
          R"(<Mapping action="channelMute:3" type="note" channel="3" number="60" threshold="64"/>)" },
        { "controller with value 0 after channel pressure", "bypassAll",
          { juce::MidiMessage::channelPressureChange (16, 100) },
          juce::MidiMessage::controllerEvent (16, 7, 0),
          juce::MidiMessage::controllerEvent (16, 7, 64),
          R"(<Mapping action="bypassAll" type="cc" channel="16" number="7" threshold="64"/>)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Reset before deleting, so the old PropertiesFile has written out anything pending and
        // cannot bring stale content back after the file is gone.
        settings.reset();
        settingsFile.deleteFile();
        settings = openSettings();

        MidiLearnManager manager (settings.get());
        ActionRecorder recorder;
        manager.onAction = recorder.callback();
        ChangeCounter changes;
        manager.addChangeListener (&changes);

        // Index -1 is outside the list, so the capture appends a new mapping instead of replacing
        // one.
        manager.startLearning (c.action, -1);
        EXPECT_TRUE (manager.isLearning());

        sendFromMidiThread (manager, c.ignored);
        EXPECT_TRUE (manager.isLearning());
        EXPECT_EQ (manager.getNumMappings(), 0);

        // The capture ends the learn and fires nothing itself; the next
        // message then fires the new mapping.
        sendFromMidiThread (manager, { c.captured, c.firing });
        EXPECT_FALSE (manager.isLearning());
        ASSERT_EQ (manager.getNumMappings(), 1);
        // Right after the MIDI thread returns, the mapping exists but nothing is stored yet; the
        // save is posted to the message thread.
        EXPECT_FALSE (settings->containsKey (settingsKey)) << "saved on the MIDI thread";

        // Two changes come from the start and the end of the learn; the one action comes from the
        // firing message.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return changes.count >= 2 && recorder.count() >= 1; }));
        EXPECT_EQ (recorder.taken(), std::vector<juce::String> { c.action });
        EXPECT_EQ (recorder.offMessageThread(), 0);
        // In case 2, the capture on CC 7 with value 0 is stored with threshold 64, and the later
        // value 64 reaches it.
        EXPECT_EQ (settings->getValue (settingsKey), storedList (c.storedXml));

        // What reached the disk reads back the same.
        const auto reopened = openSettings();
        // Parses the file anew, so the comparison covers the write and the read together.
        MidiLearnManager reader (reopened.get());
        ASSERT_EQ (reader.getNumMappings(), 1);
        const auto stored = reader.getMapping (0);
        const auto learned = manager.getMapping (0);
        // The learned mapping itself serves as the expected value, so every field must survive the
        // round trip.
        expectMapping (stored, learned.action.toRawUTF8(), learned.type, learned.channel, learned.number, learned.threshold);

        manager.removeChangeListener (&changes);
    }
}

// With an index inside the list, the capture replaces only type, channel and number: mapping 2
// keeps action "snapshotNext" and threshold 100, and the action passed to startLearning is not
// used.
TEST_F (MidiLearnManagerTest, RelearnReplacesOnlyTheSourceAndAnIndexOutsideTheListAppends)
{
    storeList (R"(<Mapping action="muteAll" type="cc" channel="1" number="7" threshold="64"/>)"
               R"(<Mapping action="tapTempo" type="note" channel="0" number="60" threshold="64"/>)"
               R"(<Mapping action="snapshotNext" type="note" channel="2" number="61" threshold="100"/>)");
    MidiLearnManager manager (settings.get());

    manager.startLearning ("channelBypass:0", 2);
    sendFromMidiThread (manager, { juce::MidiMessage::controllerEvent (4, 21, 5) });
    ASSERT_EQ (manager.getNumMappings(), 3);
    expectMapping (manager.getMapping (2), "snapshotNext", 0, 4, 21, 100);
    expectMapping (manager.getMapping (0), "muteAll", 0, 1, 7, 64);
    expectMapping (manager.getMapping (1), "tapTempo", 1, 0, 60, 64);

    // Index 3 (equal to the size), 7 and -1 all append, growing the list to 4, 5 and 6; the
    // note-on with velocity 0.5 is stored with threshold 64.
    for (int outside : { 3, 7, -1 })
    {
        manager.startLearning ("muteEnable", outside);
        sendFromMidiThread (manager, { juce::MidiMessage::noteOn (9, 36, 0.5f) });
        ASSERT_EQ (manager.getNumMappings(), outside == 3 ? 4 : outside == 7 ? 5 : 6);
        expectMapping (manager.getMapping (manager.getNumMappings() - 1), "muteEnable", 1, 9, 36, 64);
    }

    // Saves are posted, so the test waits until the disk value shows both the replaced number 21
    // and all six entries.
    ASSERT_TRUE (runMessageLoopUntil ([&]
    {
        const auto stored = settings->getValue (settingsKey);
        return stored.contains ("number=\"21\"") && countStoredMappings (stored) == 6;
    }));
    const auto reopened = openSettings();
    MidiLearnManager reader (reopened.get());
    EXPECT_EQ (reader.getNumMappings(), 6);
    expectMapping (reader.getMapping (2), "snapshotNext", 0, 4, 21, 100);
}

TEST_F (MidiLearnManagerTest, CancelEndsTheLearnAndLeavesTheListAlone)
{
    storeList (sentinelXml);
    MidiLearnManager manager (settings.get());
    ActionRecorder recorder;
    manager.onAction = recorder.callback();
    ChangeCounter changes;
    manager.addChangeListener (&changes);
    const auto storedBefore = settings->getValue (settingsKey);

    manager.startLearning ("muteAll", -1);
    // Starting a learn announces one change.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return changes.count == 1; }));

    manager.cancelLearning();
    EXPECT_FALSE (manager.isLearning());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return changes.count == 2; }));

    // Not learning any more: the note is neither captured nor fires.
    EXPECT_TRUE (actionsFiredBy (manager, recorder, juce::MidiMessage::noteOn (1, 60, 0.8f)).empty());
    EXPECT_EQ (manager.getNumMappings(), 1);

    // A cancel with no learn pending announces nothing.
    manager.cancelLearning();
    // Sending the sentinel itself flushes everything posted, so a second change, had there been
    // one, would already be counted.
    actionsFiredBy (manager, recorder, sentinelMessage());
    EXPECT_EQ (changes.count, 2);

    // A learn with no action to map gives up at the capture: no mapping
    // without an action is ever stored, and the learn still ends.
    manager.startLearning ({}, -1);
    sendFromMidiThread (manager, { juce::MidiMessage::noteOn (1, 60, 0.8f) });
    EXPECT_FALSE (manager.isLearning());
    EXPECT_EQ (manager.getNumMappings(), 1);
    // That learn still announced its start and its end, taking the count from 2 to 4.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return changes.count == 4; }));

    // Neither the cancel nor the learn without an action wrote the list.
    EXPECT_EQ (settings->getValue (settingsKey), storedBefore);
    manager.removeChangeListener (&changes);
}

TEST_F (MidiLearnManagerTest, DispatchFollowsChannelTypeAndControllerThreshold)
{
    // Channel 0 matches any channel. A controller fires when its value reaches the threshold,
    // while a note-on fires at any nonzero velocity, whatever its threshold. The sentinel ends the
    // list at index 5.
    storeList (R"(<Mapping action="muteAll" type="cc" channel="1" number="7" threshold="64"/>)"
               R"(<Mapping action="tapTempo" type="note" channel="0" number="60" threshold="64"/>)"
               R"(<Mapping action="channelMute:2" type="note" channel="5" number="61" threshold="64"/>)"
               R"(<Mapping action="bypassAll" type="cc" channel="0" number="7" threshold="100"/>)"
               R"(<Mapping action="snapshotPrev" type="cc" channel="0" number="64" threshold="0"/>)"
               + juce::String (sentinelXml));
    MidiLearnManager manager (settings.get());

    // Registered for every enabled input, as the audio engine does it; there
    // are no devices here, so messages are handed in directly.
    juce::AudioDeviceManager deviceManager;
    deviceManager.addMidiInputDeviceCallback ({}, &manager);

    ActionRecorder recorder;
    manager.onAction = recorder.callback();

    using Actions = std::vector<juce::String>;
    const struct
    {
        const char* name;
        juce::MidiMessage message;
        Actions fired;
    } cases[] = {
        { "CC 7 ch 1 at the threshold", juce::MidiMessage::controllerEvent (1, 7, 64), { "muteAll" } },
        { "CC 7 ch 1 above both thresholds fires both in list order", juce::MidiMessage::controllerEvent (1, 7, 127), { "muteAll", "bypassAll" } },
        { "CC 7 ch 1 below the threshold", juce::MidiMessage::controllerEvent (1, 7, 63), {} },
        { "CC 7 ch 2 only reaches the any-channel mapping", juce::MidiMessage::controllerEvent (2, 7, 100), { "bypassAll" } },
        { "CC 7 ch 2 below the any-channel threshold", juce::MidiMessage::controllerEvent (2, 7, 99), {} },
        { "threshold 0 fires for value 0", juce::MidiMessage::controllerEvent (11, 64, 0), { "snapshotPrev" } },
        { "other controller number", juce::MidiMessage::controllerEvent (1, 8, 127), {} },
        { "note on any channel, ch 1", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 1), { "tapTempo" } },
        { "note on any channel, ch 16", juce::MidiMessage::noteOn (16, 60, (juce::uint8) 127), { "tapTempo" } },
        { "note-off never fires", juce::MidiMessage::noteOff (1, 60, 0.5f), {} },
        { "note-on with velocity 0 never fires", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 0), {} },
        { "aftertouch on the note", juce::MidiMessage::aftertouchChange (1, 60, 100), {} },
        { "note on its fixed channel", juce::MidiMessage::noteOn (5, 61, 0.5f), { "channelMute:2" } },
        { "note on another channel", juce::MidiMessage::noteOn (6, 61, 0.5f), {} },
        { "controller 60 is not note 60", juce::MidiMessage::controllerEvent (1, 60, 127), {} },
        { "clock", juce::MidiMessage::midiClock(), {} },
        { "sysex", juce::MidiMessage::createSysExMessage ("\x07\x3c\x7f", 3), {} },
        { "pitch wheel", juce::MidiMessage::pitchWheel (1, 16383), {} },
    };

    // Each message goes through actionsFiredBy, so the sentinel marks off which actions belong to
    // which message.
    for (const auto& c : cases)
        EXPECT_EQ (actionsFiredBy (manager, recorder, c.message), c.fired) << c.name;

    // Level, not edge: the same message fires every time.
    sendFromMidiThread (manager, { juce::MidiMessage::controllerEvent (1, 7, 64), juce::MidiMessage::controllerEvent (1, 7, 64) });
    // The two messages sent just before and this one each fire, giving three muteAll in total.
    EXPECT_EQ (actionsFiredBy (manager, recorder, juce::MidiMessage::controllerEvent (1, 7, 64)),
               (Actions { "muteAll", "muteAll", "muteAll" }));

    // While a learn is pending no mapping fires: the message is captured.
    manager.startLearning ("muteEnable", -1);
    EXPECT_TRUE (actionsFiredBy (manager, recorder, juce::MidiMessage::controllerEvent (1, 7, 127)).empty());
    // The captured CC becomes the seventh mapping (index 6), stored with threshold 64 although the
    // captured value was 127.
    expectMapping (manager.getMapping (6), "muteEnable", 0, 1, 7, 64);

    EXPECT_EQ (recorder.offMessageThread(), 0);
    deviceManager.removeMidiInputDeviceCallback ({}, &manager);
}

TEST_F (MidiLearnManagerTest, EveryMatchedMessagePostsOneActionToTheMessageThread)
{
    // tapTempo matches a note 60 on any channel; channelBypass:4 needs CC 20 on channel 3 with a
    // value of at least 64.
    storeList (R"(<Mapping action="tapTempo" type="note" channel="0" number="60" threshold="64"/>)"
               R"(<Mapping action="channelBypass:4" type="cc" channel="3" number="20" threshold="64"/>)");
    MidiLearnManager manager (settings.get());
    ActionRecorder recorder;
    manager.onAction = recorder.callback();

    // Posted, not called: nothing runs until the message loop does.
    sendFromMidiThread (manager, { juce::MidiMessage::noteOn (2, 60, 0.5f) });
    EXPECT_EQ (recorder.count(), 0u);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.count() == 1; }));
    recorder.taken();

    // A MIDI thread sending while the message loop runs.
    const int messagesPerKind = 400;
    std::thread midiThread ([&]
    {
        // Per round, the note-on fires tapTempo, the CC with value 64 + i % 64 (64..127) fires,
        // and the CC with value i % 64 (0..63) stays below the threshold. The expected record
        // therefore alternates between the two actions.
        for (int i = 0; i < messagesPerKind; ++i)
        {
            manager.handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOn (1 + i % 16, 60, 0.5f));
            manager.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (3, 20, 64 + i % 64));
            manager.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (3, 20, i % 64));
        }
    });
    // The loop is pumped while the thread still sends, so posting and delivery overlap; the thread
    // is joined only afterwards.
    const bool allArrived = runMessageLoopUntil ([&] { return recorder.count() >= 2 * messagesPerKind; });
    midiThread.join();
    ASSERT_TRUE (allArrived);

    // One more dispatch, so any surplus action posted beyond the expected 800 arrives and fails
    // the size check.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    const auto actions = recorder.taken();
    ASSERT_EQ (actions.size(), size_t (2 * messagesPerKind));
    for (size_t i = 0; i < actions.size(); ++i)
        EXPECT_EQ (actions[i], juce::String (i % 2 == 0 ? "tapTempo" : "channelBypass:4")) << i;
    EXPECT_EQ (recorder.offMessageThread(), 0);
}

TEST_F (MidiLearnManagerTest, PostedActionsKeepTheirCallbackAndDieWithTheManager)
{
    storeList (R"(<Mapping action="muteAll" type="cc" channel="0" number="7" threshold="64"/>)" + juce::String (sentinelXml));
    auto manager = std::make_unique<MidiLearnManager> (settings.get());
    ActionRecorder first, second;

    manager->onAction = first.callback();
    // Both controllers match the any-channel mapping; they are posted while first is the callback
    // and reach first even though it is replaced before the loop runs.
    sendFromMidiThread (*manager, { juce::MidiMessage::controllerEvent (1, 7, 90), juce::MidiMessage::controllerEvent (2, 7, 91) });
    manager->onAction = second.callback();
    sendFromMidiThread (*manager, { sentinelMessage() });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return second.lastIs (sentinel); }));
    EXPECT_EQ (first.taken(), (std::vector<juce::String> { "muteAll", "muteAll" }));
    EXPECT_EQ (second.taken(), std::vector<juce::String> { sentinel });

    // Without a callback, a match posts nothing.
    manager->onAction = nullptr;
    EXPECT_FALSE ((bool) manager->onAction);
    sendFromMidiThread (*manager, { juce::MidiMessage::controllerEvent (1, 7, 127) });
    manager->onAction = second.callback();
    sendFromMidiThread (*manager, { sentinelMessage() });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return second.lastIs (sentinel); }));
    EXPECT_EQ (second.taken(), std::vector<juce::String> { sentinel });

    // Actions and a capture's save still queued when the manager goes are dropped.
    manager->startLearning ("tapTempo", -1);
    // The note-on is captured as a tapTempo mapping, which queues a save; the controller then
    // fires muteAll, which queues an action. Destroying the manager before dispatching must drop
    // both.
    sendFromMidiThread (*manager, { juce::MidiMessage::noteOn (1, 10, 0.5f), juce::MidiMessage::controllerEvent (1, 7, 127) });
    const auto storedBefore = settings->getValue (settingsKey);
    manager.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    EXPECT_EQ (second.count(), 0u);
    EXPECT_EQ (settings->getValue (settingsKey), storedBefore);
}

TEST_F (MidiLearnManagerTest, RemoveAndClearSaveAndAnnounceOnlyRealChanges)
{
    storeList (R"(<Mapping action="muteAll" type="cc" channel="1" number="7" threshold="64"/>)"
               R"(<Mapping action="tapTempo" type="note" channel="0" number="60" threshold="64"/>)"
               R"(<Mapping action="snapshotNext" type="note" channel="2" number="61" threshold="64"/>)");
    MidiLearnManager manager (settings.get());
    ChangeCounter changes;
    manager.addChangeListener (&changes);

    // A marker in place of the stored list shows whether anything was saved.
    settings->setValue (settingsKey, "marker");
    // Indices 3 and 5 are past the end and -1 is before it; each removal is ignored, so nothing is
    // saved or announced.
    for (int outside : { 3, 5, -1 })
        manager.removeMapping (outside);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (manager.getNumMappings(), 3);
    EXPECT_EQ (settings->getValue (settingsKey), juce::String ("marker"));
    EXPECT_EQ (changes.count, 0);

    manager.removeMapping (1);
    ASSERT_EQ (manager.getNumMappings(), 2);
    EXPECT_EQ (manager.getMapping (0).action, juce::String ("muteAll"));
    EXPECT_EQ (manager.getMapping (1).action, juce::String ("snapshotNext"));
    // An index outside the list returns a default mapping: empty action, type 0, channel 0, number
    // 0, threshold 64.
    expectMapping (manager.getMapping (2), "", 0, 0, 0, 64);
    expectMapping (manager.getMapping (-1), "", 0, 0, 0, 64);
    EXPECT_EQ (settings->getValue (settingsKey),
               storedList (R"(<Mapping action="muteAll" type="cc" channel="1" number="7" threshold="64"/>)"
                           R"(<Mapping action="snapshotNext" type="note" channel="2" number="61" threshold="64"/>)"));
    EXPECT_FALSE (settings->needsToBeSaved()) << "saved to disk at once";
    ASSERT_TRUE (runMessageLoopUntil ([&] { return changes.count == 1; }));

    // Clearing saves and announces, also when the list is already empty.
    const auto emptyList = juce::String ("<MidiLearnMappings/>");
    // The first clear empties the two remaining mappings; the second, on an empty list, still
    // rewrites the marker and announces a change.
    manager.clearMappings();
    EXPECT_EQ (settings->getValue (settingsKey), emptyList);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return changes.count == 2; }));
    settings->setValue (settingsKey, "marker");
    manager.clearMappings();
    EXPECT_EQ (settings->getValue (settingsKey), emptyList);
    EXPECT_EQ (manager.getNumMappings(), 0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return changes.count == 3; }));

    manager.removeChangeListener (&changes);
}

TEST_F (MidiLearnManagerTest, DamagedEntriesAreSkippedOneByOneAndLogged)
{
    // Each entry is either kept or logged with the given text. An unknown type such as "Note"
    // reads as type 0, a missing channel reads as 0, a missing threshold reads as 64, and a
    // negative threshold is kept as it is.
    const struct
    {
        const char* xml;
        bool kept;
        const char* logged;
    } entries[] = {
        { R"(<Mapping action="muteAll" type="cc" channel="1" number="7" threshold="64"/>)", true, "" },
        { R"(<Mapping action="" type="note" channel="1" number="60" threshold="64"/>)", false, "no action" },
        { R"(<Mapping type="note" number="60"/>)", false, "no action" },
        { R"(<Mapping action="tapTempo" type="note" channel="0" number="abc" threshold="64"/>)", false, "number \"abc\"" },
        { R"(<Mapping action="tapTempo" type="note" channel="3x" number="5"/>)", false, "channel \"3x\"" },
        { R"(<Mapping action="tapTempo" type="cc" number="5" threshold=""/>)", false, "threshold \"\"" },
        { R"(<Mapping action="tapTempo" type="cc" number="a&#10;[AUDIO] forged"/>)", false, "number \"a\\n[AUDIO] forged\"" },
        { R"(<Other action="muteAll" type="cc" number="1"/>)", false, "\"Other\" element" },
        { R"(stray text)", false, "stray text" },
        { R"(<Mapping action="snapshotNext" type="Note" channel="2" number="60"/>)", true, "" },
        { R"(<Mapping action="channelBypass:1" type="note" number="61"/>)", true, "" },
        { R"(<Mapping action="muteEnable" type="cc" channel="16" number="1" threshold="-5"/>)", true, "" },
    };

    juce::String children;
    for (const auto& e : entries)
        children += e.xml;
    storeList (children);
    const auto storedBefore = settings->getValue (settingsKey);

    {
        MidiLearnManager manager (settings.get());

        // Eight of the twelve entries are rejected and four are kept, in their stored order.
        ASSERT_EQ (manager.getNumMappings(), 4);
        expectMapping (manager.getMapping (0), "muteAll", 0, 1, 7, 64);
        expectMapping (manager.getMapping (1), "snapshotNext", 0, 2, 60, 64);
        expectMapping (manager.getMapping (2), "channelBypass:1", 1, 0, 61, 64);
        expectMapping (manager.getMapping (3), "muteEnable", 0, 16, 1, -5);

        // The first few each on a line of their own, the rest counted on one.
        const auto lines = logger.take();
        int position = 0;
        int rejected = 0;
        for (const auto& e : entries)
        {
            ++position;
            if (e.kept)
                continue;
            // Rejections past linesPerScope get no line of their own; they are only counted on the
            // final summary line.
            if (rejected == EntryProblemLog::linesPerScope)
                break;

            ASSERT_LT ((size_t) rejected, lines.size());
            const auto& line = lines[(size_t) rejected++];
            // Positions are 1-based over every child, kept or rejected, stray text included; "no
            // action" for the second entry must say "mapping 2 ".
            EXPECT_TRUE (line.contains ("mapping " + juce::String (position) + " ")) << line;
            EXPECT_TRUE (line.contains (e.logged)) << line << " / expected: " << e.logged;
            EXPECT_FALSE (line.containsAnyOf ("\r\n")) << line;
        }
        ASSERT_EQ (lines.size(), (size_t) EntryProblemLog::linesPerScope + 1);
        EXPECT_EQ (lines.back(), "[StoredFile] settings value 'midiLearnMappings': 5 more damaged entries were passed "
                                 "over, not each on a line of its own");
    }

    // Reading alone never rewrites the stored value.
    EXPECT_EQ (settings->getValue (settingsKey), storedBefore);
}

TEST_F (MidiLearnManagerTest, AStoredListLongerThanTheBoundIsReadUpToItDamagedEntriesCounted)
{
    const juce::String entry (R"(<Mapping action="tapTempo" type="cc" channel="1" number="7" threshold="64"/>)");
    const juce::String damaged (R"(<Mapping type="cc" number="7"/>)");
    struct Case
    {
        juce::String list;
        int loaded;
        size_t lines;
    };
    // Case 1 loads maxMappings good entries and logs one line about where reading stopped. Case 2
    // loads nothing and logs linesPerScope lines, one summary count and that same bound line.
    const Case cases[] = {
        { juce::String::repeatedString (entry, MidiLearnManager::maxMappings + 3), MidiLearnManager::maxMappings, 1 },
        // The bound is on the entries read, good or not: a list of junk ends
        // there too, and its own lines are a few and one count.
        { juce::String::repeatedString (damaged, MidiLearnManager::maxMappings) + entry, 0,
          (size_t) EntryProblemLog::linesPerScope + 2 },
    };
    for (const auto& c : cases)
    {
        storeList (c.list);
        MidiLearnManager manager (settings.get());
        EXPECT_EQ (manager.getNumMappings(), c.loaded);
        const auto lines = logger.take();
        ASSERT_EQ (lines.size(), c.lines);
        // The bound line must name entry maxMappings + 1, the first one not read.
        const auto bound = std::find_if (lines.begin(), lines.end(), [] (const juce::String& l) { return l.contains ("from entry "); });
        ASSERT_NE (bound, lines.end());
        EXPECT_TRUE (bound->contains ("from entry " + juce::String (MidiLearnManager::maxMappings + 1) + " ")) << *bound;
    }
}

// A list that cannot be read is kept under another key, where the first
// change of the mappings, which writes the list anew, does not reach it.
TEST_F (MidiLearnManagerTest, UnreadableStoredValueIsLoggedAndKeptAsideFromTheUsersChanges)
{
    // Three values that cannot be read as a list: text that is not XML, XML cut off mid-element,
    // and an empty string.
    for (const char* damaged : { "garbage", "<MidiLearnMappings><Mapping action=\"muteAll\"", "" })
    {
        SCOPED_TRACE (damaged);
        settings->setValue (settingsKey, damaged);
        // Cleared so each round starts with no value kept aside from the round before.
        settings->removeValue ("midiLearnMappingsUnreadable");

        {
            MidiLearnManager manager (settings.get());
            EXPECT_EQ (manager.getNumMappings(), 0);
            const auto lines = logger.take();
            ASSERT_EQ (lines.size(), 1u);
            EXPECT_TRUE (lines[0].contains ("not readable")) << lines[0];
        }
        // Gives any posted save a chance to run; the damaged value must still be there, because
        // the failed read alone writes nothing.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        EXPECT_EQ (settings->getValue (settingsKey), juce::String (damaged));

        MidiLearnManager manager (settings.get());
        logger.take();
        manager.startLearning ("muteAll", -1);
        sendFromMidiThread (manager, { juce::MidiMessage::controllerEvent (1, 7, 127) });
        // The learn is the first change, and it replaces the damaged value with a freshly written
        // list.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return settings->getValue (settingsKey) != juce::String (damaged); }));
        EXPECT_EQ (settings->getValue (settingsKey),
                   storedList (R"(<Mapping action="muteAll" type="cc" channel="1" number="7" threshold="64"/>)"));
        // Nothing is kept of an empty value.
        EXPECT_EQ (settings->getValue ("midiLearnMappingsUnreadable"), juce::String (damaged));
        // *damaged != 0 is true for the two non-empty values, so only those leave the aside key
        // behind.
        EXPECT_EQ (settings->containsKey ("midiLearnMappingsUnreadable"), *damaged != 0);
    }

    // No settings store at all: nothing is read or written, learning works.
    MidiLearnManager manager (nullptr);
    manager.startLearning ("muteAll", -1);
    sendFromMidiThread (manager, { juce::MidiMessage::controllerEvent (1, 7, 127) });
    EXPECT_EQ (manager.getNumMappings(), 1);
    manager.clearMappings();
    EXPECT_EQ (manager.getNumMappings(), 0);
}

TEST_F (MidiLearnManagerTest, CancelRacingACaptureNeverStoresOrFiresAnEmptyAction)
{
    // No settings store: the stress is about the list, not the file.
    MidiLearnManager manager (nullptr);
    // stop ends the MIDI thread's loop; midiRunning tells the main thread it has started.
    std::atomic<bool> stop { false };
    std::atomic<bool> midiRunning { false };

    std::thread midiThread ([&]
    {
        // Value 0 is captured like any controller but stays below the
        // threshold of the mappings it makes, so between learns the thread
        // spins fast instead of posting actions.
        const auto message = juce::MidiMessage::controllerEvent (1, 20, 0);
        midiRunning = true;
        while (! stop.load())
            manager.handleIncomingMidiMessage (nullptr, message);
    });

    // Waits until the thread is actually sending, so the first cancels already race against it.
    while (! midiRunning.load())
        std::this_thread::yield();

    // Cancels land at random moments against a MIDI thread that captures as
    // fast as it can. Enough rounds and enough captures on both sides, with a
    // cap on the whole run for a heavily loaded machine.
    std::mt19937 random (12345);
    std::uniform_int_distribution<int> delay (0, 1500);
    const auto giveUpAt = juce::Time::getMillisecondCounter() + 120000;
    int captures = 0;
    int emptyActions = 0;

    // Runs at least 20000 rounds and until at least 100 mappings were captured, but stops at the
    // first empty action found or when two minutes have passed.
    for (int round = 0; (round < 20000 || captures < 100) && emptyActions == 0
                        && juce::Time::getMillisecondCounter() < giveUpAt; ++round)
    {
        manager.startLearning ("channelMute:" + juce::String (round % 8), -1);

        // volatile keeps the spin from being optimised away, so the delay before each cancel
        // really varies.
        for (volatile int spin = delay (random); spin > 0; --spin) {}

        manager.cancelLearning();
        EXPECT_FALSE (manager.isLearning());

        const int count = manager.getNumMappings();
        for (int i = 0; i < count; ++i)
            if (manager.getMapping (i).action.isEmpty())
                ++emptyActions;

        // Captures pile up one per winning round; adding them to the count and clearing past 32
        // keeps the list short.
        if (count > 32)
        {
            captures += count;
            manager.clearMappings();
        }

        // Every 256 rounds the loop is drained, so posted change messages do not pile up.
        if (round % 256 == 0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }

    captures += manager.getNumMappings();
    stop = true;
    midiThread.join();
    // Lets work posted by the last sends run before the callback is installed.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    // Whatever is left must fire only real actions.
    ActionRecorder recorder;
    manager.onAction = recorder.callback();
    const auto left = (size_t) manager.getNumMappings();
    // Every remaining mapping is CC 20 on channel 1 with threshold 64, so value 127 fires each one
    // exactly once, which is why the wait expects exactly left actions.
    sendFromMidiThread (manager, { juce::MidiMessage::controllerEvent (1, 20, 127) });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return recorder.count() == left; }));

    EXPECT_EQ (emptyActions, 0);
    for (const auto& action : recorder.taken())
        ASSERT_TRUE (action.isNotEmpty());
    EXPECT_EQ (recorder.offMessageThread(), 0);
    EXPECT_GT (captures, 0) << "the MIDI thread never won a race; the test proves nothing";
}
} // namespace
} // namespace zq
