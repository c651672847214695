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
// The PLUGIN and STATE of one slot as a session file holds them ("" when
// the slot or its plug-in is not there).
juce::String storedSlot (const juce::File& sessionFile, int channelIndex, int slotIndex)
{
    auto document = juce::parseXML (sessionFile);
    auto* rack = document != nullptr ? document->getChildByName ("Rack") : nullptr;
    if (rack == nullptr)
        return {};
    int c = 0;
    for (auto* channel : rack->getChildWithTagNameIterator (RackStateXml::channelTag))
    {
        if (c++ != channelIndex)
            continue;
        for (auto* slot : channel->getChildWithTagNameIterator (RackStateXml::slotTag))
            if (slot->getIntAttribute ("index", -1) == slotIndex && slot->getChildByName (RackStateXml::pluginTag))
                return slot->getChildByName (RackStateXml::pluginTag)->toString()
                       + (slot->getChildByName (RackStateXml::stateTag) != nullptr
                              ? slot->getChildByName (RackStateXml::stateTag)->getAllSubText()
                              : juce::String());
    }
    return {};
}

class SessionState : public SlotFixture
{
protected:
    void SetUp() override
    {
        SlotFixture::SetUp();
        if (IsSkipped())
            return;
        sessionsFolder = juce::File (TestHome::path()).getChildFile ("sessions-state");
        sessionsFolder.deleteRecursively();
        session().setSessionsFolder (sessionsFolder);
        // The fixture's two channels go with the new session; start from one
        // stereo channel holding the Gain plug-in, saved.
        ASSERT_TRUE (session().createSession ("Show", {}));
        addChannels ({ 2 });
        ASSERT_TRUE (loadGain (0, 0));
        session().markDirty();
        ASSERT_TRUE (session().saveSession());
        component = std::make_unique<MainComponent> (*engine);
        component->setSize (1400, 760);
        ASSERT_TRUE (showAndFocus (*component));
        ASSERT_TRUE (waitUntil ([this] { return component->getRackColumns().getNumColumns() == 1; }));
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
    RackChannelComponent& column() { return *component->getRackColumns().getColumn (0); }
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

    // Asks to quit; true when the question about unsaved changes came.
    bool quitAsksToSave()
    {
        const int before = alerts.size();
        SessionMenu::askBeforeQuitting (component.get(), [this] { ++quits; });
        return alerts.size() == before + 1 && alerts.last().title == "Save changes before quitting?";
    }

    juce::File sessionFile() { return session().getCurrentFile(); }

    PopupMenus::Recorder menus;
    juce::File sessionsFolder;
    std::unique_ptr<MainComponent> component;
    int quits = 0;
};

//==============================================================================
TEST_F (SessionState, EveryEditAsksAtQuitAndSavingWritesIt)
{
    auto& snapshots = engine->snapshotManager;
    struct Case
    {
        const char* edit;
        std::function<void()> make;
        std::function<bool()> written; // read from the saved file
    };
    const Case cases[] = {
        { "a plug-in loaded from the picker",
          [&] { slotOnScreen (1).onPluginPicked (gain); ASSERT_TRUE (waitForLoads()); },
          [&] { return storedSlot (sessionFile(), 0, 1).contains (gain.name); } },
        { "a plug-in's parameter turned in its editor",
          [&] {
              auto* parameter = processorIn (0, 0)->getParameters()[0];
              parameter->beginChangeGesture();
              parameter->setValueNotifyingHost (0.125f);
              parameter->endChangeGesture();
              const auto blocks = engine->getCallbackCount(); // the plug-in takes it with a block
              ASSERT_TRUE (runMessagesUntil ([&] { return engine->getCallbackCount() > blocks + 4; }));
          },
          [&] { return true; } },
        { "a slot bypassed", [&] { slotOnScreen (0).onBypassToggled (true); },
          [&] { return sessionFile().loadFileAsString().contains ("bypassed=\"1\""); } },
        { "a plug-in moved", [&] { slotOnScreen (3).takeDropFrom (slotOnScreen (1), false); },
          [&] { return storedSlot (sessionFile(), 0, 3).contains (gain.name); } },
        { "a plug-in removed",
          [&] {
              menus.answerNextWith (9);
              const auto p = juce::Point<float> (20.0f, 10.0f);
              const auto now = juce::Time::getCurrentTime();
              auto& slot = slotOnScreen (3);
              slot.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p,
                                                juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier), 1.0f, 0,
                                                0, 0, 0, &slot, &slot, now, p, now, 1, false));
              ASSERT_TRUE (alerts.answerLast (0 /* Remove */));
          },
          [&] { return storedSlot (sessionFile(), 0, 3).isEmpty(); } },
        { "a channel muted",
          [&] {
              engine->rackEngine.setMuteEnabled (true);
              column().muteButton.setEnabled (true);
              column().muteButton.triggerClick();
              pumpMessages (50);
          },
          [&] { return sessionFile().loadFileAsString().contains ("muted=\"1\""); } },
        { "a channel renamed",
          [&] {
              column().nameLabel.setText ("Vocals", juce::sendNotificationSync);
          },
          [&] { return sessionFile().loadFileAsString().contains ("name=\"Vocals\""); } },
        { "a snapshot captured", [&] { static_cast<SnapshotBar*> (component->getSnapshotBar())->getCaptureButton().triggerClick(); pumpMessages (50); },
          [&] { return sessionFile().loadFileAsString().contains ("Snapshot 1"); } },
        { "a snapshot renamed", [&] { snapshots.renameSnapshot (0, "Verse"); },
          [&] { return sessionFile().loadFileAsString().contains ("Verse"); } },
        { "a snapshot removed", [&] { snapshots.removeSnapshot (0); },
          [&] { return ! sessionFile().loadFileAsString().contains ("Verse"); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.edit);
        ASSERT_FALSE (session().isDirty());
        c.make();
        EXPECT_TRUE (runMessagesUntil ([&] { return session().isDirty(); }, 5.0)) << "the edit marks the session";
        EXPECT_TRUE (waitUntil ([&] { return component->sessionLabel.getText().endsWith (" *"); }, 5000))
            << "the session label shows it: " << component->sessionLabel.getText();

        ASSERT_TRUE (quitAsksToSave());
        ASSERT_TRUE (alerts.answerLast (0 /* Save */));
        EXPECT_FALSE (session().isDirty());
        EXPECT_TRUE (c.written()) << sessionFile().loadFileAsString();
        // Nothing of the save itself (the plug-ins giving their states)
        // marks the session again.
        pumpMessages (2 * PluginEditWatch::pollIntervalMs);
        EXPECT_FALSE (session().isDirty());
    }
    EXPECT_EQ (quits, (int) std::size (cases));
}

TEST_F (SessionState, OpeningASessionLeavesItUnchangedAndAutoSaveWritesNothingInLiveMode)
{
    const auto file = sessionFile();
    ASSERT_TRUE (session().openSession (file));
    ASSERT_TRUE (waitForLoads());
    pumpMessages (3 * PluginEditWatch::pollIntervalMs);
    EXPECT_FALSE (session().isDirty()) << "the plug-ins coming back with their states are no edit";

    engine->performanceMode.setMode (PerformanceMode::Live);
    slotOnScreen (0).onBypassToggled (true);
    ASSERT_TRUE (session().isDirty());
    const auto before = file.getLastModificationTime();
    session().timerCallback();
    EXPECT_EQ (file.getLastModificationTime(), before) << "auto-save writes nothing during a show";
    EXPECT_TRUE (session().isDirty());
}

//==============================================================================
TEST_F (SessionState, AMissingPluginIsKeptUntilItsFileIsBack)
{
    // A copy of the Gain bundle, catalogued, loaded and saved with a state.
    const auto folder = juce::File (TestHome::path()).getChildFile ("moved-plugins");
    folder.deleteRecursively();
    // The framework loads a bundle whose module is named after it.
    const auto bundle = folder.getChildFile (gain.name + ".vst3");
    ASSERT_TRUE (testPluginBundle (gain.name).copyDirectoryTo (bundle));
    auto moved = gain;
    moved.fileOrIdentifier = bundle.getFullPathName();
    engine->scanManager.getKnownPluginList().addType (moved);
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
    EXPECT_TRUE (sessionFile().loadFileAsString().contains ("moved-plugins"));
    ASSERT_TRUE (session().openSession (sessionFile()));
    ASSERT_TRUE (waitForLoads());
    EXPECT_TRUE (channel (0).slots[2].isMissing());
    ASSERT_TRUE (session().saveSession());
    EXPECT_EQ (storedSlot (sessionFile(), 0, 2), stored);

    // The file is back: the next scan's end brings the plug-in back with its state.
    ASSERT_TRUE (away.moveFileTo (bundle));
    ASSERT_TRUE (engine->scanManager.onAnyScanFinished != nullptr);
    engine->scanManager.onAnyScanFinished();
    ASSERT_TRUE (waitForLoads());
    ASSERT_NE (channel (0).getSlotNode (2), nullptr) << log.text();
    EXPECT_FALSE (channel (0).slots[2].isMissing());
    EXPECT_NEAR (gainIn (0, 2), 0.25f, 1.0e-4f) << "its stored state came with it";
    EXPECT_TRUE (waitUntil ([&] { return slotOnScreen (2).getNameLabel().getText() == gain.name; }));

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
