// What the engineer sees of the session's and the device's state, in the main
// window on the real engine and a private jackd: every edit that a save
// writes makes the quit question ask, and saving then writes it; a plug-in
// whose file went missing stays in its slot, in the file and in snapshots
// until its file is back; a dead JACK server shows in the toolbar until it
// returns; a failed load from the picker is told.

#include "SlotTestSupport.h"

#include "services/PopupMenus.h"
#include "app/SessionMenu.h"
#include "engine/RackStateXml.h"
#include "engine/SessionManager.h"
#include "engine/PerformanceMode.h"
#include "engine/SnapshotManager.h"
#include "harness/InChildProcess.h"
#include "harness/TestHome.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/rack/RackColumns.h"
#include "ui/rack/SnapshotBar.h"
#include "uiharness/Screenshots.h"
#include "uiharness/XInput.h"

#include <iterator>

namespace zq::test
{
namespace
{
std::unique_ptr<juce::XmlElement> readDocument (const juce::String& text)
{
    return juce::parseXML (text);
}

// The Channel element at channelIndex of a Rack element (null when absent).
const juce::XmlElement* channelOf (const juce::XmlElement* rack, int channelIndex)
{
    if (rack == nullptr)
        return nullptr;
    int c = 0;
    for (auto* channel : rack->getChildWithTagNameIterator (RackStateXml::channelTag))
        if (c++ == channelIndex)
            return channel;
    return nullptr;
}

const juce::XmlElement* slotElementOf (const juce::XmlElement* rack, int channelIndex, int slotIndex)
{
    if (auto* channel = channelOf (rack, channelIndex))
        for (auto* slot : channel->getChildWithTagNameIterator (RackStateXml::slotTag))
            if (slot->getIntAttribute ("index", -1) == slotIndex)
                return slot;
    return nullptr;
}

// The PLUGIN and STATE of one slot of a Rack element ("" when the slot or
// its plug-in is not there).
juce::String pluginAndStateOf (const juce::XmlElement* rack, int channelIndex, int slotIndex)
{
    auto* slot = slotElementOf (rack, channelIndex, slotIndex);
    if (slot == nullptr || slot->getChildByName (RackStateXml::pluginTag) == nullptr)
        return {};
    return slot->getChildByName (RackStateXml::pluginTag)->toString()
           + (slot->getChildByName (RackStateXml::stateTag) != nullptr
                  ? slot->getChildByName (RackStateXml::stateTag)->getAllSubText()
                  : juce::String());
}

// The same as a session file holds it.
juce::String storedSlot (const juce::File& sessionFile, int channelIndex, int slotIndex)
{
    auto document = juce::parseXML (sessionFile);
    return pluginAndStateOf (document != nullptr ? document->getChildByName ("Rack") : nullptr, channelIndex,
                             slotIndex);
}

// The same as a snapshot of a session file holds it.
juce::String storedSnapshotSlot (const juce::File& sessionFile, int snapshotIndex, int channelIndex, int slotIndex)
{
    auto document = juce::parseXML (sessionFile);
    auto* snapshots = document != nullptr ? document->getChildByName (SnapshotManager::snapshotsTag) : nullptr;
    auto* snapshot = snapshots != nullptr ? snapshots->getChildElement (snapshotIndex) : nullptr;
    return pluginAndStateOf (snapshot != nullptr ? snapshot->getChildByName ("Rack") : nullptr, channelIndex, slotIndex);
}

// The kit plug-in's own state of one slot of a session file's rack (null
// without one): its parameters by their ids, as values from 0 to 1.
std::unique_ptr<juce::XmlElement> pluginStateIn (const juce::String& documentText, int channelIndex, int slotIndex)
{
    auto document = readDocument (documentText);
    auto* slot = slotElementOf (document != nullptr ? document->getChildByName ("Rack") : nullptr, channelIndex, slotIndex);
    if (slot == nullptr || slot->getChildByName (RackStateXml::stateTag) == nullptr)
        return nullptr;
    return kitStateIn (RackStateXml::readState (*slot));
}

double pluginValueIn (const juce::String& documentText, int channelIndex, int slotIndex, const char* id)
{
    auto state = pluginStateIn (documentText, channelIndex, slotIndex);
    return state != nullptr ? state->getDoubleAttribute (id, -1.0) : -1.0;
}

juce::String channelAttributeIn (const juce::String& documentText, int channelIndex, const char* name)
{
    auto document = readDocument (documentText);
    auto* channel = channelOf (document != nullptr ? document->getChildByName ("Rack") : nullptr, channelIndex);
    return channel != nullptr ? channel->getStringAttribute (name) : juce::String ("<no channel>");
}

int channelsIn (const juce::String& documentText)
{
    auto document = readDocument (documentText);
    auto* rack = document != nullptr ? document->getChildByName ("Rack") : nullptr;
    return rack != nullptr ? rack->getNumChildElements() : -1;
}

juce::StringArray snapshotNamesIn (const juce::String& documentText)
{
    juce::StringArray names;
    auto document = readDocument (documentText);
    if (auto* snapshots = document != nullptr ? document->getChildByName (SnapshotManager::snapshotsTag) : nullptr)
        for (auto* snapshot : snapshots->getChildIterator())
            names.add (snapshot->getStringAttribute ("name"));
    return names;
}

juce::String snapshotChannelNameIn (const juce::String& documentText, int snapshotIndex)
{
    auto document = readDocument (documentText);
    auto* snapshots = document != nullptr ? document->getChildByName (SnapshotManager::snapshotsTag) : nullptr;
    auto* snapshot = snapshots != nullptr ? snapshots->getChildElement (snapshotIndex) : nullptr;
    auto* channel = channelOf (snapshot != nullptr ? snapshot->getChildByName ("Rack") : nullptr, 0);
    return channel != nullptr ? channel->getStringAttribute ("name") : juce::String ("<no snapshot>");
}

class SessionState : public SlotFixture
{
protected:
    void SetUp() override
    {
        SlotFixture::SetUp();
        if (IsSkipped())
            return;
        engine->scanManager.getKnownPluginList().addType (programs);
        sessionsFolder = juce::File (TestHome::path()).getChildFile ("sessions-state");
        sessionsFolder.deleteRecursively();
        session().setSessionsFolder (sessionsFolder);
        // The fixture's two channels go with the new session; start from one
        // stereo channel holding the Gain plug-in, saved.
        ASSERT_TRUE (session().createSession ("Show", {}));
        addChannels ({ 2 });
        ASSERT_TRUE (loadGain (0, 0));
        ASSERT_TRUE (runMessagesUntil ([this] { return session().isDirty(); }, 5.0)) << "the load is an edit";
        ASSERT_TRUE (session().saveSession());
        component = std::make_unique<MainComponent> (*engine);
        component->setSize (1400, 760);
        ASSERT_TRUE (showAndFocus (*component));
        ASSERT_TRUE (waitUntil ([this] { return component->getRackColumns().getNumColumns() == 1; }));
        // Its column named the unnamed channel: saved too, so that each test
        // starts from a session without changes.
        pumpMessages (50);
        ASSERT_TRUE (session().saveSession());
        pumpMessages (50);
        ASSERT_FALSE (session().isDirty());
    }

    void TearDown() override
    {
        if (engine != nullptr)
        {
            EXPECT_TRUE (waitForLoads());
        }
        component.reset();
        SlotFixture::TearDown();
    }

    SessionManager& session() { return engine->sessionManager; }
    RackChannelComponent& column (int index = 0) { return *component->getRackColumns().getColumn (index); }
    SlotComponent& slotOnScreen (int index) { return column().getSlot (index); }

    bool loadGain (int channelIndex, int slotIndex, const juce::PluginDescription* description = nullptr)
    {
        juce::String error;
        channel (channelIndex).loadPluginIntoSlot (slotIndex, description != nullptr ? *description : gain,
                                                   [&error] (const juce::String& e) { error = e; }, false);
        const bool loaded = waitForLoads() && error.isEmpty() && channel (channelIndex).getSlotNode (slotIndex) != nullptr;
        if (! loaded)
            ADD_FAILURE() << "load failed: " << error;
        return loaded;
    }

    // The Gain plug-in from a copy of its bundle in a folder of its own,
    // catalogued: a test can take its file away while it runs.
    juce::PluginDescription gainCopiedTo (const juce::File& folder)
    {
        folder.deleteRecursively();
        // The framework loads a bundle whose module is named after it.
        const auto bundle = folder.getChildFile (gain.name + ".vst3");
        EXPECT_TRUE (testPluginBundle (gain.name).copyDirectoryTo (bundle));
        auto copy = gain;
        copy.fileOrIdentifier = bundle.getFullPathName();
        engine->scanManager.getKnownPluginList().addType (copy);
        return copy;
    }

    // Asks to quit; true when the question about unsaved changes came.
    bool quitAsksToSave()
    {
        const int before = alerts.size();
        SessionMenu::askBeforeQuitting (component.get(), [this] { ++quits; });
        return alerts.size() == before + 1 && alerts.last().title == "Save changes before quitting?";
    }

    // Opens the slot's menu as a right click does and answers it with id.
    void chooseFromSlotMenu (SlotComponent& slot, int id)
    {
        menus.answerNextWith (id);
        const auto p = juce::Point<float> (20.0f, 10.0f);
        const auto now = juce::Time::getCurrentTime();
        slot.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p,
                                          juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier), 1.0f, 0, 0, 0,
                                          0, &slot, &slot, now, p, now, 1, false));
    }

    // A turn of the first parameter in the plug-in's editor: a gesture, which
    // the plug-in takes with its next block.
    void turnFirstParameter (int channelIndex, int slotIndex, float value)
    {
        auto* parameter = processorIn (channelIndex, slotIndex)->getParameters()[0];
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (value);
        parameter->endChangeGesture();
        const auto blocks = engine->getCallbackCount();
        ASSERT_TRUE (runMessagesUntil ([&] { return engine->getCallbackCount() > blocks + 4; }));
    }

    // A user choosing a program in the programs plug-in's own editor. The
    // plug-in tells its host from a thread of its own, a little later: done
    // once the host reads the new program and the watch had a look after.
    void chooseProgramInside (int channelIndex, int slotIndex, int program)
    {
        ASSERT_TRUE (chooseProgramInsidePlugin (program));
        ASSERT_TRUE (runMessagesUntil ([&] { return processorIn (channelIndex, slotIndex)->getCurrentProgram() == program; },
                                       10.0));
        pumpMessages (2 * PluginEditWatch::pollIntervalMs);
    }

    juce::File sessionFile() { return session().getCurrentFile(); }

    // A plug-in faulting on its stored settings as a session opens is held
    // with them, says so, and is tried again from its slot.
    void expectAFaultedPlugInHeldAndTriedAgain();
    void expectAStateReadFaultToKeepTheStoredSettings();

    const juce::PluginDescription programs = describeTestPlugin (programsPlugin);
    PopupMenus::Recorder menus;
    juce::File sessionsFolder;
    std::unique_ptr<MainComponent> component;
    int quits = 0;
};

//==============================================================================
// Every kind of edit the program offers, each through the road a user takes
// (or the engine's own operation the window calls). The rack, the snapshots
// and the device set-up announce their own edits and the session listens:
// no window marks it. Each edit makes the quit question ask, and "Save"
// writes it. What a session does not store (the screen's column order, the
// MIDI map, kept in the settings file) changes nothing.
TEST_F (SessionState, EveryEditAsksAtQuitAndSavingWritesIt)
{
    ASSERT_TRUE (loadGain (0, 4, &programs));
    ASSERT_TRUE (runMessagesUntil ([this] { return session().isDirty(); }, 5.0));
    ASSERT_TRUE (session().saveSession());

    auto& snapshots = engine->snapshotManager;
    auto& columns = component->getRackColumns();
    const auto newest = [this] { return sessionFile().loadFileAsString(); };

    struct Case
    {
        const char* edit;
        std::function<void()> make;
        // Given the file as it was before, true when the saved file holds
        // the edit; null for what a session does not store.
        std::function<bool (const juce::String& before)> written;
    };
    const Case cases[] = {
        { "a plug-in loaded from the picker",
          [&] { slotOnScreen (1).onPluginPicked (gain); ASSERT_TRUE (waitForLoads()); },
          [&] (auto&) { return storedSlot (sessionFile(), 0, 1).contains (gain.name); } },
        { "a plug-in's parameter turned in its editor", [&] { turnFirstParameter (0, 0, 0.125f); },
          [&] (auto&) { return std::abs (pluginValueIn (newest(), 0, 0, "gain") - 0.125) < 1.0e-4; } },
        { "a program chosen inside the plug-in", [&] { chooseProgramInside (0, 4, 1); },
          [&] (auto&) { return pluginValueIn (newest(), 0, 4, "program") == 1.0; } },
        { "a preset chosen in the plug-in's own browser",
          [&] {
              ASSERT_TRUE (choosePresetInsidePlugin (2));
              ASSERT_TRUE (runMessagesUntil ([&] { return std::abs (processorIn (0, 4)->getParameters()[0]->getValue() - 0.5f) < 1.0e-4f; }, 10.0));
          },
          [&] (auto&) { return std::abs (pluginValueIn (newest(), 0, 4, "gain") - 0.5) < 1.0e-4; } },
        { "a plug-in's own state changed inside it", [&] { ASSERT_TRUE (changePrivateStateInsidePlugin()); },
          [&] (auto&) { return pluginValueIn (newest(), 0, 4, "privateState") == 1.0; } },
        { "a slot bypassed", [&] { slotOnScreen (0).onBypassToggled (true); },
          [&] (auto&) { return newest().contains ("bypassed=\"1\""); } },
        { "a plug-in moved", [&] { slotOnScreen (3).takeDropFrom (slotOnScreen (1), false); },
          [&] (auto&) { return storedSlot (sessionFile(), 0, 3).contains (gain.name) && storedSlot (sessionFile(), 0, 1).isEmpty(); } },
        { "a plug-in copied with Alt",
          [&] { slotOnScreen (2).takeDropFrom (slotOnScreen (3), true); ASSERT_TRUE (waitForLoads()); },
          [&] (auto&) { return storedSlot (sessionFile(), 0, 2).contains (gain.name) && storedSlot (sessionFile(), 0, 3).contains (gain.name); } },
        { "a plug-in removed",
          [&] {
              chooseFromSlotMenu (slotOnScreen (3), 9);
              ASSERT_TRUE (alerts.answerLast (0 /* Remove */));
          },
          [&] (auto&) { return storedSlot (sessionFile(), 0, 3).isEmpty(); } },
        { "a channel added", [&] { columns.addMonoButton.triggerClick(); },
          [&] (auto&) { return channelsIn (newest()) == 2; } },
        { "a channel's inserts copied onto another",
          [&] {
              ASSERT_TRUE (waitUntil ([&] { return columns.getNumColumns() == 2; }));
              columns.handleChainCopyDrop (column (1), column (0));
              ASSERT_TRUE (waitForLoads());
          },
          [&] (auto&) { return storedSlot (sessionFile(), 1, 0).contains (gain.name); } },
        { "the columns reordered on screen, and back",
          [&] {
              for (int turn = 0; turn < 2; ++turn)
              {
                  auto* first = column (0).getChannel();
                  columns.handleColumnReorderDrop (column (0), column (1), false);
                  ASSERT_TRUE (waitUntil ([&] { return column (0).getChannel() != first; }));
              }
              ASSERT_EQ (column (0).getChannel(), &channel (0));
          },
          nullptr },
        { "a MIDI control learned",
          [&] {
              engine->midiLearnManager.startLearning ("muteAll", -1);
              engine->midiLearnManager.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 20, 127));
              pumpMessages (50);
              ASSERT_EQ (engine->midiLearnManager.getNumMappings(), 1);
          },
          nullptr },
        { "a channel renamed", [&] { column().nameLabel.setText ("Vocals", juce::sendNotificationSync); },
          [&] (auto&) { return channelAttributeIn (newest(), 0, "name") == "Vocals"; } },
        { "a channel coloured",
          [&] { column().handleChannelMenuResult (RackChannelComponent::firstColourItem + 1); },
          [&] (auto&) {
              return channelAttributeIn (newest(), 0, "colourTag")
                     == juce::String::toHexString (RackChannelComponent::channelColours[1].argb);
          } },
        { "a channel's input routed", [&] { column().inputPicker.setSelectedItemIndex (0, juce::sendNotificationSync); },
          [&] (auto&) { return channelAttributeIn (newest(), 0, "firstInputCh") == "-1"; } },
        { "a sidechain routed", [&] { ASSERT_EQ (channel (0).setSidechainSource (1, { 1, RackChannel::tapInput }), ""); },
          [&] (auto&) { return newest().contains ("scSource=\"1\""); } },
        { "a channel muted",
          [&] {
              engine->rackEngine.setMuteEnabled (true);
              column().muteButton.setEnabled (true);
              column().muteButton.triggerClick();
              pumpMessages (50);
          },
          [&] (auto&) { return channelAttributeIn (newest(), 0, "muted") == "1"; } },
        { "a channel removed",
          [&] {
              const int asked = alerts.size();
              columns.removeLastButton.triggerClick();
              ASSERT_TRUE (runMessagesUntil ([&] { return alerts.size() > asked; }, 5.0));
              ASSERT_EQ (alerts.last().title, "Remove channel?");
              ASSERT_TRUE (alerts.answerLast (0 /* Remove */));
          },
          [&] (auto&) { return channelsIn (newest()) == 1; } },
        { "a snapshot captured", [&] { static_cast<SnapshotBar*> (component->getSnapshotBar())->getCaptureButton().triggerClick(); },
          [&] (auto&) { return snapshotNamesIn (newest()) == juce::StringArray ("Snapshot 1"); } },
        { "a snapshot renamed", [&] { snapshots.renameSnapshot (0, "Verse"); },
          [&] (auto&) { return snapshotNamesIn (newest()) == juce::StringArray ("Verse"); } },
        { "a snapshot updated",
          [&] {
              channel (0).name = "Lead"; // unannounced, so that only the update tells
              snapshots.updateSnapshot (0);
          },
          [&] (auto&) { return snapshotChannelNameIn (newest(), 0) == "Lead"; } },
        { "a second snapshot captured", [&] { snapshots.captureSnapshot ("Chorus"); },
          [&] (auto&) { return snapshotNamesIn (newest()) == juce::StringArray ("Verse", "Chorus"); } },
        { "a snapshot moved", [&] { snapshots.moveSnapshot (1, 0); },
          [&] (auto&) { return snapshotNamesIn (newest()) == juce::StringArray ("Chorus", "Verse"); } },
        { "a snapshot recalled with Space",
          [&] { ASSERT_TRUE (component->keyPressed (juce::KeyPress (juce::KeyPress::spaceKey), component.get())); },
          [&] (const juce::String& before) {
              return before.contains ("currentIndex=\"0\"") && newest().contains ("currentIndex=\"1\"");
          } },
        { "a snapshot removed", [&] { snapshots.removeSnapshot (0); },
          [&] (auto&) { return snapshotNamesIn (newest()) == juce::StringArray ("Verse"); } },
        { "the device's input channels ticked off",
          [&] {
              auto setup = engine->deviceManager.getAudioDeviceSetup();
              setup.useDefaultInputChannels = false;
              setup.inputChannels.clear();
              setup.inputChannels.setBit (0);
              ASSERT_EQ (engine->deviceManager.setAudioDeviceSetup (setup, true), "");
          },
          [&] (auto&) { return newest().contains ("audioDeviceInChans=\"1\""); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.edit);
        ASSERT_FALSE (session().isDirty());
        const auto before = newest();
        c.make();

        if (c.written == nullptr)
        {
            pumpMessages (2 * PluginEditWatch::pollIntervalMs);
            EXPECT_FALSE (session().isDirty()) << "nothing a session stores changed";
            continue;
        }

        const bool marked = runMessagesUntil ([&] { return session().isDirty(); }, 5.0);
        EXPECT_TRUE (marked) << "the edit marks the session";
        if (marked)
        {
            EXPECT_TRUE (waitUntil ([&] { return component->sessionLabel.getText().endsWith (" *"); }, 5000))
                << "the session label shows it: " << component->sessionLabel.getText();
            ASSERT_TRUE (quitAsksToSave());
            ASSERT_TRUE (alerts.answerLast (0 /* Save */));
        }
        else
        {
            // The next edits still start from a saved session.
            ASSERT_TRUE (session().saveSession());
        }
        EXPECT_FALSE (session().isDirty());
        EXPECT_TRUE (c.written (before)) << newest();
        // Nothing of the save itself (the plug-ins giving their states)
        // marks the session again.
        pumpMessages (2 * PluginEditWatch::pollIntervalMs);
        EXPECT_FALSE (session().isDirty());
    }
}

// An edit made the moment before a question about unsaved changes counts:
// the question asks, though the edit's news (a plug-in's gathered by a
// timer, every other one delivered later) has not arrived yet.
TEST_F (SessionState, AnEditJustBeforeAQuestionIsCountedByIt)
{
    auto& menu = component->getSessionMenu();
    int renames = 0;
    const struct
    {
        const char* edit;
        std::function<void()> make;
    } edits[] = {
        { "a knob turned in the plug-in's editor",
          [&]
          {
              auto* parameter = processorIn (0, 0)->getParameters()[0];
              parameter->beginChangeGesture();
              parameter->setValueNotifyingHost (parameter->getValue() > 0.5f ? 0.25f : 0.75f);
              parameter->endChangeGesture();
          } },
        { "a channel renamed",
          [&] { column().nameLabel.setText ("Renamed " + juce::String (++renames), juce::sendNotificationSync); } },
    };
    const struct
    {
        const char* question;
        std::function<void()> ask;
        juce::String title;
        int buttons, cancel;
    } questions[] = {
        { "quit", [&] { SessionMenu::askBeforeQuitting (component.get(), [this] { ++quits; }); },
          "Save changes before quitting?", 3, 2 },
        { "close", [&] { menu.confirmCloseSession(); }, "Close session?", 3, 2 },
        { "open", [&] { menu.confirmOpenSession(); }, "Discard unsaved changes?", 2, 1 },
        { "new", [&] { menu.confirmNewSession(); }, "Discard unsaved changes?", 2, 1 },
    };

    for (const auto& edit : edits)
        for (const auto& question : questions)
        {
            SCOPED_TRACE (juce::String (edit.edit) + " before " + question.question);
            ASSERT_TRUE (session().saveSession());
            pumpMessages (2 * PluginEditWatch::pollIntervalMs);
            ASSERT_FALSE (session().isDirty());

            const int asked = alerts.size();
            edit.make();
            question.ask();
            ASSERT_EQ (alerts.size(), asked + 1);
            EXPECT_EQ (alerts.last().title, question.title);
            EXPECT_EQ (alerts.last().buttons.size(), question.buttons) << alerts.last().message;
            ASSERT_TRUE (alerts.answerLast (question.cancel));
            EXPECT_EQ (quits, 0);
            EXPECT_TRUE (session().hasSessionFile());
        }
}

// Putting a stored state back is no edit: a session opened (its plug-ins
// arriving later, one of them telling its host of the program and state it
// was given), closed or created leaves the session unchanged.
TEST_F (SessionState, OpeningASessionLeavesItUnchangedAndAutoSaveWritesNothingInLiveMode)
{
    ASSERT_TRUE (loadGain (0, 1, &programs));
    chooseProgramInside (0, 1, 2);
    ASSERT_TRUE (runMessagesUntil ([this] { return session().isDirty(); }, 5.0));
    ASSERT_TRUE (session().saveSession());
    const auto file = sessionFile();

    ASSERT_TRUE (session().openSession (file));
    ASSERT_TRUE (waitForLoads());
    ASSERT_EQ (processorIn (0, 1)->getCurrentProgram(), 2) << "the program came back with the state";
    pumpMessages (3 * PluginEditWatch::pollIntervalMs);
    EXPECT_FALSE (session().isDirty()) << "the plug-ins coming back with their states are no edit";

    engine->performanceMode.setMode (PerformanceMode::Live);
    slotOnScreen (0).onBypassToggled (true);
    ASSERT_TRUE (runMessagesUntil ([this] { return session().isDirty(); }, 5.0));
    const auto before = file.getLastModificationTime();
    session().timerCallback();
    EXPECT_EQ (file.getLastModificationTime(), before) << "auto-save writes nothing during a show";
    EXPECT_TRUE (session().isDirty());
    engine->performanceMode.setMode (PerformanceMode::Config);

    session().closeSession();
    pumpMessages (3 * PluginEditWatch::pollIntervalMs);
    EXPECT_FALSE (session().isDirty()) << "the emptied rack is no edit";
    ASSERT_TRUE (session().createSession ("Next", {}));
    pumpMessages (3 * PluginEditWatch::pollIntervalMs);
    EXPECT_FALSE (session().isDirty());
}

//==============================================================================
// A plug-in that faults on its stored settings as the session opens: a
// notice (the program found it by itself) names it and says its settings are
// kept; its slot says so; the session keeps them; a right click tries it
// again with them. The checks run in a child process of their own that ends
// without shutting anything down: the faulted instance is never destroyed,
// and its module may not be unloaded while its threads run.
TEST_F (SessionState, APlugInThatFaultsOnItsSettingsIsHeldWithThemAndTriedAgainFromItsSlot)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (runChecksAndExit ([this] { expectAFaultedPlugInHeldAndTriedAgain(); }), ::testing::ExitedWithCode (0), "");
}

void SessionState::expectAFaultedPlugInHeldAndTriedAgain()
{
    const auto faulty = describeTestPlugin ("ZQ Test Faulty");
    engine->scanManager.getKnownPluginList().addType (faulty);
    ASSERT_TRUE (loadGain (0, 2, &faulty));
    processorIn (0, 2)->getParameters()[0]->setValueNotifyingHost (0.3f);
    session().markDirty();
    ASSERT_TRUE (session().saveSession());
    const auto stored = storedSlot (sessionFile(), 0, 2);
    {
        const auto document = juce::parseXML (sessionFile());
        const auto* slotElement = slotElementOf (document != nullptr ? document->getChildByName ("Rack") : nullptr, 0, 2);
        ASSERT_TRUE (slotElement != nullptr && slotElement->getChildByName (RackStateXml::stateTag) != nullptr) << stored;
    }

    setenv ("ZQ_TEST_FAULT", "setState:exception", 1);
    const int alertsBefore = alerts.size();
    ASSERT_TRUE (session().openSession (sessionFile()));
    ASSERT_TRUE (waitForLoads());
    ASSERT_TRUE (waitUntil ([this] { return component->getRackColumns().getNumColumns() == 1; }));
    setenv ("ZQ_TEST_FAULT", "", 1);
    ASSERT_TRUE (channel (0).slots[2].heldAfterFault) << log.text();

    ASSERT_GT (alerts.size(), alertsBefore);
    const auto& notice = alerts.last();
    EXPECT_TRUE (notice.notice) << "found by the program itself: a notice, not modal";
    EXPECT_EQ (notice.title, "Plugin faulted on its settings");
    EXPECT_TRUE (notice.message.contains ("\"ZQ Test Faulty\" in slot 3")) << notice.message;
    EXPECT_TRUE (notice.message.contains ("its settings are kept")) << notice.message;

    auto& slot = slotOnScreen (2);
    slot.refresh();
    EXPECT_TRUE (slot.getNameLabel().getText().endsWith (" (missing)")) << slot.getNameLabel().getText();
    EXPECT_TRUE (slot.getTooltip().contains ("try it again")) << slot.getTooltip();
    ASSERT_TRUE (session().saveSession());
    EXPECT_EQ (storedSlot (sessionFile(), 0, 2), stored) << "the session keeps its settings";

    const auto p = juce::Point<float> (20.0f, 10.0f);
    const auto now = juce::Time::getCurrentTime();
    slot.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p,
                                      juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier), 1.0f, 0, 0, 0, 0,
                                      &slot, &slot, now, p, now, 1, false));
    ASSERT_GT (alerts.size(), 0);
    EXPECT_EQ (alerts.last().title, "Plugin faulted on its settings");
    EXPECT_FALSE (alerts.last().notice);
    ASSERT_TRUE (alerts.answerLast (0 /* Try again */));
    ASSERT_TRUE (waitForLoads());
    ASSERT_NE (channel (0).getSlotNode (2), nullptr) << log.text();
    EXPECT_NEAR (processorIn (0, 2)->getParameters()[0]->getValue(), 0.3f, 1.0e-4f);
}

//==============================================================================
// A plug-in that faults as a save reads its settings: it is held out of its
// slot with the settings last stored, which the save writes, by hand or
// automatic, and a notice names it and says they are kept; a right click
// tries it again. One whose settings were never stored fails the save,
// naming it, and every file stays as it was. In a child process of its own,
// as above.
TEST_F (SessionState, APlugInThatFaultsAsASaveReadsItsSettingsIsWrittenWithThoseLastStored)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (runChecksAndExit ([this] { expectAStateReadFaultToKeepTheStoredSettings(); }),
                 ::testing::ExitedWithCode (0), "");
}

void SessionState::expectAStateReadFaultToKeepTheStoredSettings()
{
    const auto faulty = describeTestPlugin ("ZQ Test Faulty");
    engine->scanManager.getKnownPluginList().addType (faulty);
    const auto file = sessionFile();
    const auto folderBytes = [&]
    {
        juce::StringArray contents;
        for (const auto& entry : juce::RangedDirectoryIterator (file.getParentDirectory(), false, "*",
                                                                juce::File::findFiles | juce::File::ignoreHiddenFiles))
        {
            juce::MemoryBlock bytes;
            entry.getFile().loadFileAsData (bytes);
            contents.add (entry.getFile().getFileName() + ":" + bytes.toBase64Encoding());
        }
        contents.sort (false);
        return contents.joinIntoString ("\n");
    };
    const auto retry = [&]
    {
        juce::String error;
        ASSERT_TRUE (channel (0).retryHeldSlot (2, error)) << error;
        ASSERT_TRUE (waitForLoads());
        ASSERT_NE (channel (0).getSlotNode (2), nullptr) << log.text();
    };

    // Never stored: the save is not made, and says which plug-in.
    ASSERT_TRUE (loadGain (0, 2, &faulty));
    ASSERT_TRUE (runMessagesUntil ([this] { return session().isDirty(); }, 5.0));
    const auto before = folderBytes();
    setenv ("ZQ_TEST_FAULT", "getState:null", 1);
    int shown = alerts.size();
    component->getSessionMenu().saveSession();
    setenv ("ZQ_TEST_FAULT", "", 1);
    EXPECT_EQ (folderBytes(), before) << "every file as it was";
    EXPECT_TRUE (session().isDirty());
    EXPECT_TRUE (channel (0).slots[2].heldAfterFault) << log.text();
    ASSERT_GE (alerts.size(), shown + 2) << "the notice of the held plug-in and the failed save";
    const auto said = [&] (const char* title, const char* part)
    {
        for (int i = shown; i < alerts.size(); ++i)
            if (alerts[i].title == title && alerts[i].message.contains (part))
                return true;
        return false;
    };
    EXPECT_TRUE (said ("Could not save session", "ZQ Test Faulty")) << alerts.last().message;
    EXPECT_TRUE (said ("Plugin faulted on its settings", "before any of its settings had been saved"));

    // Tried again from its slot, its settings stored by a save.
    retry();
    processorIn (0, 2)->getParameters()[0]->setValueNotifyingHost (0.3f);
    ASSERT_TRUE (runMessagesUntil ([this] { return session().isDirty(); }, 5.0));
    ASSERT_TRUE (session().saveSession()) << session().getLastSaveProblem();
    const auto stored = storedSlot (file, 0, 2);
    ASSERT_TRUE (stored.isNotEmpty());

    const struct
    {
        const char* name;
        std::function<bool()> save;
    } saves[] = {
        { "by hand", [&] { return session().saveSession(); } },
        { "automatic", [&]
          {
              session().setAutoSaveEnabled (true);
              session().timerCallback();
              session().setAutoSaveEnabled (false);
              return ! session().isDirty();
          } },
    };
    for (const auto& save : saves)
    {
        SCOPED_TRACE (save.name);
        processorIn (0, 2)->getParameters()[0]->setValueNotifyingHost (0.6f);
        channel (0).setName (juce::String ("Edited ") + save.name);
        ASSERT_TRUE (runMessagesUntil ([this] { return session().isDirty(); }, 5.0));
        shown = alerts.size();
        setenv ("ZQ_TEST_FAULT", "getState:null", 1);
        EXPECT_TRUE (save.save()) << session().getLastSaveProblem();
        setenv ("ZQ_TEST_FAULT", "", 1);
        EXPECT_EQ (storedSlot (file, 0, 2), stored) << "the settings last stored, not none";
        EXPECT_EQ (channelAttributeIn (file.loadFileAsString(), 0, "name"), juce::String ("Edited ") + save.name);
        EXPECT_TRUE (channel (0).slots[2].heldAfterFault);
        EXPECT_EQ (channel (0).getSlotNode (2), nullptr);
        EXPECT_TRUE (said ("Plugin faulted on its settings", "\"ZQ Test Faulty\" in slot 3"));
        EXPECT_TRUE (said ("Plugin faulted on its settings", "its last saved settings are kept"));
        ASSERT_TRUE (session().saveSession());
        EXPECT_EQ (storedSlot (file, 0, 2), stored) << "later saves keep them too";
        retry();
        EXPECT_NEAR (processorIn (0, 2)->getParameters()[0]->getValue(), 0.3f, 1.0e-4f);
    }
}

//==============================================================================
TEST_F (SessionState, AMissingPluginIsKeptUntilItsFileIsBack)
{
    // A copy of the Gain bundle, catalogued, loaded and saved with a state.
    const auto folder = juce::File (TestHome::path()).getChildFile ("moved-plugins");
    const auto moved = gainCopiedTo (folder);
    const juce::File bundle (moved.fileOrIdentifier);
    ASSERT_TRUE (loadGain (0, 2, &moved));
    processorIn (0, 2)->getParameters()[0]->setValueNotifyingHost (0.25f);
    const auto blocks = engine->getCallbackCount();
    ASSERT_TRUE (runMessagesUntil ([&] { return engine->getCallbackCount() > blocks + 4; }));
    session().markDirty();
    ASSERT_TRUE (session().saveSession());
    const auto stored = storedSlot (sessionFile(), 0, 2);
    ASSERT_TRUE (stored.contains ("moved-plugins")) << stored;

    // Its file goes away; the session opens without it.
    const auto away = folder.getChildFile ("away");
    ASSERT_TRUE (bundle.moveFileTo (away));
    ASSERT_TRUE (session().openSession (sessionFile()));
    ASSERT_TRUE (waitForLoads());
    ASSERT_TRUE (waitUntil ([this] { return component->getRackColumns().getNumColumns() == 1; }));
    EXPECT_EQ (channel (0).getSlotNode (2), nullptr);
    ASSERT_TRUE (channel (0).slots[2].isMissing());
    pumpMessages (3 * PluginEditWatch::pollIntervalMs);
    EXPECT_FALSE (session().isDirty()) << "a plug-in missing from a session opened is no edit";

    auto& slot = slotOnScreen (2);
    slot.refresh();
    EXPECT_EQ (slot.getNameLabel().getText(), gain.name + " (missing)");
    // Too narrow for the whole line: the name gives way, the marker stays.
    const auto slotBounds = slot.getBounds();
    slot.setSize (80, slot.getHeight());
    EXPECT_TRUE (slot.getNameLabel().getText().endsWith (juce::String::charToString ((juce::juce_wchar) 0x2026)
                                                         + " (missing)"))
        << slot.getNameLabel().getText();
    saveWindowImage (*component, "missing-plugin-slot-narrow");
    slot.setBounds (slotBounds);
    EXPECT_EQ (slot.getNameLabel().getText(), gain.name + " (missing)");
    EXPECT_TRUE (slot.getTooltip().contains ("is missing")) << slot.getTooltip();
    saveWindowImage (*component, "missing-plugin-slot");

    // Saved, captured in a snapshot and reopened, it stays as it was stored.
    engine->snapshotManager.captureSnapshot();
    ASSERT_TRUE (session().saveSession());
    EXPECT_EQ (storedSlot (sessionFile(), 0, 2), stored);
    EXPECT_EQ (storedSnapshotSlot (sessionFile(), 0, 0, 2), stored) << "the snapshot's copy keeps it too";
    ASSERT_TRUE (session().openSession (sessionFile()));
    ASSERT_TRUE (waitForLoads());
    EXPECT_TRUE (channel (0).slots[2].isMissing());
    ASSERT_TRUE (session().saveSession());
    EXPECT_EQ (storedSlot (sessionFile(), 0, 2), stored);
    EXPECT_EQ (storedSnapshotSlot (sessionFile(), 0, 0, 2), stored);

    // The file is back: the next scan's end brings the plug-in back with its state.
    ASSERT_TRUE (away.moveFileTo (bundle));
    ASSERT_TRUE (engine->scanManager.onAnyScanFinished != nullptr);
    engine->scanManager.onAnyScanFinished();
    ASSERT_TRUE (waitForLoads());
    ASSERT_NE (channel (0).getSlotNode (2), nullptr) << log.text();
    EXPECT_FALSE (channel (0).slots[2].isMissing());
    EXPECT_NEAR (gainIn (0, 2), 0.25f, 1.0e-4f) << "its stored state came with it";
    EXPECT_TRUE (waitUntil ([&] { return slotOnScreen (2).getNameLabel().getText() == gain.name; }));
    pumpMessages (3 * PluginEditWatch::pollIntervalMs);
    EXPECT_FALSE (session().isDirty()) << "the stored plug-in coming back is no edit";

    // A missing plug-in can be removed like any other.
    ASSERT_TRUE (bundle.moveFileTo (away));
    ASSERT_TRUE (session().openSession (sessionFile()));
    ASSERT_TRUE (waitForLoads());
    ASSERT_TRUE (waitUntil ([this] { return component->getRackColumns().getNumColumns() == 1; }));
    ASSERT_TRUE (channel (0).slots[2].isMissing());
    const auto p = juce::Point<float> (20.0f, 10.0f);
    const auto now = juce::Time::getCurrentTime();
    auto& again = slotOnScreen (2);
    again.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p,
                                       juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier), 1.0f, 0, 0, 0, 0,
                                       &again, &again, now, p, now, 1, false));
    ASSERT_GT (alerts.size(), 0);
    EXPECT_EQ (alerts.last().title, "Remove plugin?");
    ASSERT_TRUE (alerts.answerLast (0 /* Remove */));
    EXPECT_FALSE (channel (0).slots[2].isMissing());
    ASSERT_TRUE (session().saveSession());
    EXPECT_TRUE (storedSlot (sessionFile(), 0, 2).isEmpty());
}

//==============================================================================
// A plug-in that cannot load anew (its file went away while it runs) is
// dragged, Alt-dragged and chain-copied: each copy fails, the original stays
// where it was, and the target stays as it was, empty, with no route of the
// copy's and no "missing" entry, through a save and a reopen.
TEST_F (SessionState, AFailedMoveOrCopyLeavesTheTargetEmptyThroughSaveAndReopen)
{
    const auto folder = juce::File (TestHome::path()).getChildFile ("vanishing-plugins");
    const auto vanishing = gainCopiedTo (folder);
    const juce::File bundle (vanishing.fileOrIdentifier);
    addChannels ({ 2, 2 });
    ASSERT_TRUE (loadGain (0, 2, &vanishing));
    ASSERT_EQ (channel (0).setSidechainSource (2, { 2, RackChannel::tapInput }), "");
    auto& columns = component->getRackColumns();
    ASSERT_TRUE (waitUntil ([&] { return columns.getNumColumns() == 3; }));
    ASSERT_TRUE (bundle.moveFileTo (folder.getChildFile ("away")));

    struct Case
    {
        const char* copy;
        std::function<void()> make;
        int channel, slot; // the target
    };
    const Case cases[] = {
        { "dragged onto another channel",
          [&] { column (1).getSlot (3).takeDropFrom (column (0).getSlot (2), false); }, 1, 3 },
        { "Alt-dragged within its channel",
          [&] { column (0).getSlot (4).takeDropFrom (column (0).getSlot (2), true); }, 0, 4 },
        { "its channel's inserts copied onto another",
          [&] { columns.handleChainCopyDrop (column (2), column (0)); }, 2, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.copy);
        c.make();
        ASSERT_TRUE (waitForLoads());
        pumpMessages (50);
        EXPECT_EQ (channel (c.channel).getSlotNode (c.slot), nullptr);
        EXPECT_FALSE (channel (c.channel).slots[(size_t) c.slot].isMissing()) << "a copy is never missing";
        EXPECT_EQ (channel (c.channel).slots[(size_t) c.slot].scSource, -1) << "the copy's route went with it";
        EXPECT_NE (channel (0).getSlotNode (2), nullptr) << "the original stays";
    }
    EXPECT_NE (channel (2).getSlotNode (0), nullptr) << "the rest of the chain was copied";

    ASSERT_TRUE (session().saveSession());
    auto document = juce::parseXML (sessionFile());
    auto* rack = document != nullptr ? document->getChildByName ("Rack") : nullptr;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.copy);
        auto* slot = slotElementOf (rack, c.channel, c.slot);
        ASSERT_NE (slot, nullptr);
        EXPECT_EQ (slot->getChildByName (RackStateXml::pluginTag), nullptr) << "saved once, in its source only";
        EXPECT_FALSE (slot->hasAttribute ("scSource"));
    }
    EXPECT_TRUE (storedSlot (sessionFile(), 0, 2).contains ("vanishing-plugins"));

    ASSERT_TRUE (session().openSession (sessionFile()));
    ASSERT_TRUE (waitForLoads());
    ASSERT_EQ (engine->rackEngine.channels.size(), 3u);
    EXPECT_TRUE (channel (0).slots[2].isMissing()) << "the original, read from the session, is missing";
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.copy);
        EXPECT_EQ (channel (c.channel).getSlotNode (c.slot), nullptr);
        EXPECT_FALSE (channel (c.channel).slots[(size_t) c.slot].isMissing());
    }
}

//==============================================================================
// The device set-up is part of the session: an edit of it (here the input
// channels ticked on the Audio page) is saved with it, and reopening the
// session brings it back, as the program's own choice and no edit.
TEST_F (SessionState, ADeviceEditIsSavedAndReopeningTheSessionKeepsIt)
{
    auto& devices = engine->deviceManager;
    auto* device = devices.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_GE (device->getActiveInputChannels().countNumberOfSetBits(), 2);
    const auto tickInputs = [&] (std::initializer_list<int> inputs)
    {
        auto setup = devices.getAudioDeviceSetup();
        setup.useDefaultInputChannels = false;
        setup.inputChannels.clear();
        for (int input : inputs)
            setup.inputChannels.setBit (input);
        ASSERT_EQ (devices.setAudioDeviceSetup (setup, true), "");
    };

    tickInputs ({ 0 });
    ASSERT_TRUE (runMessagesUntil ([this] { return session().isDirty(); }, 5.0)) << "the device edit marks the session";
    ASSERT_TRUE (session().saveSession());

    tickInputs ({ 0, 1 });
    ASSERT_TRUE (runMessagesUntil ([this] { return session().isDirty(); }, 5.0));
    ASSERT_EQ (devices.getCurrentAudioDevice()->getActiveInputChannels().countNumberOfSetBits(), 2);

    ASSERT_TRUE (session().openSession (sessionFile()));
    ASSERT_TRUE (waitForLoads());
    ASSERT_TRUE (runMessagesUntil ([&] {
        auto* reopened = devices.getCurrentAudioDevice();
        return reopened != nullptr && reopened->getActiveInputChannels().countNumberOfSetBits() == 1;
    }, 10.0)) << "the saved ticks are back: " << log.text();
    EXPECT_TRUE (devices.getCurrentAudioDevice()->getActiveInputChannels()[0]);
    pumpMessages (3 * PluginEditWatch::pollIntervalMs);
    EXPECT_FALSE (session().isDirty()) << "the session's own set-up put back is no edit";
}

//==============================================================================
// A lost device raises no modal alert: the engineer is mid-show.
TEST_F (SessionState, ADeadServerShowsInTheToolbarUntilItIsBack)
{
    auto& drops = component->dropsLabel;
    ASSERT_TRUE (runMessagesUntil ([this] { return engine->hasDeviceSettled(); }, 20.0)) << log.text();
    // The count itself may have grown already: a loaded machine drops blocks.
    ASSERT_TRUE (waitUntil ([&] { return drops.getText().startsWith ("DROPS "); }));

    server.kill();
    // Generous: the toolbar's tick follows the device's stop.
    ASSERT_TRUE (waitUntil ([&] { return drops.getText() == "NO AUDIO\nretrying"; }, 15000)) << log.text();
    EXPECT_EQ (drops.findColour (juce::Label::backgroundColourId), juce::Colour (0xffff0000));
    saveWindowImage (*component, "device-lost-toolbar");
    EXPECT_EQ (alerts.size(), 0) << "no modal alert during a show: " << alerts.last().title;

    ASSERT_TRUE (server.start());
    ASSERT_TRUE (waitUntil ([&] { return drops.getText() == "AUDIO BACK"; }, 60000)) << log.text();
    saveWindowImage (*component, "device-back-toolbar");
    EXPECT_TRUE (waitUntil ([&] { return drops.getText().startsWith ("DROPS "); }, 20000));
    EXPECT_TRUE (log.contains ("[AUDIO] Device lost")) << log.text();
    EXPECT_TRUE (log.contains ("[AUDIO] Device recovered")) << log.text();
    EXPECT_EQ (alerts.size(), 0);
}
} // namespace
} // namespace zq::test
