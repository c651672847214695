// Bypass All and Mute All hold through whatever reads stored state: a
// snapshot recalled under them keeps every channel bypassed and silent and
// sets the flags they give back; a snapshot taken or a session saved under
// them stores the channels' own flags; and a session saved under them opens
// in a fresh rack with them on, giving back each channel's flag and Mute
// Enable when they go off. A session written before they were stored opens
// as it always did.

#include "LoadRoadSupport.h"

#include "engine/ChannelMuteProcessor.h"
#include "engine/SessionManager.h"
#include "services/Alerts.h"
#include "engine/SnapshotManager.h"

namespace zq::test
{
namespace
{
struct Flags
{
    bool muted = false, bypassed = false;
    bool operator== (const Flags& other) const { return muted == other.muted && bypassed == other.bypassed; }
};

std::ostream& operator<< (std::ostream& out, const Flags& flags)
{
    return out << (flags.muted ? "muted" : "playing") << (flags.bypassed ? "+bypassed" : "");
}

class GlobalSwitchesTest : public LoadRoadFixture
{
protected:
    GlobalSwitchesTest()
    {
        static int counter = 0;
        root = juce::File (TestHome::path()).getChildFile ("global-switches-" + juce::String (++counter));
        root.deleteRecursively();
    }

    ~GlobalSwitchesTest() override { root.deleteRecursively(); }

    GlobalSwitches& switches() { return engine->globalSwitches; }

    void setFlags (const std::vector<Flags>& wanted)
    {
        for (size_t i = 0; i < wanted.size(); ++i)
        {
            channel ((int) i).setMuted (wanted[i].muted);
            channel ((int) i).setChannelBypassed (wanted[i].bypassed);
        }
    }

    std::vector<Flags> flags()
    {
        std::vector<Flags> found;
        for (auto& c : engine->channels)
            found.push_back ({ c->muted, c->channelBypassed.load() });
        return found;
    }

    // Every channel bypassed and muted, its mute processor engaged: what
    // the audio thread reads to play silence.
    void expectEveryChannelForced()
    {
        ASSERT_FALSE (engine->channels.empty());
        EXPECT_TRUE (engine->muteEnabled.load());
        for (size_t i = 0; i < engine->channels.size(); ++i)
        {
            auto& c = channel ((int) i);
            EXPECT_TRUE (c.muted && c.channelBypassed.load()) << "channel " << i + 1;
            EXPECT_TRUE (c.graph->getMuteProcessor()->muted.load()) << "channel " << i + 1 << " plays";
        }
    }

    static std::vector<Flags> storedFlags (const juce::XmlElement& rack)
    {
        std::vector<Flags> found;
        for (auto* c : rack.getChildWithTagNameIterator ("Channel"))
            found.push_back ({ c->getBoolAttribute ("muted"), c->getBoolAttribute ("channelBypassed") });
        return found;
    }

    void switchBothOn()
    {
        switches().setMuteAll (true);
        switches().setBypassAll (true);
        expectEveryChannelForced();
    }

    void switchBothOff()
    {
        switches().setMuteAll (false);
        switches().setBypassAll (false);
    }

    juce::File root;
};

const std::vector<Flags> stored { { true, true }, { false, false }, { true, false } };
const std::vector<Flags> running { { false, false }, { true, true }, { false, true } };

// A recall in place and one onto another layout (rebuilt from the stored
// rack): both switches hold, no channel plays a block, and off they give
// back the recalled flags and the Mute Enable from before Mute All.
TEST_F (GlobalSwitchesTest, ARecallKeepsThemOnAndSetsTheFlagsTheyGiveBack)
{
    for (const bool sameLayout : { true, false })
    {
        SCOPED_TRACE (sameLayout ? "in place" : "rebuilt");
        engine->removeAllChannels();
        for (int i = 0; i < 3; ++i)
            engine->addChannel (1);
        SnapshotManager snapshots (*engine);
        setFlags (stored);
        snapshots.captureSnapshot ("Stored");
        setFlags (running);
        if (! sameLayout)
            engine->addChannel (2);
        engine->setMuteEnabled (false);
        switchBothOn();

        if (sameLayout)
        {
            ASSERT_TRUE (snapshots.recallSnapshot (0));
        }
        else
        {
            // The rebuild removes the added channel: asked first.
            Alerts::Recorder alerts;
            ASSERT_FALSE (snapshots.recallSnapshot (0));
            ASSERT_TRUE (alerts.answerLast (0)); // "Recall"
        }
        settleMessageLoop();
        EXPECT_TRUE (switches().isMuteAllOn());
        EXPECT_TRUE (switches().isBypassAllOn());
        ASSERT_EQ (engine->channels.size(), 3u);
        expectEveryChannelForced();

        switchBothOff();
        EXPECT_EQ (flags(), stored);
        EXPECT_FALSE (engine->muteEnabled.load());
    }
}

TEST_F (GlobalSwitchesTest, ASnapshotTakenOrUpdatedUnderThemStoresTheChannelsOwnFlags)
{
    for (int i = 0; i < 3; ++i)
        engine->addChannel (1);
    SnapshotManager snapshots (*engine);
    snapshots.captureSnapshot ("Before");
    setFlags (stored);
    switchBothOn();

    snapshots.captureSnapshot ("Captured");
    snapshots.updateSnapshot (0);
    const auto xml = snapshots.createXml();
    for (auto* snapshot : xml->getChildIterator())
        EXPECT_EQ (storedFlags (*snapshot->getChildByName ("Rack")), stored) << snapshot->getStringAttribute ("name");
}

// Saved with both on and Mute Enable armed before, reopened in a fresh rack
// as on the next day.
TEST_F (GlobalSwitchesTest, ASessionSavedUnderThemReopensThemWithTheFlagsTheyGiveBack)
{
    {
        SnapshotManager snapshots (*engine);
        SessionManager::Services services { engine.get(), &snapshots, &mode };
        SessionManager sessions (services, nullptr);
        ASSERT_TRUE (sessions.createSession ("Show", root));
        for (int i = 0; i < 3; ++i)
            engine->addChannel (1);
        setFlags (stored);
        engine->setMuteEnabled (true);
        switchBothOn();
        ASSERT_TRUE (sessions.saveSession());
    }
    const auto file = root.getChildFile ("Show").getChildFile ("session.zqsn");
    const auto written = juce::parseXML (file);
    ASSERT_NE (written, nullptr);
    EXPECT_EQ (storedFlags (*written->getChildByName ("Rack")), stored) << "the channels' own flags";

    makeEngine();
    ASSERT_FALSE (engine->muteEnabled.load()) << "a fresh start";
    SnapshotManager snapshots (*engine);
    SessionManager::Services services { engine.get(), &snapshots, &mode };
    SessionManager sessions (services, nullptr);
    ASSERT_TRUE (sessions.openSession (file));
    settleMessageLoop();
    EXPECT_TRUE (switches().isMuteAllOn());
    EXPECT_TRUE (switches().isBypassAllOn());
    expectEveryChannelForced();
    EXPECT_FALSE (sessions.isDirty());

    switchBothOff();
    EXPECT_EQ (flags(), stored);
    EXPECT_TRUE (engine->muteEnabled.load()) << "as it was before Mute All";
}

// Switched on, they stay on until switched off, whatever is done by hand
// meanwhile: a channel bypassed or muted by hand plays as asked, Mute
// Enable switched off lets the mutes go, a channel added is held with the
// others. Off, every channel has the flag it had before they came on (the
// changes by hand are lost) and Mute Enable is what it was; a session saved
// in between, reopened on the next day, gives back the same.
TEST_F (GlobalSwitchesTest, WhatIsSwitchedByHandLeavesThemOnAndOffTheyGiveBackEveryChannelsOwnFlag)
{
    for (const bool throughASave : { false, true })
    {
        SCOPED_TRACE (throughASave ? "saved and reopened in between" : "in one run");
        makeEngine();
        const auto sessionRoot = root.getChildFile (throughASave ? "saved" : "unsaved");
        auto snapshots = std::make_unique<SnapshotManager> (*engine);
        SessionManager::Services services { engine.get(), snapshots.get(), &mode };
        auto sessions = std::make_unique<SessionManager> (services, nullptr);
        ASSERT_TRUE (sessions->createSession ("Show", sessionRoot));
        for (int i = 0; i < 3; ++i)
            engine->addChannel (1);
        setFlags (stored);
        engine->setMuteEnabled (true);
        switchBothOn();

        channel (0).setChannelBypassed (false);
        channel (0).setMuted (false);
        channel (2).setChannelBypassed (false);
        engine->setMuteEnabled (false);
        engine->addChannel (1);
        settleMessageLoop();
        ASSERT_TRUE (switches().isMuteAllOn()) << "the hand does not put Mute All out";
        ASSERT_TRUE (switches().isBypassAllOn()) << "the hand does not put Bypass All out";
        EXPECT_TRUE (channel (3).muted && channel (3).channelBypassed.load()) << "the added channel is held";

        if (throughASave)
        {
            ASSERT_TRUE (sessions->saveSession());
            const auto file = sessions->getCurrentFile();
            sessions.reset();
            snapshots.reset();
            makeEngine();
            snapshots = std::make_unique<SnapshotManager> (*engine);
            services = { engine.get(), snapshots.get(), &mode };
            sessions = std::make_unique<SessionManager> (services, nullptr);
            ASSERT_TRUE (sessions->openSession (file));
            settleMessageLoop();
            ASSERT_TRUE (switches().isMuteAllOn());
            ASSERT_TRUE (switches().isBypassAllOn());
            expectEveryChannelForced();
        }

        switchBothOff();
        auto expected = stored;
        expected.push_back ({ false, false });
        EXPECT_EQ (flags(), expected);
        EXPECT_TRUE (engine->muteEnabled.load()) << "as it was before Mute All";
        EXPECT_FALSE (switches().isMuteAllOn() || switches().isBypassAllOn());
    }
}

// A file without the switches opens with the flags it stores and both
// switches off, also over a rack that has them on.
TEST_F (GlobalSwitchesTest, AnOlderSessionOpensWithTheFlagsItStores)
{
    const auto file = root.getChildFile ("older.zqsn");
    ASSERT_TRUE (root.createDirectory());
    ASSERT_TRUE (file.replaceWithText (
        "<Session schemaVersion=\"1\"><Rack schemaVersion=\"1\">"
        "<Channel schemaVersion=\"1\" name=\"A\" type=\"mono\" channelBypassed=\"1\" muted=\"1\"/>"
        "<Channel schemaVersion=\"1\" name=\"B\" type=\"mono\" channelBypassed=\"0\" muted=\"0\"/>"
        "<Channel schemaVersion=\"1\" name=\"C\" type=\"mono\" channelBypassed=\"0\" muted=\"1\"/>"
        "</Rack></Session>"));
    engine->addChannel (1);
    switchBothOn();

    SnapshotManager snapshots (*engine);
    SessionManager::Services services { engine.get(), &snapshots, &mode };
    SessionManager sessions (services, nullptr);
    ASSERT_TRUE (sessions.openSession (file));
    settleMessageLoop();
    EXPECT_FALSE (switches().isMuteAllOn());
    EXPECT_FALSE (switches().isBypassAllOn());
    EXPECT_EQ (flags(), stored);
}
} // namespace
} // namespace zq::test
