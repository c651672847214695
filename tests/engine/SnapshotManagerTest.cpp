// Snapshots of the whole rack: a recall onto the same layout keeps every
// plug-in instance that stays and only gives it its stored state; another
// layout rebuilds the rack and tells the views first, after a question when
// it removes channels, and never in Live Mode. The list keeps its
// names, order and current snapshot through captures, removals and moves,
// and reads back from a session file as far as the file allows.

#include "LoadRoadSupport.h"

#include "engine/SnapshotManager.h"
#include "harness/ChangeCounter.h"
#include "services/Alerts.h"

namespace zq::test
{
namespace
{
class Snapshots : public LoadRoadFixture
{
protected:
    Snapshots()
    {
        engine->onChannelListReplaced = [this] { ++announcements; };
        snapshots.addChangeListener (&messages);
    }

    ~Snapshots() override { snapshots.removeChangeListener (&messages); }

    // A stereo channel with two plug-ins and a mono one with one.
    void buildRack()
    {
        engine->addChannel (2);
        engine->addChannel (1);
        const auto gain = known ("ZQ Test Gain");
        ASSERT_EQ (load (channel (0), 0, gain).text, "");
        ASSERT_EQ (load (channel (0), 1, known ("ZQ Test Latency")).text, "");
        ASSERT_EQ (load (channel (1), 0, gain).text, "");
    }

    void setGains (float first, float second)
    {
        processorIn (channel (0), 0)->getParameters()[0]->setValueNotifyingHost (first);
        processorIn (channel (1), 0)->getParameters()[0]->setValueNotifyingHost (second);
    }

    std::vector<juce::AudioProcessor*> instances()
    {
        return { processorIn (channel (0), 0), processorIn (channel (0), 1), processorIn (channel (1), 0) };
    }

    juce::StringArray names() const
    {
        juce::StringArray list;
        for (int i = 0; i < snapshots.getNumSnapshots(); ++i)
            list.add (snapshots.getSnapshotName (i));
        return list;
    }

    // Whether an operation announced a change (messages are asynchronous).
    bool announces (const std::function<void()>& operation)
    {
        settleMessageLoop();
        messages.count = 0;
        operation();
        settleMessageLoop();
        return messages.count > 0;
    }

    static juce::String textOf (const juce::XmlElement& element)
    {
        return element.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    }

    juce::String storedRackText (int index) const
    {
        const auto xml = snapshots.createXml();
        return textOf (*xml->getChildElement (index)->getChildByName ("Rack"));
    }

    // One snapshot per letter, named by it, without a stored rack, and the
    // given current index.
    void setList (const char* letters, int current)
    {
        juce::XmlElement list ("Snapshots");
        list.setAttribute ("currentIndex", current);
        for (const auto* letter = letters; *letter != 0; ++letter)
            list.createNewChildElement ("Snapshot")->setAttribute ("name", juce::String::charToString (*letter));
        ASSERT_TRUE (snapshots.restoreFromXml (list));
        ASSERT_EQ (snapshots.getCurrentIndex(), current);
    }

    int announcements = 0;
    ChangeCounter messages;
    Alerts::Recorder alerts;
    SnapshotManager snapshots { *engine };
};

TEST_F (Snapshots, CapturedRenamedMovedAndRecalledInPlaceTheyKeepEveryPluginInstance)
{
    buildRack();
    setGains (0.2f, 0.4f);
    snapshots.captureSnapshot();
    EXPECT_EQ (snapshots.getSnapshotName (0), "Snapshot 1");

    const auto defaultName = channel (1).getDefaultName();
    setGains (0.7f, 0.9f);
    channel (0).slots[1].bypassed = true;
    channel (0).applySlotBypass (1);
    channel (1).setName ("Bass");
    snapshots.captureSnapshot ("Chorus");
    EXPECT_EQ (snapshots.getCurrentIndex(), 1);

    snapshots.renameSnapshot (0, "Verse");
    snapshots.moveSnapshot (0, 1);
    EXPECT_EQ (names(), juce::StringArray ({ "Chorus", "Verse" }));
    EXPECT_EQ (snapshots.getCurrentIndex(), 0) << "the current snapshot moved along";

    const auto running = instances();
    ASSERT_TRUE (snapshots.recallSnapshot (1));
    EXPECT_EQ (engine->pendingLoadCount.load(), 0) << "no plug-in is reloaded";
    EXPECT_EQ (instances(), running);
    EXPECT_FLOAT_EQ (gainOf (*processorIn (channel (0), 0)), 0.2f);
    EXPECT_FLOAT_EQ (gainOf (*processorIn (channel (1), 0)), 0.4f);
    EXPECT_FALSE (channel (0).getSlotNode (1)->isBypassed());
    EXPECT_EQ (channel (1).name, defaultName) << "the verse was taken before the name was set";
    EXPECT_EQ (snapshots.getCurrentIndex(), 1);

    ASSERT_TRUE (snapshots.recallSnapshot (0));
    EXPECT_EQ (instances(), running);
    EXPECT_FLOAT_EQ (gainOf (*processorIn (channel (0), 0)), 0.7f);
    EXPECT_FLOAT_EQ (gainOf (*processorIn (channel (1), 0)), 0.9f);
    EXPECT_TRUE (channel (0).getSlotNode (1)->isBypassed());
    EXPECT_EQ (channel (1).name, "Bass");
    EXPECT_EQ (announcements, 0) << "the channel list was never replaced";
}

TEST_F (Snapshots, ARecallOntoAnotherLayoutRebuildsTheRackAndAnnouncesItFirst)
{
    struct Case
    {
        const char* name;
        std::function<void()> change; // what makes the running layout differ
        const char* expectedLog;
        const char* removedChannel; // named by the question first; null: no question
    };
    const Case cases[] = {
        { "one channel fewer", [this] { engine->removeChannel (1); },
          "Snapshot recall: layout mismatch (current 1 ch vs snapshot 2 ch) - falling back to full restore.", nullptr },
        { "one channel more", [this] { channel (engine->addChannel (1)).setName ("Keys"); },
          "Snapshot recall: layout mismatch (current 3 ch vs snapshot 2 ch) - falling back to full restore.", "Keys" },
        { "same count, other widths", [this]
          {
              engine->removeChannel (1);
              engine->addChannel (2);
          },
          "Snapshot recall: layout mismatch (current 2 ch vs snapshot 2 ch) - falling back to full restore.", nullptr },
    };

    buildRack();
    setGains (0.25f, 0.75f);
    snapshots.captureSnapshot();
    const auto stored = storedRackText (0);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        c.change();
        announcements = 0;
        log.clear();
        alerts.clear();

        int channelsSeenByTheAnnouncement = -1;
        engine->onChannelListReplaced = [&]
        {
            ++announcements;
            channelsSeenByTheAnnouncement = (int) engine->channels.size();
        };

        if (c.removedChannel != nullptr)
        {
            const auto channelsBefore = engine->channels.size();
            ASSERT_FALSE (snapshots.recallSnapshot (0)) << "it waits for the answer";
            ASSERT_EQ (alerts.size(), 1);
            EXPECT_EQ (alerts.last().title, "Remove channels?");
            EXPECT_TRUE (alerts.last().message.contains (juce::String ("\"") + c.removedChannel + "\""))
                << alerts.last().message;
            EXPECT_EQ (engine->channels.size(), channelsBefore);
            EXPECT_EQ (announcements, 0);
            ASSERT_TRUE (alerts.answerLast (0)); // "Recall"
        }
        else
        {
            ASSERT_TRUE (snapshots.recallSnapshot (0));
            EXPECT_EQ (alerts.size(), 0);
        }
        EXPECT_TRUE (log.hasLine (c.expectedLog)) << log.text();
        EXPECT_EQ (announcements, 1);
        EXPECT_GT (channelsSeenByTheAnnouncement, 0) << "announced while the old channels still existed";
        ASSERT_TRUE (waitForPendingLoads());

        ASSERT_EQ (engine->channels.size(), 2u);
        EXPECT_EQ (textOf (*engine->saveToXml()), stored) << "the whole rack as it was captured";
        EXPECT_EQ (snapshots.getCurrentIndex(), 0);
    }
}

// The question is answered later: a "Cancel" leaves the rack and its
// channels as they play; Live Mode begun before the answer never rebuilds
// the rack, and a "Recall" then recalls the snapshot in place on the rack's
// first channels, the one added since playing on.
TEST_F (Snapshots, ARecallThatWouldRemoveChannelsChangesNothingUnlessConfirmedInConfigMode)
{
    buildRack();
    snapshots.captureSnapshot ("Two");
    engine->addChannel (1);
    snapshots.captureSnapshot ("Three");
    const auto running = instances();

    const struct
    {
        const char* what;
        int button; // 0 "Recall", 1 "Cancel"
        bool liveBeforeTheAnswer;
    } answers[] = { { "Cancel", 1, false }, { "Recall after Live Mode began", 0, true } };
    for (const auto& a : answers)
    {
        SCOPED_TRACE (a.what);
        alerts.clear();
        ASSERT_FALSE (snapshots.recallSnapshot (0));
        ASSERT_EQ (alerts.size(), 1);
        EXPECT_EQ (alerts.last().title, "Remove channels?");
        if (a.liveBeforeTheAnswer)
            mode.setMode (PerformanceMode::Live);
        ASSERT_TRUE (alerts.answer (0, a.button));
        settleMessageLoop();

        EXPECT_EQ (engine->channels.size(), 3u);
        EXPECT_EQ (instances(), running);
        EXPECT_EQ (engine->pendingLoadCount.load(), 0);
        EXPECT_EQ (snapshots.getCurrentIndex(), a.liveBeforeTheAnswer ? 0 : 1);
        EXPECT_EQ (alerts.newestTitled ("Snapshot needs Config Mode"), -1);
    }
    EXPECT_EQ (announcements, 0);
}

// On stage a recall never rebuilds the rack: a snapshot with a channel more
// than the rack changes nothing, no plug-in loads again, and a notice names
// what was not recalled. Stepping passes over such snapshots to the next one
// it can recall in place, so Space and the MIDI steps never stop at one.
TEST_F (Snapshots, InLiveModeARecallThatWouldRebuildTheRackChangesNothingAndTheStepsGoPastIt)
{
    buildRack();
    engine->addChannel (1);
    ASSERT_EQ (load (channel (2), 0, known ("ZQ Test Latency")).text, "");
    engine->addChannel (2);
    snapshots.captureSnapshot ("Four"); // 1: four channels
    ASSERT_TRUE (engine->removeChannel (3));
    snapshots.captureSnapshot ("Verse");  // 2
    snapshots.captureSnapshot ("Chorus"); // 3
    auto running = instances();
    running.push_back (processorIn (channel (2), 0));
    const auto playing = [&] {
        auto now = instances();
        now.push_back (processorIn (channel (2), 0));
        return now;
    };
    mode.setMode (PerformanceMode::Live);
    settleMessageLoop();

    const auto noticeText = [&] {
        const int notice = alerts.newestTitled ("Snapshot needs Config Mode");
        return notice >= 0 ? alerts[notice].message : juce::String ("(no notice)");
    };

    ASSERT_FALSE (snapshots.recallSnapshot (0));
    EXPECT_TRUE (log.hasLine ("Snapshot recall: layout mismatch (current 3 ch vs snapshot 4 ch) - not recalled in Live Mode."))
        << log.text();
    EXPECT_TRUE (noticeText().startsWith ("Snapshot \"1. Four\" was not recalled")) << noticeText();
    EXPECT_EQ (snapshots.getCurrentIndex(), 2);

    const struct
    {
        int current, direction, currentAfter;
        const char* steppedTo; // null: the step recalled nothing
    } steps[] = {
        { 2, 1, 1, "\"2. Verse\"" },   // from the last round to the first, passed over
        { 1, -1, 2, "\"3. Chorus\"" }, // back from the second, passed over and round
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (juce::String (step.current) + (step.direction > 0 ? " next" : " previous"));
        ASSERT_TRUE (snapshots.recallSnapshot (step.current));
        alerts.clear();
        EXPECT_TRUE (step.direction > 0 ? snapshots.recallNext() : snapshots.recallPrevious());
        EXPECT_EQ (snapshots.getCurrentIndex(), step.currentAfter);
        EXPECT_TRUE (noticeText().contains ("\"1. Four\"")) << noticeText();
        EXPECT_TRUE (noticeText().contains ("Stepped on to " + juce::String (step.steppedTo))) << noticeText();
    }

    // The only other snapshot is passed over: the step comes back to the
    // one that plays and recalls nothing.
    ASSERT_TRUE (snapshots.recallSnapshot (1));
    snapshots.removeSnapshot (2);
    ASSERT_EQ (snapshots.getCurrentIndex(), 1);
    alerts.clear();
    EXPECT_FALSE (snapshots.recallNext());
    EXPECT_EQ (snapshots.getCurrentIndex(), 1);
    EXPECT_TRUE (noticeText().contains ("\"1. Four\"")) << noticeText();
    EXPECT_FALSE (noticeText().contains ("Stepped on to")) << noticeText();

    EXPECT_EQ (engine->channels.size(), 3u);
    EXPECT_EQ (playing(), running) << "no plug-in was loaded again";
    EXPECT_EQ (engine->pendingLoadCount.load(), 0);
    EXPECT_EQ (announcements, 0) << "the channel list was never replaced";
}

// A channel added on stage comes after the rack's channels: a snapshot
// taken before is recalled in place on the channels it has, in Live Mode,
// and the added channel plays on as it is; every plug-in that stays keeps
// its instance. A snapshot whose channels are not the rack's first ones
// (another mono and stereo) stays refused, and Config Mode still asks
// before the rebuild that removes the added channel.
TEST_F (Snapshots, InLiveModeASnapshotOfTheRacksFirstChannelsIsRecalledOnThemAndAddedChannelsPlayOn)
{
    buildRack();
    setGains (0.25f, 0.5f);
    snapshots.captureSnapshot ("Verse");
    setGains (0.75f, 1.0f);
    snapshots.captureSnapshot ("Chorus"); // current: Space steps round to the verse
    const auto running = instances();
    mode.setMode (PerformanceMode::Live);
    settleMessageLoop();
    engine->addChannel (1);
    channel (2).setChannelBypassed (true);
    log.clear();

    ASSERT_TRUE (snapshots.recallNext());
    EXPECT_EQ (snapshots.getCurrentIndex(), 0);
    EXPECT_FLOAT_EQ (processorIn (channel (0), 0)->getParameters()[0]->getValue(), 0.25f);
    EXPECT_FLOAT_EQ (processorIn (channel (1), 0)->getParameters()[0]->getValue(), 0.5f);
    EXPECT_EQ (instances(), running) << "no plug-in was loaded again";
    ASSERT_EQ (engine->channels.size(), 3u);
    EXPECT_TRUE (channel (2).channelBypassed.load()) << "the added channel plays on as it is";
    EXPECT_EQ (alerts.newestTitled ("Snapshot needs Config Mode"), -1);
    EXPECT_TRUE (log.hasLine ("Snapshot recall: \"1. Verse\" recalled in Live Mode on the rack's first 2 channel(s); "
                              "the 1 added after them play on as they are."))
        << log.text();
    EXPECT_EQ (announcements, 0) << "the channel list was never replaced";

    // Two stereo channels are not the rack's first ones.
    juce::XmlElement list ("Snapshots");
    auto* other = list.createNewChildElement ("Snapshot");
    other->setAttribute ("name", "Other");
    auto* rack = other->createNewChildElement ("Rack");
    for (int i = 0; i < 2; ++i)
        rack->createNewChildElement ("Channel")->setAttribute ("type", "stereo");
    list.addChildElement (new juce::XmlElement (*snapshots.createXml()->getChildElement (0)));
    ASSERT_TRUE (snapshots.restoreFromXml (list));
    EXPECT_FALSE (snapshots.recallSnapshot (0));
    EXPECT_GE (alerts.newestTitled ("Snapshot needs Config Mode"), 0);
    EXPECT_EQ (instances(), running);

    mode.setMode (PerformanceMode::Config);
    settleMessageLoop();
    EXPECT_FALSE (snapshots.recallSnapshot (1)) << "the rebuild waits for the answer";
    EXPECT_GE (alerts.newestTitled ("Remove channels?"), 0);
    EXPECT_EQ (engine->channels.size(), 3u);
}

TEST_F (Snapshots, AChannelTypeWrittenInAnotherCaseCountsAsMonoForTheLayout)
{
    engine->addChannel (2);
    juce::XmlElement list ("Snapshots");
    auto* snapshot = list.createNewChildElement ("Snapshot");
    snapshot->setAttribute ("name", "Hand-edited");
    auto* rack = snapshot->createNewChildElement ("Rack");
    rack->createNewChildElement ("Channel")->setAttribute ("type", "Stereo");
    ASSERT_TRUE (snapshots.restoreFromXml (list));

    ASSERT_TRUE (snapshots.recallSnapshot (0));
    EXPECT_TRUE (log.hasLine ("Snapshot recall: layout mismatch (current 1 ch vs snapshot 1 ch) - falling back to full restore."))
        << log.text();
    ASSERT_EQ (engine->channels.size(), 1u);
    EXPECT_EQ (channel (0).numChannels, 1);
}

TEST_F (Snapshots, TheListKeepsNamesOrderAndCurrentSnapshotThroughEveryChange)
{
    // Names count positions at capture time and need not stay unique.
    for (int i = 0; i < 3; ++i)
        snapshots.captureSnapshot();
    EXPECT_EQ (names(), juce::StringArray ({ "Snapshot 1", "Snapshot 2", "Snapshot 3" }));
    EXPECT_EQ (snapshots.getCurrentIndex(), 2);

    snapshots.removeSnapshot (0);
    snapshots.captureSnapshot();
    EXPECT_EQ (names(), juce::StringArray ({ "Snapshot 2", "Snapshot 3", "Snapshot 3" }));

    // A removal keeps the current index on the snapshot it named; removing
    // the current snapshot itself leaves none current.
    struct Removal
    {
        int index, currentBefore;
        const char* orderAfter;
        int currentAfter;
    };
    const Removal removals[] = {
        { 1, 2, "ACD", 1 },   // an earlier one: the index moves down with C
        { 0, 3, "BCD", 2 },
        { 2, 1, "ABD", 1 },   // a later one: the index stays
        { 2, 2, "ABD", -1 },  // the current one
        { 3, 3, "ABC", -1 },  // the current one at the end
        { 0, -1, "BCD", -1 }, // none current stays none
        { 4, 2, "ABCD", 2 },  // outside the list
        { -1, 2, "ABCD", 2 },
    };
    for (const auto& r : removals)
    {
        setList ("ABCD", r.currentBefore);
        snapshots.removeSnapshot (r.index);
        const auto what = "remove " + std::to_string (r.index) + ", current " + std::to_string (r.currentBefore);
        EXPECT_EQ (names().joinIntoString (""), r.orderAfter) << what;
        EXPECT_EQ (snapshots.getCurrentIndex(), r.currentAfter) << what;
    }

    setList ("A", 0);
    snapshots.removeSnapshot (0);
    EXPECT_EQ (snapshots.getCurrentIndex(), -1);
    EXPECT_EQ (snapshots.getNumSnapshots(), 0);

    struct Move
    {
        int from, to, currentBefore;
        const char* orderAfter;
        int currentAfter;
    };
    const Move moves[] = {
        { 0, 5, 0, "BCDA", 3 },  // beyond the end: to the end
        { 0, 2, 1, "BCAD", 0 },  // the current one closes up
        { 3, 0, 1, "DABC", 2 },  // the current one makes room
        { 2, -3, 3, "CABD", 3 }, // before the start: to the start
        { 1, 1, 1, "ABCD", 1 },  // no move
        { 4, 0, 2, "ABCD", 2 },  // from outside the list
        { -1, 0, 2, "ABCD", 2 },
    };
    for (const auto& m : moves)
    {
        snapshots.clearSnapshots();
        for (const char* name : { "A", "B", "C", "D" })
            snapshots.captureSnapshot (name);
        ASSERT_TRUE (snapshots.recallSnapshot (m.currentBefore));

        const bool changes = juce::String (m.orderAfter) != "ABCD";
        EXPECT_EQ (announces ([&] { snapshots.moveSnapshot (m.from, m.to); }), changes)
            << m.from << " -> " << m.to;
        EXPECT_EQ (names().joinIntoString (""), m.orderAfter) << m.from << " -> " << m.to;
        EXPECT_EQ (snapshots.getCurrentIndex(), m.currentAfter) << m.from << " -> " << m.to;
    }
}

TEST_F (Snapshots, EveryChangeIsAnnouncedAndAnythingOutOfRangeChangesNothing)
{
    buildRack();
    EXPECT_TRUE (announces ([&] { snapshots.captureSnapshot(); }));
    EXPECT_TRUE (announces ([&] { snapshots.captureSnapshot(); }));
    EXPECT_TRUE (announces ([&] { snapshots.renameSnapshot (0, "Intro"); }));
    setGains (0.1f, 0.1f);
    EXPECT_TRUE (announces ([&] { snapshots.updateSnapshot (0); }));
    EXPECT_TRUE (announces ([&] { EXPECT_TRUE (snapshots.recallSnapshot (0)); }));
    EXPECT_EQ (snapshots.getSnapshotName (0), "Intro") << "an update keeps the name";
    EXPECT_EQ (snapshots.getCurrentIndex(), 0);

    const auto before = snapshots.createXml()->toString();
    for (int index : { -1, 2, 99 })
    {
        EXPECT_FALSE (announces ([&]
        {
            snapshots.renameSnapshot (index, "x");
            snapshots.updateSnapshot (index);
            snapshots.removeSnapshot (index);
            EXPECT_FALSE (snapshots.recallSnapshot (index));
        })) << index;
        EXPECT_EQ (snapshots.getSnapshotName (index), "");
    }
    EXPECT_EQ (snapshots.createXml()->toString(), before);

    EXPECT_TRUE (announces ([&] { snapshots.clearSnapshots(); }));
    EXPECT_FALSE (announces ([&] { snapshots.clearSnapshots(); })) << "an empty list stays quiet";
    EXPECT_EQ (snapshots.createXml(), nullptr) << "no element for an empty list";
    EXPECT_EQ (announcements, 0);
}

TEST_F (Snapshots, TheListGoesIntoASessionElementAndComesBackAsFarAsTheElementAllows)
{
    buildRack();
    snapshots.captureSnapshot ("A & \"B\"");
    setGains (0.6f, 0.6f);
    snapshots.captureSnapshot();
    ASSERT_TRUE (snapshots.recallSnapshot (0));

    const auto xml = snapshots.createXml();
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "Snapshots");
    EXPECT_EQ (xml->getAttributeName (0), "schemaVersion");
    EXPECT_EQ (xml->getAttributeValue (0), "1");
    EXPECT_EQ (xml->getAttributeName (1), "currentIndex");
    EXPECT_EQ (xml->getAttributeValue (1), "0");
    ASSERT_EQ (xml->getNumChildElements(), 2);
    EXPECT_EQ (xml->getChildElement (0)->getStringAttribute ("name"), "A & \"B\"");
    EXPECT_EQ (xml->getChildElement (0)->getNumChildElements(), 1);

    SnapshotManager reread (*engine);
    ASSERT_TRUE (reread.restoreFromXml (*xml));
    EXPECT_EQ (textOf (*reread.createXml()), textOf (*xml));

    // What a damaged or hand-edited file may hold.
    struct Case
    {
        const char* text;
        bool accepted;
        int count;
        int current;
    };
    const Case cases[] = {
        { "<Snapshots currentIndex='7'><Snapshot name='a'/><Snapshot name='b'/></Snapshots>", true, 2, 1 },
        { "<Snapshots><Snapshot name='a'/></Snapshots>", true, 1, -1 },
        { "<Snapshots currentIndex='-5'><Snapshot/></Snapshots>", true, 1, -1 },
        { "<snapshots currentIndex='0'><snapshot name='a'><rack/></snapshot><Other/></snapshots>", true, 1, 0 },
        { "<Snapshotz currentIndex='0'><Snapshot name='a'/></Snapshotz>", false, 2, 1 },
    };
    for (const auto& c : cases)
    {
        SnapshotManager manager (*engine);
        manager.captureSnapshot();
        manager.captureSnapshot();
        const auto element = juce::parseXML (c.text);
        ASSERT_NE (element, nullptr) << c.text;
        EXPECT_EQ (manager.restoreFromXml (*element), c.accepted) << c.text;
        EXPECT_EQ (manager.getNumSnapshots(), c.count) << c.text;
        EXPECT_EQ (manager.getCurrentIndex(), c.current) << c.text;
    }

    // A snapshot without a rack cannot be recalled; one in any letter case can.
    SnapshotManager manager (*engine);
    ASSERT_TRUE (manager.restoreFromXml (*juce::parseXML ("<Snapshots><Snapshot name='none'/>"
                                                          "<Snapshot name='lower'><rack/></Snapshot></Snapshots>")));
    EXPECT_FALSE (manager.recallSnapshot (0));
    EXPECT_EQ (manager.getCurrentIndex(), -1);
    alerts.clear();
    EXPECT_FALSE (manager.recallSnapshot (1)) << "it would remove every channel: asked first";
    ASSERT_TRUE (alerts.answerLast (0));
    EXPECT_TRUE (engine->channels.empty()) << "an empty rack, restored in full";
    EXPECT_EQ (manager.getCurrentIndex(), 1);
}
} // namespace
} // namespace zq::test
