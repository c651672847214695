// The rack state XML: the whole rack, one channel and one slot come back as
// they were written, plug-in states byte for byte; a snapshot changes only
// what differs; and a damaged, hand-edited or hostile file restores what it
// can, says what it skipped, and runs no plug-in from outside the catalogue
// and the VST3 folders.

#include "LoadRoadSupport.h"

#include "engine/RackStateXml.h"

#include <dlfcn.h>

namespace zq::test
{
namespace
{
// Checks the rack's XML round trip: a rack, channel or slot is written with saveToXml or
// saveSlotToXml, read back through restoreFromXml, restoreSlotFromXml or applySnapshotXml, and
// written again, and the two texts are compared. buildRack fills a rack of two stereo channels and
// one mono channel with non-default content for the round trips to carry. textOf renders an
// element on one line without a header, so equal trees compare as equal strings, and slotsOf
// compares only a channel's slot elements. Restored plug-ins arrive through the pending-load
// count, so each test calls waitForPendingLoads before it reads slots or saves again.
class RackXml : public LoadRoadFixture
{
protected:
    // A stereo channel with two plug-ins in non-default states, a bypassed
    // slot, a route and a name; a mono channel with a plug-in in a bypassed
    // channel, muted, with a colour tag.
    void buildRack()
    {
        // Channel 2, a second stereo channel left empty here, is the target for the channel preset
        // and slot copies below.
        engine->addChannel (2);
        engine->addChannel (1);
        engine->addChannel (2);
        const auto gain = known ("ZQ Test Gain");
        const auto latency = known ("ZQ Test Latency");

        auto& first = channel (0);
        first.setName ("Vox");
        // An empty text from load means the plug-in went in; a failure stops the set-up here.
        ASSERT_EQ (load (first, 0, gain).text, "");
        // Parameter 0 is moved away from its factory value so the saved State must carry it;
        // gainOf later reads this 0.3 back.
        processorIn (first, 0)->getParameters()[0]->setValueNotifyingHost (0.3f);
        ASSERT_EQ (load (first, 2, latency).text, "");
        processorIn (first, 2)->getParameters()[0]->setValueNotifyingHost (0.6f);
        // The bypass flag and the node's bypass are separate: the flag is set first, then
        // applySlotBypass carries it to the node, and the tests check both after a restore.
        first.slots[2].bypassed = true;
        first.applySlotBypass (2);
        // Slot 4 stays empty but gets a route from channel 1's input tap, so the round trip covers
        // a route without a plug-in.
        ASSERT_EQ (first.setSidechainSource (4, { 1, RackChannel::tapInput }), "");

        auto& second = channel (1);
        ASSERT_EQ (load (second, 1, gain).text, "");
        processorIn (second, 1)->getParameters()[0]->setValueNotifyingHost (0.9f);
        second.setChannelBypassed (true);
        second.setMuted (true);
        // A tag with its top byte set checks that all 32 bits survive the hexadecimal attribute.
        second.colourTag = 0xff3a7bd5;
    }

    static juce::String textOf (const juce::XmlElement& element)
    {
        // One line and no XML declaration, so two equal trees give equal strings and any
        // difference shows as a plain string diff.
        return element.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    }

    static juce::String slotsOf (const juce::XmlElement& channelElement)
    {
        juce::String text;
        // Only the children are joined, one per line; the channel's own attributes, such as its
        // physical channels, differ between source and target and are left out.
        for (auto* slot : channelElement.getChildIterator())
            text << textOf (*slot) << "\n";
        return text;
    }

    std::unique_ptr<juce::XmlElement> parse (const juce::String& text)
    {
        // parseXML gives null on malformed text; EXPECT_NE reports the text but still returns, so
        // the caller stops with its own assert.
        auto element = juce::parseXML (text);
        EXPECT_NE (element, nullptr) << text;
        return element;
    }
};

TEST_F (RackXml, TheWholeRackComesBackAsItWasWritten)
{
    buildRack();
    // The editor window's place and size travel with the slot.
    const juce::NamedValueSet windowGeometry { { "zqWindowX", -1700 }, { "zqWindowY", 40 }, { "zqWindowW", 900 },
                                               { "zqWindowH", 700 } };
    // Geometry lives in the slot node's properties and is written as attributes of the Slot
    // element, which the edits further down rely on.
    channel (0).getSlotNode (0)->properties = windowGeometry;
    const auto written = engine->saveToXml();
    ASSERT_NE (written, nullptr);
    // The first Slot of the first Channel carries a State child, so the plug-in's state is in the
    // file.
    EXPECT_EQ (written->getChildByName ("Channel")->getChildElement (0)->getChildByName ("State") != nullptr, true);
    // Kept to show that the restore replaces the instance rather than reusing it.
    const auto nodeBefore = channel (0).slots[0].nodeId;

    // restoreFromXml returns before the plug-ins exist; a pendingLoadCount above zero right after
    // it shows they were queued.
    ASSERT_TRUE (engine->restoreFromXml (*written));
    EXPECT_GT (engine->pendingLoadCount.load(), 0) << "plug-ins come back through the asynchronous load road";
    ASSERT_TRUE (waitForPendingLoads());

    EXPECT_NE (channel (0).slots[0].nodeId, nodeBefore) << "a new instance";
    EXPECT_EQ (channel (0).getSlotNode (0)->properties, windowGeometry);
    EXPECT_TRUE (channel (0).getSlotNode (2)->properties.isEmpty()) << "no window, no geometry";
    const auto rewritten = engine->saveToXml();
    // The second save matches the first character for character, Base64 states and window geometry
    // included.
    EXPECT_EQ (textOf (*rewritten), textOf (*written));
    EXPECT_TRUE (channel (0).getSlotNode (2)->isBypassed());
    EXPECT_TRUE (channel (1).getSlotNode (1)->isBypassed());
    EXPECT_TRUE (engine->outputTapInUse.load() == false) << "the only route is from an input";

    // An edited file's place and size are bounded: no larger than a screen,
    // no farther than the window system reaches.
    auto* slot = written->getChildByName ("Channel")->getChildElement (0);
    // -2147483648 is the smallest int, 2147483647 the largest, and 99999999999 does not fit an int
    // at all; each must be brought within bounds.
    slot->setAttribute ("zqWindowX", "-2147483648");
    slot->setAttribute ("zqWindowW", "2147483647");
    slot->setAttribute ("zqWindowH", "99999999999");
    ASSERT_TRUE (engine->restoreFromXml (*written));
    ASSERT_TRUE (waitForPendingLoads());
    const auto& restored = channel (0).getSlotNode (0)->properties;
    // X is clamped to the negative coordinate bound, and both W at the int maximum and H past the
    // int range end at maxWindowSize instead of wrapping.
    EXPECT_EQ ((int) restored["zqWindowX"], -RackStateXml::maxWindowCoordinate);
    EXPECT_EQ ((int) restored["zqWindowW"], RackStateXml::maxWindowSize);
    EXPECT_EQ ((int) restored["zqWindowH"], RackStateXml::maxWindowSize);
}

TEST_F (RackXml, OneChannelAndOneSlotComeBackWithTheirStates)
{
    buildRack();

    // A channel preset onto another stereo channel.
    const auto preset = channel (0).saveToXml();
    // A channel preset goes only onto a channel of the same type; channel 2 is stereo like channel
    // 0.
    ASSERT_TRUE (channel (2).restoreFromXml (*preset));
    ASSERT_TRUE (waitForPendingLoads());
    const auto copied = channel (2).saveToXml();
    EXPECT_EQ (slotsOf (*copied), slotsOf (*preset));
    EXPECT_EQ (channel (2).name, "Vox");

    // A slot onto another slot index: the plug-in and its state travel.
    const auto slot = channel (0).saveSlotToXml (0);
    ASSERT_NE (slot, nullptr);
    // The element saved from slot 0 goes into slot 3: the slot argument decides where it lands.
    ASSERT_TRUE (channel (2).restoreSlotFromXml (3, *slot));
    ASSERT_TRUE (waitForPendingLoads());
    const auto slotCopy = channel (2).saveSlotToXml (3);
    ASSERT_NE (slotCopy, nullptr);
    // The index attribute is written from the slot being saved, not copied from the element that
    // was restored.
    EXPECT_EQ (slotCopy->getIntAttribute ("index"), 3);
    EXPECT_EQ (textOf (*slotCopy->getChildByName ("PLUGIN")), textOf (*slot->getChildByName ("PLUGIN")));
    EXPECT_EQ (slotCopy->getChildByName ("State")->getAllSubText(), slot->getChildByName ("State")->getAllSubText());
    // Slot 1 of channel 2 is still empty here, and 5 is past the last of the five slots, 0 to 4.
    EXPECT_EQ (channel (2).saveSlotToXml (1), nullptr) << "an empty slot gives no slot element";
    EXPECT_EQ (channel (2).saveSlotToXml (5), nullptr);

    // Copying all inserts makes the same five slots, empties included.
    ASSERT_EQ (load (channel (2), 1, known ("ZQ Test Gain")).text, "");
    channel (2).copySlotsFrom (channel (0));
    ASSERT_TRUE (waitForPendingLoads());
    EXPECT_EQ (slotsOf (*channel (2).saveToXml()), slotsOf (*channel (0).saveToXml()));
}

TEST_F (RackXml, ASnapshotKeepsUnchangedPluginsRunningAndRestoresTheirStates)
{
    buildRack();
    auto& target = channel (0);
    const auto snapshot = target.saveToXml();
    // Slot 3 is not in the snapshot at all; slot 1 is, empty.
    snapshot->removeChildElement (snapshot->getChildElement (3), true);

    // The instances from before the changes; the snapshot must keep these very objects in slots 0
    // and 2.
    auto* gainBefore = processorIn (target, 0);
    auto* latencyBefore = processorIn (target, 2);
    gainBefore->getParameters()[0]->setValueNotifyingHost (0.8f);
    latencyBefore->getParameters()[0]->setValueNotifyingHost (0.1f);
    target.slots[2].bypassed = false;
    target.applySlotBypass (2);
    target.setName ("Changed");
    // Slot 1 is stored empty in the snapshot and slot 3 is not stored at all; both get a plug-in
    // so the two cases can be told apart.
    ASSERT_EQ (load (target, 1, known ("ZQ Test Gain")).text, "");
    ASSERT_EQ (load (target, 3, known ("ZQ Test Gain")).text, "");
    auto* untouched = processorIn (target, 3);
    // Slot 1 gets a route so the test can see the emptied slot drop it.
    ASSERT_EQ (target.setSidechainSource (1, { 1, RackChannel::tapOutput }), "");

    ASSERT_TRUE (target.applySnapshotXml (*snapshot));
    // Slots 0 and 2 hold the same plug-ins the snapshot names, so their states are set in place
    // and nothing is queued.
    EXPECT_EQ (engine->pendingLoadCount.load(), 0) << "no plug-in is reloaded";

    EXPECT_EQ (processorIn (target, 0), gainBefore);
    EXPECT_EQ (processorIn (target, 2), latencyBefore);
    // The 0.8 and 0.1 set above are undone by the stored states and read back as 0.3 and 0.6.
    EXPECT_FLOAT_EQ (gainOf (*gainBefore), 0.3f);
    EXPECT_FLOAT_EQ (gainOf (*latencyBefore), 0.6f);
    EXPECT_TRUE (target.slots[2].bypassed);
    EXPECT_TRUE (target.getSlotNode (2)->isBypassed());
    EXPECT_EQ (target.name, "Vox");
    EXPECT_EQ (target.getSlotNode (1), nullptr) << "a slot stored empty is emptied";
    EXPECT_EQ (target.slots[1].scSource, -1) << "and loses its route";
    EXPECT_EQ (processorIn (target, 3), untouched) << "a slot the snapshot does not list stays";
    // Slot 4 was saved with its route from channel 1's input but no plug-in; applying the snapshot
    // clears that route.
    EXPECT_EQ (target.slots[4].scSource, -1) << "an empty stored slot keeps no route, even its own";
}

TEST_F (RackXml, ASnapshotWithAnotherPluginLoadsItWithItsStateBypassAndRoute)
{
    buildRack();
    auto& target = channel (0);
    const auto snapshot = target.saveToXml();
    auto* slot2 = snapshot->getChildElement (2);
    // The stored slot 2 now takes its sidechain from channel 2's output tap.
    slot2->setAttribute ("scSource", 2);
    slot2->setAttribute ("scTap", "output");

    // Slot 2 holds a different plug-in from the one the snapshot names, which forces a load for
    // that slot.
    ASSERT_EQ (load (target, 2, known ("ZQ Test Gain")).text, "");
    ASSERT_TRUE (target.applySnapshotXml (*snapshot));
    // Checked before waiting: the route is already in place while the load is still pending.
    EXPECT_EQ (target.slots[2].scSource, 2) << "the route is stored before the plug-in arrives";
    ASSERT_TRUE (waitForPendingLoads());

    EXPECT_EQ (target.getSlotPluginName (2), "ZQ Test Latency");
    // The loaded plug-in gets the stored state, its parameter 0 at the 0.6 set in buildRack.
    EXPECT_FLOAT_EQ (gainOf (*processorIn (target, 2)), 0.6f);
    EXPECT_TRUE (target.getSlotNode (2)->isBypassed());
    EXPECT_EQ (target.slots[2].scSource, 2);
    // The restored route uses an output tap, so the engine marks the output tap in use.
    EXPECT_TRUE (engine->outputTapInUse.load());
}

TEST_F (RackXml, APluginOutsideTheCatalogueAndTheVst3FoldersIsNeverLoaded)
{
    // A copy of a test plug-in somewhere no scan looks, named by a session.
    const auto elsewhere = juce::File (TestHome::path()).getChildFile ("Downloads");
    // The bundle has the name of a real test plug-in, so only its location sets it apart from an
    // allowed one.
    const auto bundle = elsewhere.getChildFile ("ZQ Test Slow.vst3");
    ASSERT_TRUE (elsewhere.createDirectory());
    ASSERT_TRUE (testPluginBundle ("ZQ Test Slow").copyDirectoryTo (bundle));
    // The shared object inside a VST3 bundle on Linux x86_64; the dlopen check below looks for it.
    const auto module = bundle.getChildFile ("Contents/x86_64-linux/ZQ Test Slow.so");
    ASSERT_TRUE (module.existsAsFile());

    auto description = cachedDescription ("ZQ Test Slow");
    // The description otherwise matches the catalogued plug-in; only its file points at the copy.
    description.fileOrIdentifier = bundle.getFullPathName();
    // A minimal rack: one stereo channel whose slot 0 holds only the PLUGIN description, with no
    // State.
    juce::XmlElement rack ("Rack");
    auto* channelElement = rack.createNewChildElement ("Channel");
    channelElement->setAttribute ("type", "stereo");
    auto* slot = channelElement->createNewChildElement ("Slot");
    slot->setAttribute ("index", 0);
    slot->addChildElement (description.createXml().release());

    // The restore as a whole succeeds; only the one plug-in is refused.
    ASSERT_TRUE (engine->restoreFromXml (rack));
    ASSERT_TRUE (waitForPendingLoads());
    settleMessageLoop();

    EXPECT_EQ (channel (0).getSlotNode (0), nullptr);
    EXPECT_TRUE (log.hasLine ("RackChannel: refusing to load 'ZQ Test Slow' - its file " + bundle.getFullPathName()
                              + " is neither in the plugin catalogue nor inside a VST3 search folder"))
        << log.text();
    // With RTLD_NOLOAD, dlopen loads nothing and returns a handle only if the module is already in
    // the process.
    void* handle = dlopen (module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ (handle, nullptr) << "the module was never loaded into the process";
    // A successful RTLD_NOLOAD open raises the module's reference count, so it is released again.
    if (handle != nullptr)
        dlclose (handle);
}

TEST_F (RackXml, WritingFollowsTheFormat)
{
    // The first stereo channel takes inputs 0 and 1, so the second starts at 2, as the assert
    // confirms.
    engine->addChannel (2);
    engine->addChannel (2);
    auto& target = channel (1);
    ASSERT_EQ (target.firstInputCh, 2);

    auto element = target.saveToXml();
    // An untouched stereo channel: schemaVersion first, then name, type, physical channels and
    // flags, and all five slots written even when empty, with index and bypassed only.
    EXPECT_EQ (textOf (*element),
               "<Channel schemaVersion=\"1\" name=\"3-4\" type=\"stereo\" firstInputCh=\"2\" firstOutputCh=\"2\" "
               "channelBypassed=\"0\" muted=\"0\"><Slot index=\"0\" bypassed=\"0\"/><Slot index=\"1\" bypassed=\"0\"/>"
               "<Slot index=\"2\" bypassed=\"0\"/><Slot index=\"3\" bypassed=\"0\"/><Slot index=\"4\" bypassed=\"0\"/>"
               "</Channel>");
    // Restoring its own save must succeed, and the default name it showed becomes a stored one.
    ASSERT_TRUE (target.restoreFromXml (*element));
    EXPECT_EQ (target.name, "3-4") << "the default name comes back as an explicit one";

    target.colourTag = 0x0a0b0c0d;
    ASSERT_EQ (target.setSidechainSource (0, { 0, RackChannel::tapInput }), "");
    ASSERT_EQ (load (target, 1, known ("ZQ Test Gain")).text, "");
    element = target.saveToXml();
    // The tag is written as lower-case hex without leading zeros: 0x0a0b0c0d becomes a0b0c0d.
    EXPECT_EQ (element->getStringAttribute ("colourTag"), "a0b0c0d");
    // Route attributes follow bypassed, and tapInput is written as the word input.
    EXPECT_EQ (textOf (*element->getChildElement (0)), "<Slot index=\"0\" bypassed=\"0\" scSource=\"0\" scTap=\"input\"/>");

    const auto* occupied = element->getChildElement (1);
    // An occupied slot holds exactly the PLUGIN description followed by the State text.
    ASSERT_EQ (occupied->getNumChildElements(), 2);
    EXPECT_EQ (occupied->getChildElement (0)->getTagName(), "PLUGIN");
    EXPECT_EQ (occupied->getChildElement (1)->getTagName(), "State");
    const auto state = occupied->getChildElement (1)->getAllSubText();
    // The state is one unbroken Base64 run: no line breaks or spaces, a length that is a multiple
    // of four, and the standard alphabet only.
    EXPECT_FALSE (state.containsAnyOf ("\r\n "));
    EXPECT_EQ (state.length() % 4, 0) << "standard Base64 is padded";
    EXPECT_TRUE (state.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
}

// Damaged, hand-edited and hostile input: each case starts from a rack of a
// stereo channel (0) and a mono channel (1) on a device of 4 by 4 channels.
TEST_F (RackXml, ReadingTakesWhatItCanAndSaysWhatItSkipped)
{
    const auto gain = known ("ZQ Test Gain");
    juce::String gainState;
    {
        // A separate instance is set to 0.3 and destroyed once its state is taken, which gives a
        // stored state distinct from the factory 0.125.
        auto plugin = createTestPlugin ("ZQ Test Gain");
        ASSERT_NE (plugin, nullptr);
        plugin->getParameters()[0]->setValueNotifyingHost (0.3f);
        gainState = juce::Base64::toBase64 (stateOf (*plugin).getData(), stateOf (*plugin).getSize());
    }
    // The catalogue description as one line of XML, spliced into the hand-written slots below.
    const auto gainXml = textOf (*gain.createXml());

    // Selects which restore entry point a case goes through.
    enum class Reader { rack, channel0, channel1, slot0OfChannel0 };
    struct Case
    {
        const char* name;
        Reader reader;
        juce::String xml;
        // What the reader must return; check then inspects the engine and the log.
        bool expectedResult;
        std::function<void()> check;
    };

    const std::vector<Case> cases = {
        { "WrongRoot", Reader::rack, "<Session><Channel type=\"stereo\"/></Session>", false,
          [&] { EXPECT_EQ (engine->channels.size(), 2u); } },
        { "TagsIgnoreCaseAndOtherChildrenAreIgnored", Reader::rack,
          "<rack><Foo/><channel type=\"stereo\"/><CHANNEL type=\"mono\"/></rack>", true,
          [&] {
              // Tag names match in any case and the unknown Foo element is passed over; each
              // channel takes its width from its own type attribute.
              ASSERT_EQ (engine->channels.size(), 2u);
              EXPECT_EQ (channel (0).numChannels, 2);
              EXPECT_EQ (channel (1).numChannels, 1);
          } },
        { "ChannelsWithoutPhysicalChannelsTakeTheFreeOnes", Reader::rack,
          "<Rack><Channel type=\"stereo\"/><Channel type=\"mono\"/><Channel type=\"stereo\"/></Rack>", true,
          [&] {
              // On the 4 by 4 device the stereo channel takes 0 and 1 and the mono channel takes
              // 2; the last stereo channel finds only channel 3 free, so it gets no inputs and no
              // outputs.
              ASSERT_EQ (engine->channels.size(), 3u);
              EXPECT_EQ (channel (0).firstInputCh, 0);
              EXPECT_EQ (channel (1).firstInputCh, 2);
              EXPECT_EQ (channel (2).firstInputCh, -1);
              EXPECT_EQ (channel (2).firstOutputCh, -1);
          } },
        { "PhysicalChannelsOutOfRangeOrUnreadableAreNone", Reader::rack,
          "<Rack><Channel type=\"mono\" firstInputCh=\"99999999999\" firstOutputCh=\" 3 \"/>"
          "<Channel type=\"mono\" firstInputCh=\"abc\" firstOutputCh=\"-5\"/>"
          "<Channel type=\"mono\" firstInputCh=\"2000\" firstOutputCh=\"1023\"/></Rack>",
          true,
          [&] {
              // 99999999999, abc, -5 and 2000 all end as -1, while " 3 " is read as 3 with its
              // blanks dropped, and 1023 is kept although the device has only 4 outputs.
              ASSERT_EQ (engine->channels.size(), 3u);
              EXPECT_EQ (channel (0).firstInputCh, -1);
              EXPECT_EQ (channel (0).firstOutputCh, 3);
              EXPECT_EQ (channel (1).firstInputCh, -1);
              EXPECT_EQ (channel (1).firstOutputCh, -1);
              EXPECT_EQ (channel (2).firstInputCh, -1);
              EXPECT_EQ (channel (2).firstOutputCh, 1023) << "stored channels win, even past the device";
              // Log lines number channels from 1: the first channel, index 0, appears as channel
              // 1.
              EXPECT_TRUE (log.hasLine ("RackEngine: channel 1 - firstInputCh \"99999999999\" is not a channel "
                                        "number from 0 to 1023; it gets none")) << log.text();
              EXPECT_EQ (log.countContaining ("is not a channel number"), 3);
          } },
        { "TypeStereoInCapitalsIsMono", Reader::channel0, "<Channel type=\"Stereo\" name=\"x\"/>", false,
          [&] {
              // Type names are compared exactly, so Stereo is not taken for stereo, and the failed
              // restore leaves the name as it was.
              EXPECT_TRUE (log.hasLine ("RackChannel::restoreFromXml: type mismatch (channel is stereo, preset is Stereo)"));
              EXPECT_TRUE (channel (0).name.isEmpty());
          } },
        { "StereoPresetOnAMonoChannel", Reader::channel1, "<Channel type=\"stereo\"/>", false,
          [&] { EXPECT_TRUE (log.hasLine ("RackChannel::restoreFromXml: type mismatch (channel is mono, preset is stereo)")); } },
        { "AttributesAndFlags", Reader::channel0,
          "<Channel type=\"stereo\" name=\"Keys\" channelBypassed=\"yes\" muted=\"false\" colourTag=\"ff3a7bd5\"/>", true,
          [&] {
              // channelBypassed="yes" reads as true, muted="false" as false, and colourTag is read
              // as hexadecimal.
              EXPECT_EQ (channel (0).name, "Keys");
              EXPECT_TRUE (channel (0).channelBypassed.load());
              EXPECT_FALSE (channel (0).muted);
              EXPECT_EQ (channel (0).colourTag, 0xff3a7bd5u);
          } },
        { "AbsentColourTagClearsTheTag", Reader::channel1, "<Channel type=\"mono\"/>", true,
          [&] { EXPECT_EQ (channel (1).colourTag, 0u); } },
        { "SlotIndexes", Reader::channel0,
          "<Channel type=\"stereo\"><Slot index=\"7\" scSource=\"0\"/><Slot scSource=\"0\"/>"
          "<Slot index=\"x\" scSource=\"1\"/></Channel>",
          true,
          [&] {
              // A Slot with index 7, out of range, and one without an index are both skipped,
              // giving two log lines; the unreadable index x falls to 0, so its route from channel
              // 1 lands in slot 0.
              EXPECT_EQ (channel (0).slots[0].scSource, 1) << "index x is read as slot 0";
              EXPECT_EQ (channel (0).slots[0].scTap, RackChannel::tapOutput) << "no scTap means the output";
              for (int s = 1; s < 5; ++s)
                  EXPECT_EQ (channel (0).slots[(size_t) s].scSource, -1);
              EXPECT_EQ (log.countContaining ("RackChannel: skipping a Slot element"), 2) << log.text();
          } },
        { "SidechainSources", Reader::channel0,
          "<Channel type=\"stereo\"><Slot index=\"0\" scSource=\"5000\"/><Slot index=\"1\" scSource=\"1e3\"/>"
          "<Slot index=\"2\" scSource=\"-2\" scTap=\"input\"/><Slot index=\"3\" scSource=\"1\" scTap=\"input\"/>"
          "<Slot index=\"4\" scSource=\"7\" scTap=\"Input\"/></Channel>",
          true,
          [&] {
              // 5000, 1e3 and -2 give no route, and slot 2 falls back to the output tap although
              // it asked for input; only the exact word input selects the input tap, so Input on
              // slot 4 means the output.
              const auto& slots = channel (0).slots;
              EXPECT_EQ (slots[0].scSource, -1);
              EXPECT_EQ (slots[1].scSource, -1);
              EXPECT_EQ (slots[2].scSource, -1);
              EXPECT_EQ (slots[2].scTap, RackChannel::tapOutput);
              EXPECT_EQ (slots[3].scSource, 1);
              EXPECT_EQ (slots[3].scTap, RackChannel::tapInput);
              EXPECT_EQ (slots[4].scSource, 7) << "a full restore stores routes to channels that come later";
              EXPECT_EQ (slots[4].scTap, RackChannel::tapOutput);
              EXPECT_EQ (log.countContaining ("is not a channel index from 0 to 1023; no sidechain"), 2) << log.text();
              // Slot 4's route to channel 7 uses the output tap, so the output tap is in use even
              // though channel 7 does not exist.
              EXPECT_TRUE (engine->outputTapInUse.load());
          } },
        { "PluginWithoutAFileAndStateThatDoesNotDecode", Reader::channel0,
          "<Channel type=\"stereo\"><Slot index=\"0\"><PLUGIN name=\"ZQ Test Gain\" format=\"VST3\"/></Slot>"
          "<Slot index=\"1\">" + gainXml + "<State>!!not base64!!</State></Slot></Channel>",
          true,
          [&] {
              // A PLUGIN with a name but no file leaves its slot empty, and state that is not
              // Base64 leaves the loaded plug-in at its factory 0.125; log lines count slots from
              // 1.
              ASSERT_TRUE (waitForPendingLoads());
              EXPECT_EQ (channel (0).getSlotNode (0), nullptr);
              ASSERT_NE (channel (0).getSlotNode (1), nullptr);
              EXPECT_FLOAT_EQ (gainOf (*processorIn (channel (0), 1)), 0.125f) << "factory state";
              EXPECT_TRUE (log.hasLine ("RackChannel: slot 1 - PLUGIN element without a name or file; its plug-in is skipped"))
                  << log.text();
              EXPECT_TRUE (log.hasLine ("RackChannel: slot 2 - its stored state is not valid Base64; the plug-in keeps its own state"));
          } },
        { "StateWithBlanksAndLineBreaksAroundIt", Reader::channel0,
          "<Channel type=\"stereo\"><Slot index=\"2\" bypassed=\"1\">" + gainXml + "<State>\n   " + gainState
              + "  \r\n</State></Slot></Channel>",
          true,
          [&] {
              // Blanks and line breaks around the Base64 text are dropped before decoding, so the
              // stored 0.3 comes back, and bypassed="1" reaches the node.
              ASSERT_TRUE (waitForPendingLoads());
              ASSERT_NE (channel (0).getSlotNode (2), nullptr);
              EXPECT_FLOAT_EQ (gainOf (*processorIn (channel (0), 2)), 0.3f);
              EXPECT_TRUE (channel (0).slots[2].bypassed);
              EXPECT_TRUE (channel (0).getSlotNode (2)->isBypassed());
          } },
        { "SlotPresetWithoutPlugin", Reader::slot0OfChannel0, "<Slot index=\"0\" scSource=\"1\"/>", false,
          [&] { EXPECT_EQ (channel (0).slots[0].scSource, -1); } },
        { "SlotPresetRouteToAMissingChannel", Reader::slot0OfChannel0,
          "<Slot index=\"4\" scSource=\"7\" scTap=\"input\">" + gainXml + "</Slot>", true,
          [&] {
              // Unlike a full restore, a slot preset drops a route to channel 7, which this
              // two-channel rack lacks; its index 4 is ignored and the plug-in goes into slot 0.
              EXPECT_EQ (channel (0).slots[0].scSource, -1);
              ASSERT_TRUE (waitForPendingLoads());
              EXPECT_EQ (channel (0).getSlotPluginName (0), "ZQ Test Gain") << "the slot is the argument, not the index";
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case starts on a new engine with a stereo and a mono channel; channel 1's tag is
        // set so a case can see it cleared, and the log is emptied so counts cover only this case.
        makeEngine (4, 4);
        engine->addChannel (2);
        engine->addChannel (1);
        channel (1).colourTag = 0xff112233;
        log.clear();

        const auto element = parse (c.xml);
        // A case whose text fails to parse ends the whole loop here.
        ASSERT_NE (element, nullptr);
        bool result = false;
        switch (c.reader)
        {
            case Reader::rack: result = engine->restoreFromXml (*element); break;
            case Reader::channel0: result = channel (0).restoreFromXml (*element); break;
            case Reader::channel1: result = channel (1).restoreFromXml (*element); break;
            case Reader::slot0OfChannel0: result = channel (0).restoreSlotFromXml (0, *element); break;
        }
        EXPECT_EQ (result, c.expectedResult);
        c.check();
        // No load from this case is left pending when the next case builds its engine.
        ASSERT_TRUE (waitForPendingLoads());
    }
}
} // namespace
} // namespace zq::test
