// The channel menu of a column on the real engine with the kit plug-ins:
// the colour tags (and their place in the session), clearing every slot,
// and channel presets saved and loaded through the file dialog seam,
// damaged and foreign files included.

#include "UiTestSupport.h"

#include "services/FileChoosers.h"
#include "services/PopupMenus.h"
#include "services/StoredFileWriter.h"
#include "engine/RackChannel.h"
#include "harness/FakeAudioDevice.h"
#include "harness/TestPlugins.h"
#include "platform/KnownFolders.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/rack/ChannelPresetFile.h"
#include "ui/rack/PluginWindowList.h"
#include "harness/SmallDisk.h"
#include "harness/TestHome.h"

#include <iostream>

namespace zq::test
{
namespace
{
// Fixture on the real engine: every menu, file dialog and alert the column opens goes to a
// recorder, so a test answers them by hand and reads back what was shown. The columns are owned
// here, so a test can delete one while its menu is still open.
class ChannelPresets : public EngineWithWindowTest
{
protected:
    // Both kit plug-ins go into the known list, and any stored default for them is deleted. A load
    // then starts from the plug-in's own state, and the values the tests set are the only ones in
    // play. A failed ASSERT here stops the test before its body runs.
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        addChannels ({ 1, 2, 2 });
        for (const auto& d : { gain, latency })
            engine->scanManager.getKnownPluginList().addType (d);
        for (const auto& d : { gain, latency })
            engine->userDefaults.deleteDefault (d);
        ASSERT_TRUE (folder.createDirectory());
    }

    // Pending loads are awaited while the engine still exists. The columns are dropped before the
    // base tear-down because each holds its channel and the engine's scan manager. The folder goes
    // last, after the session and preset files in it are no longer in use.
    void TearDown() override
    {
        if (engine != nullptr)
        {
            EXPECT_TRUE (waitForLoads());
        }
        columns.clear();
        EngineWithWindowTest::TearDown();
        folder.deleteRecursively();
    }

    // Each call builds a new column, even for a channel that already has one. The reference stays
    // valid as the vector grows, because the vector holds unique_ptrs; it lasts until the column
    // is popped or torn down.
    RackChannelComponent& columnOf (int channelIndex)
    {
        columns.push_back (std::make_unique<RackChannelComponent> (channel (channelIndex), &engine->scanManager,
                                                                   windows, devices));
        return *columns.back();
    }

    // Waits for the load so the processor exists before its first parameter is set, as a
    // normalised value. A failed ASSERT here returns only from this helper; gtest still marks the
    // test failed.
    void load (int channelIndex, int slotIndex, const juce::PluginDescription& d, float value)
    {
        channel (channelIndex).loadPluginIntoSlot (slotIndex, d, {}, false);
        ASSERT_TRUE (waitForLoads());
        ASSERT_NE (processorIn (channelIndex, slotIndex), nullptr);
        processorIn (channelIndex, slotIndex)->getParameters()[0]->setValueNotifyingHost (value);
    }

    // Opens the channel menu and chooses itemId in it.
    std::vector<PopupMenus::Item> choose (RackChannelComponent& column, int itemId)
    {
        // The answer is queued before the menu is shown, because the recorder replies the moment
        // the menu opens. Tests pass 0 to read the menu and its ticks without picking anything.
        menus.answerNextWith (itemId);
        const auto before = menus.size();
        column.showChannelMenu();
        EXPECT_EQ (menus.size(), before + 1) << "no menu opened";
        // Without a new menu this returns an empty list, so callers never index a menu that was
        // not recorded.
        return menus.size() > before ? menus.items (menus.size() - 1) : std::vector<PopupMenus::Item>();
    }

    void savePreset (RackChannelComponent& column, const juce::File& chosen)
    {
        // The save item opens a file dialog. answerLast hands the chosen file to the most recent
        // request; a false return means nothing was waiting.
        choose (column, RackChannelComponent::savePresetItem);
        ASSERT_GT (files.size(), 0);
        ASSERT_TRUE (files.answerLast ({ chosen }));
    }

    // Chooses the file and, when asked, confirms.
    void loadPreset (RackChannelComponent& column, const juce::File& chosen)
    {
        // A confirmation comes only after a file is chosen, and only on some paths. Button 0
        // confirms it. Refusals with other titles are left unanswered so the test can read them.
        choose (column, RackChannelComponent::loadPresetItem);
        ASSERT_GT (files.size(), 0);
        const auto before = alerts.size();
        ASSERT_TRUE (files.answerLast ({ chosen }));
        if (alerts.size() > before && alerts.last().title == "Load channel preset?")
        {
            ASSERT_TRUE (alerts.answerLast (0));
        }
        ASSERT_TRUE (waitForLoads());
    }

    // EXPECT rather than ASSERT: a helper that returns a value cannot use a fatal assertion.
    juce::File write (const juce::String& name, const juce::String& text)
    {
        const auto file = folder.getChildFile (name);
        EXPECT_TRUE (file.replaceWithText (text));
        return file;
    }

    const juce::PluginDescription gain = describeTestPlugin ("ZQ Test Gain");
    const juce::PluginDescription latency = describeTestPlugin ("ZQ Test Latency");
    // In the process's own home: the machine's temporary folder is shared
    // by the test processes that run at the same time.
    const juce::File folder = juce::File (TestHome::path()).getChildFile ("channel-presets");
    PopupMenus::Recorder menus;
    FileChoosers::Recorder files;
    PluginWindowList windows;
    juce::AudioDeviceManager devices;
    std::vector<std::unique_ptr<RackChannelComponent>> columns;
};

//==============================================================================
TEST (ChannelPresetFileNames, AProposedNameNamesOneFileInTheChosenFolder)
{
    // Slashes are dropped and dots kept: "../../etc" gives "....etc". A name left empty, or only
    // dots, spaces or slashes, falls back to "Channel". Characters such as ':' and '?' go, but
    // inner spaces stay, so "Kick: In?" gives "Kick In".
    const std::pair<const char*, const char*> cases[] {
        { "Vox", "Vox.zqcp" },       { "Vox/Lead", "VoxLead.zqcp" }, { "../../etc", "....etc.zqcp" },
        { "..", "Channel.zqcp" },    { "", "Channel.zqcp" },         { " /// ", "Channel.zqcp" },
        { "Kick: In?", "Kick In.zqcp" },
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ (ChannelPresetFile::proposedFileName (name), expected) << name;
}

TEST_F (ChannelPresets, TheMenuTicksTheTagAndAColourPersistsInTheSession)
{
    auto& column = columnOf (1);
    const auto items = choose (column, 0);
    std::vector<std::pair<int, juce::String>> shown;
    for (const auto& item : items)
        shown.emplace_back (item.id, item.text);
    // Ids 1 to 3 are the actions and 100 is "None". 101 to 108 are the colours, in menu order; the
    // test reaches them as firstColourItem plus an offset.
    const std::vector<std::pair<int, juce::String>> expected {
        { 1, "Save channel preset..." }, { 2, "Load channel preset..." },
        { 3, "Clear all plugins from this channel" }, { 100, "None" }, { 101, "Red" }, { 102, "Orange" },
        { 103, "Yellow" }, { 104, "Green" }, { 105, "Cyan" }, { 106, "Blue" }, { 107, "Purple" }, { 108, "Pink" },
    };
    EXPECT_EQ (shown, expected);

    const auto tickedIds = [] (const std::vector<PopupMenus::Item>& menu) {
        std::vector<int> ids;
        for (const auto& item : menu)
            if (item.ticked)
                ids.push_back (item.id);
        return ids;
    };
    // A channel without a tag ticks "None".
    EXPECT_EQ (tickedIds (items), std::vector<int> { 100 }) << "no tag: None";

    // Choosing Green (104) stores 0xff43a047 in the channel. The next menu ticks only that item.
    choose (column, 104);
    EXPECT_EQ (channel (1).colourTag, 0xff43a047u);
    EXPECT_EQ (tickedIds (choose (column, 0)), std::vector<int> { 104 });
    // A value matching no palette entry ticks nothing, not even "None".
    channel (1).colourTag = 0xff123456; // from an edited preset
    EXPECT_TRUE (tickedIds (choose (column, 0)).empty());

    // The tag goes into the session and comes back with it.
    choose (column, 107);
    channel (2).colourTag = 0;
    ASSERT_TRUE (engine->sessionManager.saveSessionAs ("Tags", folder));
    // Cleared before the reopen, so the purple read back below can only come from the session
    // file.
    channel (1).colourTag = 0;
    ASSERT_TRUE (engine->sessionManager.openSession (folder.getChildFile ("Tags")));
    ASSERT_TRUE (waitForLoads());
    EXPECT_EQ (channel (1).colourTag, 0xff8e24aau);
    EXPECT_EQ (channel (2).colourTag, 0u);
}

TEST_F (ChannelPresets, ClearAllAsksThenEmptiesEverySlot)
{
    auto& column = columnOf (1);
    load (1, 0, gain, 0.2f);
    load (1, 4, gain, 0.8f);
    // Live mode is set to show that clearing is still offered on stage.
    engine->performanceMode.setMode (PerformanceMode::Live); // removing is allowed on stage

    choose (column, RackChannelComponent::clearAllItem);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Clear all plugins?");
    EXPECT_EQ (alerts.last().message, "Remove every plugin from channel 2-3? Settings will be lost.");
    EXPECT_EQ (alerts.last().buttons, juce::StringArray ({ "Clear", "Cancel" }));
    // Button 1 is "Cancel" in the recorded list ("Clear", "Cancel"). The loaded slot 4 shows
    // nothing was removed.
    ASSERT_TRUE (alerts.answerLast (1));
    EXPECT_NE (channel (1).getSlotNode (4), nullptr) << "cancelled";

    choose (column, RackChannelComponent::clearAllItem);
    // Button 0 is "Clear". The loop below checks every slot index from 0 to numSlots - 1, not only
    // the two that were loaded.
    ASSERT_TRUE (alerts.answerLast (0));
    for (int s = 0; s < RackChannel::numSlots; ++s)
        EXPECT_EQ (channel (1).getSlotNode (s), nullptr) << s;
}

// The menu is modal: a snapshot recall or a session opened meanwhile can
// rebuild the columns or take the channel away before the choice comes back.
TEST_F (ChannelPresets, AChoiceMadeAfterTheColumnOrItsChannelWentAwayDoesNothing)
{
    load (1, 0, gain, 0.5f);
    const std::pair<const char*, int> items[] {
        { "save", RackChannelComponent::savePresetItem },
        { "load", RackChannelComponent::loadPresetItem },
        { "clear all", RackChannelComponent::clearAllItem },
        { "colour", RackChannelComponent::firstColourItem + 3 },
    };
    // Each item is tried both ways. The column or channel goes away inside whileNextShowRuns,
    // which runs while the menu is open, so the choice returns to a column with no column or no
    // channel behind it.
    for (const bool channelRemoved : { false, true })
        for (const auto& [title, item] : items)
        {
            SCOPED_TRACE (juce::String (title) + (channelRemoved ? ", channel removed" : ", column deleted"));
            // The last channel is the victim, so the loop never touches channel 1, which holds the
            // plug-in checked below.
            const int channelsBefore = (int) engine->rackEngine.channels.size();
            auto* column = &columnOf (channelsBefore - 1);
            menus.whileNextShowRuns ([&] {
                if (channelRemoved)
                    engine->rackEngine.removeChannel (channelsBefore - 1);
                else
                    columns.pop_back(); // the columns rebuilt
            });
            const auto alertsBefore = alerts.size();
            const auto filesBefore = files.size();
            choose (*column, item);

            EXPECT_EQ (alerts.size(), alertsBefore);
            EXPECT_EQ (files.size(), filesBefore);
            // Item firstColourItem + 3 would tag a channel. No channel holding a tag shows the
            // colour was not applied anywhere.
            for (int c = 0; c < (int) engine->rackEngine.channels.size(); ++c)
                EXPECT_EQ (channel (c).colourTag, 0u) << c;
            EXPECT_NE (channel (1).getSlotNode (0), nullptr) << "the other channels keep their plug-ins";
            // A fresh channel replaces the removed one, so the next pass again finds a last
            // channel beside channel 1.
            if (channelRemoved)
                addChannels ({ 2 });
        }
}

TEST_F (ChannelPresets, APresetCarriesAChainIntoAnotherChannelThatKeepsItsRouting)
{
    auto& from = columnOf (1);
    auto& into = columnOf (2);
    load (1, 0, gain, 0.3f);
    load (1, 2, gain, 0.7f);
    channel (1).setName ("Vox/Lead");
    channel (1).colourTag = 0xffe53935;
    // Routing is set on the target before the load to prove the preset does not carry routing.
    channel (2).setFirstInputChannel (4);
    channel (2).setFirstOutputChannel (2);
    load (0, 1, gain, 0.9f);

    savePreset (from, folder.getChildFile ("vocal chain"));
    const auto& request = files[0];
    EXPECT_EQ (request.title, "Save channel preset");
    EXPECT_EQ (request.patterns, "*.zqcp");
    EXPECT_EQ (request.flags, 134);
    // The suggested name comes from proposedFileName on the channel name: "Vox/Lead" gives
    // "VoxLead.zqcp".
    EXPECT_EQ (request.initialLocation.getFileName(), "VoxLead.zqcp") << "a legal name, not a path";
    if (KnownFolders::desktop().isDirectory())
    {
        EXPECT_EQ (request.initialLocation.getParentDirectory(), KnownFolders::desktop());
    }

    const auto written = folder.getChildFile ("vocal chain.zqcp");
    // The file was chosen as "vocal chain" with no extension, yet it lands at "vocal chain.zqcp".
    ASSERT_TRUE (written.existsAsFile()) << "the extension is added";
    EXPECT_TRUE (written.loadFileAsString().startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
    EXPECT_EQ (alerts.size(), 0);

    loadPreset (into, written);
    EXPECT_EQ (files.last().flags, 5);
    EXPECT_EQ (files.last().initialLocation, KnownFolders::desktop().isDirectory() ? KnownFolders::desktop() : juce::File());
    // The confirmation names the target channel by its display name, "5-6", not by its index.
    EXPECT_EQ (alerts[0].message,
               "This will replace all plugins currently loaded in channel 5-6 with the contents of the preset.");
    EXPECT_NEAR (gainIn (2, 0), 0.3f, 1.0e-4f);
    EXPECT_NEAR (gainIn (2, 2), 0.7f, 1.0e-4f);
    // The name and tag travel with the preset, and the column's label shows the new name.
    EXPECT_EQ (channel (2).getDisplayName(), "Vox/Lead");
    EXPECT_EQ (into.nameLabel.getText(), "Vox/Lead");
    EXPECT_EQ (channel (2).colourTag, 0xffe53935u);
    EXPECT_EQ (channel (2).firstInputCh, 4) << "routing stays";
    EXPECT_EQ (channel (2).firstOutputCh, 2);
    // Channel 0 keeps its 0.9 and the name "1", and the source channel keeps its 0.3: the load
    // touches only the chosen channel.
    EXPECT_NEAR (gainIn (0, 1), 0.9f, 1.0e-4f) << "other channels keep their own";
    EXPECT_NEAR (gainIn (1, 0), 0.3f, 1.0e-4f);
    EXPECT_EQ (channel (0).getDisplayName(), "1");
    // The single alert is the confirmation. No report follows, because every plug-in loaded.
    EXPECT_EQ (alerts.size(), 1) << "all loaded: nothing more to say";
}

TEST_F (ChannelPresets, AnExistingPresetIsReplacedOnlyWhenTheUserSaysSo)
{
    auto& column = columnOf (1);
    const auto existing = write ("mix.zqcp", "keep me");

    // Typed without the extension: the dialog could not know the name.
    savePreset (column, folder.getChildFile ("mix"));
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Replace preset?");
    ASSERT_TRUE (alerts.answerLast (1));
    // Answering 1 keeps the file: its text is still the placeholder.
    EXPECT_EQ (existing.loadFileAsString(), "keep me");

    savePreset (column, folder.getChildFile ("mix"));
    ASSERT_TRUE (alerts.answerLast (0));
    // Answering 0 replaces it: the file now holds the channel XML.
    EXPECT_TRUE (existing.loadFileAsString().contains ("<Channel"));

    // Named in full, the dialog has asked already; another extension is kept.
    savePreset (column, existing);
    savePreset (column, folder.getChildFile ("mix.txt"));
    EXPECT_TRUE (folder.getChildFile ("mix.txt").existsAsFile());
    // Neither of these last two saves adds an alert, so the count stays at the two from the "mix"
    // saves. "mix.txt" is written as it is, without ".zqcp" appended.
    EXPECT_EQ (alerts.size(), 2);
}

// A preset save on a disk that fills up during the write (a real one where
// the process may mount it, and the write seam) leaves the file it would
// replace byte for byte as it was, and its alert says why.
TEST_F (ChannelPresets, APresetSaveOnAFullDiskLeavesTheFileAsItWasAndSaysWhy)
{
    auto& column = columnOf (1);
    load (1, 0, gain, 0.3f);

    const auto mountPoint = folder.getChildFile ("small-disk");
    // A 64 KiB disk at mountPoint. When it cannot be mounted, only the seam case runs and the skip
    // line gives the reason.
    const SmallDisk disk (mountPoint, 64 * 1024);
    if (disk.isMounted())
    {
        // Filled to its last page once the preset it holds is written.
        ASSERT_TRUE (StoredFileWriter::replaceWithText (mountPoint.getChildFile ("filler"),
                                                        juce::String::repeatedString ("f", 60 * 1024)));
    }
    else
    {
        std::cout << "[ SKIPPED  ] the real disk: " << disk.why() << "; the write seam's disk still runs" << std::endl;
    }

    struct Case
    {
        const char* name;
        juce::File saveFolder;
        juce::int64 seamBytesFree; // -1: the real disk
        const char* reasonStart;
    };
    const Case cases[] = {
        { "the write seam's disk", folder, 100, "writing .mix.zqcp.tmp stopped after 100 of " },
        { "a real small disk", mountPoint, -1, "writing .mix.zqcp.tmp stopped after 0 of " },
    };
    // Each case rewrites the placeholder and clears the alerts. The count of 1 below therefore
    // belongs to this save alone.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The real-disk case needs the mount; the seam case runs either way.
        if (c.seamBytesFree < 0 && ! disk.isMounted())
            continue;
        const auto target = c.saveFolder.getChildFile ("mix.zqcp");
        ASSERT_TRUE (StoredFileWriter::replaceWithText (target, "keep me"));
        alerts.clear();
        {
            // The limit is scoped to the save, so the placeholder written at the start of the next
            // case is not cut short by it.
            const StoredFileWriter::ScopedDiskLimit limit (c.seamBytesFree);
            savePreset (column, target);
        }

        EXPECT_EQ (target.loadFileAsString(), "keep me");
        // The save writes to a temporary file beside the target, and the reason names it. After a
        // failure that temporary file must be gone, and the target untouched.
        EXPECT_FALSE (StoredFileWriter::temporaryFileFor (target).exists());
        ASSERT_EQ (alerts.size(), 1);
        EXPECT_EQ (alerts.last().title, "Could not save preset");
        EXPECT_TRUE (alerts.last().notice) << "told on the board: Mute All stays in reach";
        const auto prefix = "Failed to write to " + target.getFullPathName() + "\n\n";
        const auto& message = alerts.last().message;
        // The seam stops after its 100 allowed bytes. The filled real disk stops after 0.
        EXPECT_TRUE (message.startsWith (prefix + c.reasonStart)) << message;
        EXPECT_TRUE (message.endsWith (" bytes: No space left on device")) << message;
    }
}

// What the preset's reader would refuse as too large is not written: the
// refusal names the plug-in whose state makes it so.
TEST_F (ChannelPresets, APresetTooLargeToLoadAgainIsRefusedBeforeItIsWritten)
{
    load (1, 0, gain, 0.3f);
    // The channel's XML is taken directly and its first Slot's State text replaced with maxBytes
    // characters. The preset would then exceed what the reader accepts.
    auto channelState = channel (1).saveToXml();
    ASSERT_NE (channelState, nullptr);
    auto* state = channelState->getChildByName ("Slot")->getChildByName ("State");
    ASSERT_NE (state, nullptr);
    state->deleteAllTextElements();
    state->addTextElement (juce::String::repeatedString ("A", (int) ChannelPresetFile::maxBytes));
    const auto target = write ("big.zqcp", "keep me");

    // Called on ChannelPresetFile directly, without the menu, so the returned result can be read.
    const auto written = ChannelPresetFile::write (*channelState, target);

    EXPECT_TRUE (written.failed());
    const auto problem = written.getErrorMessage();
    EXPECT_TRUE (problem.startsWith ("the preset could not be loaded again: ")) << problem;
    EXPECT_TRUE (problem.contains (" bytes, more than the 16777216 such a file may have")) << problem;
    // The refusal names the plug-in whose state is largest and gives that state's size in MB.
    EXPECT_TRUE (problem.endsWith ("; the largest part is the state of the plug-in \"ZQ Test Gain\" (16.0 MB)"))
        << problem;
    EXPECT_EQ (target.loadFileAsString(), "keep me");
}

TEST_F (ChannelPresets, DamagedOrForeignPresetsLoadNothingTheyCannotVouchFor)
{
    auto& column = columnOf (1);
    load (1, 3, gain, 0.45f);
    // A Slot whose plug-in points at a file that is not in the known list.
    const auto slotXml = [] (int index, const juce::String& file) {
        return "<Slot index=\"" + juce::String (index) + "\"><PLUGIN name=\"Stranger\" format=\"VST3\" "
               "category=\"Effect\" manufacturer=\"X\" version=\"1\" file=\"" + file
               + "\" uniqueId=\"1\" isInstrument=\"0\" numInputs=\"2\" numOutputs=\"2\" uid=\"1\"/></Slot>";
    };
    // One byte over maxBytes, all zero.
    juce::MemoryBlock huge;
    huge.setSize ((size_t) ChannelPresetFile::maxBytes + 1, true);

    struct Case
    {
        const char* what;
        juce::File file;
        juce::String title; // of the last alert
        juce::String messageStart;
    };
    const auto tooLarge = folder.getChildFile ("huge.zqcp");
    ASSERT_TRUE (tooLarge.replaceWithData (huge.getData(), huge.getSize()));
    // Files that cannot be read as a preset give "Invalid preset file". Readable files the channel
    // must refuse give "Could not load preset": another root element, a mono channel, or only
    // unknown plug-ins.
    const Case cases[] {
        { "not XML", write ("a.zqcp", "<Channel name=\"x\"><Slot"), "Invalid preset file",
          "The file is not a valid channel preset." },
        { "empty file", write ("b.zqcp", ""), "Invalid preset file", "The file is not a valid channel preset." },
        { "too large", tooLarge, "Invalid preset file", "The file is too large" },
        { "another document", write ("c.zqcp", "<Rack/>"), "Could not load preset", "The preset is incompatible" },
        { "a mono channel", write ("d.zqcp", "<Channel type=\"mono\"/>"), "Could not load preset",
          "The preset is incompatible" },
        { "only a plug-in from outside the catalogue",
          write ("e.zqcp", "<Channel type=\"stereo\" name=\"evil\">" + slotXml (0, "/tmp/nowhere/evil.vst3")
                               + "</Channel>"),
          "Could not load preset", "None of the preset's plugins can be loaded here" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        alerts.clear();
        loadPreset (column, c.file);
        ASSERT_GT (alerts.size(), 0);
        EXPECT_EQ (alerts.last().title, c.title);
        EXPECT_TRUE (alerts.last().message.startsWith (c.messageStart)) << alerts.last().message;
        // Every refusal has to leave channel 1 as it was: its 0.45 in slot 3 and the name "2-3".
        EXPECT_TRUE (alerts.last().notice) << "a refusal blocks nothing: Mute All stays in reach";
        EXPECT_NEAR (gainIn (1, 3), 0.45f, 1.0e-4f) << "the channel is as it was";
        EXPECT_EQ (channel (1).getDisplayName(), "2-3");
    }

    // One good plug-in beside a stranger: the good one loads, the stranger's
    // slot is named.
    alerts.clear();
    load (0, 1, gain, 0.55f);
    // The good slot is copied from channel 0's real slot XML and moved to index 2. The stranger
    // sits at index 4, which the report shows as "Slot 5".
    const auto good = channel (0).saveSlotToXml (1);
    ASSERT_NE (good, nullptr);
    good->setAttribute ("index", 2);
    loadPreset (column, write ("f.zqcp", "<Channel type=\"stereo\">" + good->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
                                             + slotXml (4, "/tmp/nowhere/evil.vst3") + "</Channel>"));
    // The report is the second alert, after the confirmation. It arrives once the loads finish, so
    // messages are run until it appears.
    ASSERT_TRUE (runMessagesUntil ([&] { return alerts.size() == 2; })) << alerts.size();
    EXPECT_EQ (alerts.last().title, "Some plugins did not load");
    EXPECT_TRUE (alerts.last().notice) << "the last load may land long after the click";
    EXPECT_TRUE (alerts.last().message.contains ("Slot 5: Stranger")) << alerts.last().message;
    EXPECT_NEAR (gainIn (1, 2), 0.55f, 1.0e-4f);
    // Slot 3 held a plug-in before; the preset's chain replaced the whole chain, not only the
    // slots it names.
    EXPECT_EQ (channel (1).getSlotNode (3), nullptr) << "the preset replaced the chain";
}

TEST_F (ChannelPresets, LiveModeRefusesAPresetWhoseLoadsWouldAddLatency)
{
    // The scan manager is told the latency plug-in adds 64 samples. The preset saved next carries
    // that plug-in.
    engine->scanManager.setLatencySamples (latency, 64);
    auto& column = columnOf (1);
    load (1, 0, latency, 0.5f);
    savePreset (column, folder.getChildFile ("slow.zqcp"));
    channel (1).unloadSlot (0);
    // Before Live mode, the channel gets different contents, so a refused load can be told apart
    // from a done one.
    load (1, 1, gain, 0.25f);
    engine->performanceMode.setMode (PerformanceMode::Live);

    loadPreset (column, folder.getChildFile ("slow.zqcp"));
    ASSERT_GT (alerts.size(), 0);
    EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
    EXPECT_NEAR (gainIn (1, 1), 0.25f, 1.0e-4f);
    EXPECT_EQ (channel (1).getSlotNode (0), nullptr);
}
// Two plug-ins that each fit into the channel's padding do not fit together.
TEST_F (ChannelPresets, LiveModeWeighsAPresetsPluginsTogether)
{
    engine->scanManager.setLatencySamples (latency, 64);
    // 0 samples: a measured latency that lets the gain plug-in load while on stage.
    engine->scanManager.setLatencySamples (gain, 0); // measured: it may load on stage
    auto& column = columnOf (1);
    load (1, 0, latency, 0.5f);
    load (1, 3, latency, 0.5f);
    savePreset (column, folder.getChildFile ("two slow.zqcp"));
    // Slot 3 is unloaded before Live mode starts, so its samples leave no padding. Only slot 0's
    // removal below pads the channel.
    channel (1).unloadSlot (3);

    // On stage the second plug-in comes out: its 64 samples stay as padding.
    engine->performanceMode.setMode (PerformanceMode::Live);
    channel (1).unloadSlot (0);
    load (1, 1, gain, 0.25f);
    ASSERT_EQ (channel (1).graph->paddingDelay, 64);

    loadPreset (column, folder.getChildFile ("two slow.zqcp"));
    ASSERT_GT (alerts.size(), 0);
    EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
    // Only the message's first line is checked.
    EXPECT_EQ (alerts.last().message.upToFirstOccurrenceOf ("\n", false, false),
               "Loading a channel preset is locked while Live Mode is active.");
    EXPECT_NEAR (gainIn (1, 1), 0.25f, 1.0e-4f);
    EXPECT_EQ (channel (1).getSlotNode (0), nullptr);
    EXPECT_EQ (channel (1).getSlotNode (3), nullptr);
    // Neither latency slot was filled, and the padding is still 64.
    EXPECT_EQ (channel (1).graph->paddingDelay, 64) << "the channel's latency did not grow";
}
} // namespace
} // namespace zq::test
