// The session menu and its dialogs on the real engine, through the menu,
// name-dialog, file-chooser and alert seams: the menu in each state, a
// session with real plug-ins created, saved, closed and opened again, the
// questions about unsaved changes, the quit question, refused and failed
// saves, and names that would leave the sessions folder.

#include "UiTestSupport.h"

#include "services/FileChoosers.h"
#include "services/PopupMenus.h"
#include "services/StoredFileWriter.h"
#include "app/SessionMenu.h"
#include "engine/RackStateXml.h"
#include "engine/SessionManager.h"
#include "harness/TestHome.h"
#include "harness/TestPlugins.h"

namespace zq::test
{
namespace
{
// The menu as lines: "[header]", "---", "id text", "id text (disabled)",
// "text >" for a submenu followed by its items indented.
juce::StringArray describe (const juce::PopupMenu& menu, const juce::String& indent = {})
{
    // Walks the menu with MenuItemIterator and recurses into submenus with two more spaces of
    // indent, so a recent list comes out as "Open recent >" followed by lines such as "  100 Gig
    // ( ... )"; plain items show their id, so one string array compares ids, texts and enabled
    // states together.
    juce::StringArray lines;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isSeparator)
            lines.add (indent + "---");
        else if (item.isSectionHeader)
            lines.add (indent + "[" + item.text + "]");
        else if (item.subMenu != nullptr)
        {
            lines.add (indent + item.text + " >");
            lines.addArray (describe (*item.subMenu, indent + "  "));
        }
        else
            lines.add (indent + juce::String (item.itemID) + " " + item.text + (item.isEnabled ? "" : " (disabled)"));
    }
    return lines;
}

// The menu the tests expect, with ids written as numbers: 1 and 2 for new and open, recent entries
// counting up from 100 inside a submenu that is left out when the list is empty, and 10 and 12
// disabled without a file while 11 is not. Comparing it with describe's output therefore checks
// SessionMenu's ids as well as its texts.
juce::StringArray menuLines (const juce::String& header, bool hasFile, const juce::StringArray& recent)
{
    juce::StringArray lines { "[" + header + "]", "1 New session...", "2 Open session..." };
    if (! recent.isEmpty())
    {
        lines.add ("Open recent >");
        for (int i = 0; i < recent.size(); ++i)
            lines.add ("  " + juce::String (100 + i) + " " + recent[i]);
    }
    lines.addArray ({ "---", juce::String ("10 Save session") + (hasFile ? "" : " (disabled)"), "11 Save session as...",
                      "---", juce::String ("12 Close session") + (hasFile ? "" : " (disabled)") });
    return lines;
}

juce::String recentText (const juce::File& sessionFile)
{
    // For ".../Gig/session.zqsn" this gives "Gig  ( .../Gig/session.zqsn )": the folder name, two
    // spaces, and the full path in parentheses.
    return sessionFile.getParentDirectory().getFileName() + "  ( " + sessionFile.getFullPathName() + " )";
}

// The refusal each save in these tests shows while a plug-in load is still pending.
const juce::String stillLoadingText = "Some plugins are still loading. Wait a moment and try again.";

class SessionMenuTest : public EngineWithWindowTest
{
protected:
    // Each test gets its own sessions folder named after the test, deleted first so files left by
    // an earlier run cannot count as existing sessions. The Gain plug-in is made known to the scan
    // manager before the main component exists, and editor-window closings are counted through the
    // hook.
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        // A skipped base set-up leaves nothing to configure.
        if (IsSkipped())
            return;
        sessionsFolder = juce::File (TestHome::path()).getChildFile ("sessions-" + juce::String (testName()));
        sessionsFolder.deleteRecursively();
        session().setSessionsFolder (sessionsFolder);
        ASSERT_EQ (session().getSessionsFolder(), sessionsFolder);

        engine->scanManager.getKnownPluginList().addType (gain);
        component = std::make_unique<MainComponent> (*engine);
        component->closeAllEditorWindowsHook = [this] { ++editorWindowClosings; };
    }

    void TearDown() override
    {
        // Pending plug-in loads are waited out before the component and the engine go; without an
        // engine there is nothing to wait for.
        if (engine != nullptr)
        {
            EXPECT_TRUE (waitForLoads());
        }
        component.reset();
        EngineWithWindowTest::TearDown();
    }

    static const char* testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    SessionManager& session() { return engine->sessionManager; }

    // Clicks the session name with the next menu answering itemId; returns
    // the menu as shown.
    juce::StringArray chooseFromMenu (int itemId)
    {
        menus.answerNextWith (itemId);
        const auto before = menus.size();
        clickSessionLabel();
        EXPECT_EQ (menus.size(), before + 1) << "the click opened no menu";
        // When no menu was recorded, an empty array comes back, so the caller's comparison fails
        // instead of describing a menu that was never shown.
        return menus.size() > before ? describe (menus.last().menu) : juce::StringArray();
    }

    // Answering with 0 dismisses the menu without choosing, so only its contents are recorded.
    juce::StringArray menuAsShown() { return chooseFromMenu (0); }

    // A synthetic press at (5, 5) on the label, handed straight to the main component's mouseDown
    // with the label as event and originating component; no real pointer or on-screen window is
    // needed.
    void clickSessionLabel()
    {
        auto& label = component->sessionLabel;
        const auto now = juce::Time::getCurrentTime();
        const juce::MouseEvent click (juce::Desktop::getInstance().getMainMouseSource(), { 5.0f, 5.0f }, {},
                                      juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &label, &label,
                                      now, { 5.0f, 5.0f }, now, 1, false);
        component->mouseDown (click);
    }

    // Answers the newest name dialog, checking what it asked.
    void answerNameDialog (const juce::String& expectedTitle, const juce::String& expectedDefault,
                           int button, const juce::String& name)
    {
        // Besides answering, it checks the dialog's fixed parts: question icon, one field called
        // name with the expected default and label, and OK then Cancel, so button 0 is OK and 1 is
        // Cancel.
        ASSERT_GT (alerts.textSize(), 0) << "no name dialog";
        const auto& request = alerts.lastText();
        EXPECT_EQ (request.title, expectedTitle);
        EXPECT_EQ (request.message,
                   "Choose a name for the session. A folder with this name will be created on your Desktop.");
        EXPECT_EQ (request.icon, juce::MessageBoxIconType::QuestionIcon);
        ASSERT_EQ (request.fields.size(), 1u);
        EXPECT_EQ (request.fields[0].name, "name");
        EXPECT_EQ (request.fields[0].text, expectedDefault);
        EXPECT_EQ (request.fields[0].label, "Session name:");
        EXPECT_EQ (request.buttons, juce::StringArray ({ "OK", "Cancel" }));
        ASSERT_TRUE (alerts.answerLastText (button, { name }));
    }

    void expectLastAlert (const juce::String& title, const juce::String& message, const juce::StringArray& buttons)
    {
        // Every alert checked this way must also carry the warning icon.
        ASSERT_GT (alerts.size(), 0) << "no alert, expected " << title;
        EXPECT_EQ (alerts.last().title, title);
        EXPECT_EQ (alerts.last().message, message);
        EXPECT_EQ (alerts.last().buttons, buttons);
        EXPECT_EQ (alerts.last().icon, juce::MessageBoxIconType::WarningIcon);
    }

    // The quit callback only counts, so a test can see whether quitting went ahead.
    void askToQuit() { SessionMenu::askBeforeQuitting (component.get(), [this] { ++quits; }); }

    void expectSaveQuestion()
    {
        // The question asked on quit with unsaved changes: Save, Don't save and Cancel at indices
        // 0, 1 and 2.
        ASSERT_GT (alerts.size(), 0);
        EXPECT_EQ (alerts.last().title, "Save changes before quitting?");
        EXPECT_EQ (alerts.last().message,
                   "This session has unsaved changes. Save before closing Zantoq Engineer Corvane?");
        EXPECT_EQ (alerts.last().buttons, juce::StringArray ({ "Save", "Don't save", "Cancel" }));
    }

    // Loads the Gain test plug-in into a slot without waiting for it.
    void startLoadingGain (int channelIndex, int slot)
    {
        channel (channelIndex).loadPluginIntoSlot (slot, gain, [this] (const juce::String& error)
        {
            // Load errors are collected rather than failed on, and checked where a test cares
            // about them.
            if (error.isNotEmpty())
                loadErrors.add (error);
        }, false);
    }

    void setGainIn (int channelIndex, int slot, float value)
    {
        auto* processor = processorIn (channelIndex, slot);
        ASSERT_NE (processor, nullptr);
        processor->getParameters()[0]->setValueNotifyingHost (value);
        // A hosted plug-in hears a parameter change with its next audio
        // block; only then does its state hold the value.
        const auto blocks = engine->getCallbackCount();
        // Waits through the message loop until more than four blocks have run since the count read
        // before the change.
        ASSERT_TRUE (runMessagesUntil ([&] { return engine->getCallbackCount() > blocks + 4; }))
            << "the device runs no blocks";
    }

    // A session with one stereo channel holding the Gain plug-in at 0.25,
    // saved and left open.
    juce::File makeSessionWithGain (const juce::String& name)
    {
        // Marked dirty after the parameter change and then saved, so the file holds channel 0's
        // Gain at 0.25 before the caller goes on.
        EXPECT_TRUE (session().createSession (name, {}));
        addChannels ({ 2 });
        startLoadingGain (0, 0);
        EXPECT_TRUE (waitForLoads());
        setGainIn (0, 0, 0.25f);
        session().markDirty();
        EXPECT_TRUE (session().saveSession()) << log.text();
        return session().getCurrentFile();
    }

    juce::File sessionFileOf (const juce::String& name) const
    {
        // Every session sits at sessionsFolder/name/sessionFileName.
        return sessionsFolder.getChildFile (name).getChildFile (SessionManager::sessionFileName);
    }

    static int channelsIn (const juce::File& sessionFile)
    {
        // Counts the channel elements directly under Rack; -1 when the file does not parse or has
        // no Rack, so a missing file is told apart from an empty rack, which gives 0.
        auto document = juce::parseXML (sessionFile);
        auto* rack = document != nullptr ? document->getChildByName ("Rack") : nullptr;
        if (rack == nullptr)
            return -1;
        int channels = 0;
        for (auto* child : rack->getChildIterator())
            if (child->hasTagName (RackStateXml::channelTag))
                ++channels;
        return channels;
    }

    // The Gain plug-in's normalised gain in slot 0 of the first channel of a
    // session file; -1 when it is not there.
    static float storedGainIn (const juce::File& sessionFile)
    {
        // Each step tolerates a missing element and yields -1, as does a slot without a stored
        // state or a state without a gain attribute.
        auto document = juce::parseXML (sessionFile);
        auto* rack = document != nullptr ? document->getChildByName ("Rack") : nullptr;
        auto* channel = rack != nullptr ? rack->getChildByName (RackStateXml::channelTag) : nullptr;
        auto* slot = channel != nullptr ? channel->getChildByName (RackStateXml::slotTag) : nullptr;
        if (slot == nullptr || slot->getChildByName (RackStateXml::stateTag) == nullptr)
            return -1.0f;
        auto values = kitStateIn (RackStateXml::readState (*slot));
        return values != nullptr ? (float) values->getDoubleAttribute ("gain", -1.0) : -1.0f;
    }

    const juce::PluginDescription gain = describeTestPlugin ("ZQ Test Gain");
    // The recorders capture popup menus and file choosers so tests answer them in code; the
    // counters record editor-window closings and quits.
    PopupMenus::Recorder menus;
    FileChoosers::Recorder choosers;
    juce::File sessionsFolder;
    std::unique_ptr<MainComponent> component;
    int editorWindowClosings = 0;
    int quits = 0;
    juce::StringArray loadErrors;
};

//==============================================================================
// The menu.

TEST_F (SessionMenuTest, MenuInEachState)
{
    // No session, no recent list: no "Open recent", nothing to save or close.
    EXPECT_EQ (menuAsShown(), menuLines ("No session loaded", false, {}));

    ASSERT_TRUE (session().createSession ("Gig", {}));
    const auto gig = sessionFileOf ("Gig");
    ASSERT_TRUE (session().createSession ("Rehearsal", {}));
    const auto rehearsal = sessionFileOf ("Rehearsal");
    const juce::StringArray recent { recentText (rehearsal), recentText (gig) }; // newest first

    // Clean and dirty sessions give the same menu: Save stays enabled whenever there is a file.
    EXPECT_EQ (menuAsShown(), menuLines ("Rehearsal", true, recent)) << "clean";

    session().markDirty();
    EXPECT_EQ (menuAsShown(), menuLines ("Rehearsal", true, recent)) << "dirty";

    // Live Mode changes nothing here: every session command still works.
    engine->performanceMode.setMode (PerformanceMode::Live);
    ASSERT_TRUE (engine->performanceMode.isLive());
    EXPECT_EQ (menuAsShown(), menuLines ("Rehearsal", true, recent)) << "Live";

    // Closing disables Save and Close but keeps the recent entries.
    session().closeSession();
    EXPECT_EQ (menuAsShown(), menuLines ("No session loaded", false, recent)) << "closed, recent list kept";
    EXPECT_EQ (alerts.size(), 0);
}

//==============================================================================
// A session's life through the menu.

TEST_F (SessionMenuTest, NewSessionSavedClosedAndReopenedWithItsPlugins)
{
    chooseFromMenu (SessionMenu::newSessionId);
    // Button 0 is OK; the typed name has spaces around it, and the file is created under the
    // trimmed name.
    answerNameDialog ("New session", "New Session", 0, "  Gig  ");
    const auto file = sessionFileOf ("Gig");
    ASSERT_TRUE (file.existsAsFile()) << "the name is used trimmed; " << log.text();
    EXPECT_EQ (session().getCurrentFile(), file);
    settleMessages();
    // The label shows the session name after a bar.
    EXPECT_EQ (component->sessionLabel.getText(), "| Gig");

    // Two channels with Gain in slot 0 of the first and slot 2 of the second; the values 0.25 and
    // 0.75 let the reopen tell the two plug-ins apart.
    addChannels ({ 2, 1 });
    startLoadingGain (0, 0);
    startLoadingGain (1, 2);
    ASSERT_TRUE (waitForLoads());
    EXPECT_TRUE (loadErrors.isEmpty()) << loadErrors.joinIntoString ("\n");
    setGainIn (0, 0, 0.25f);
    setGainIn (1, 2, 0.75f);
    session().markDirty();

    // A save with no alert clears the dirty flag and writes both channels.
    chooseFromMenu (SessionMenu::saveSessionId);
    EXPECT_EQ (alerts.size(), 0) << alerts.last().title;
    EXPECT_FALSE (session().isDirty());
    EXPECT_EQ (channelsIn (file), 2);

    // "Save session as..." proposes the session's own name; cancelling does nothing.
    chooseFromMenu (SessionMenu::saveSessionAsId);
    // Button 1 cancels, so no Other folder appears.
    answerNameDialog ("Save session as", "Gig", 1, "Other");
    EXPECT_FALSE (sessionsFolder.getChildFile ("Other").exists());

    chooseFromMenu (SessionMenu::closeSessionId);
    expectLastAlert ("Close session?", "Close the current session and clear the rack?", { "Close", "Cancel" });
    // Cancel leaves the session open and closes no editor windows; Close, next, clears the rack
    // and closes them once.
    ASSERT_TRUE (alerts.answerLast (1 /* Cancel */));
    EXPECT_EQ (session().getCurrentFile(), file);
    EXPECT_EQ (editorWindowClosings, 0);

    chooseFromMenu (SessionMenu::closeSessionId);
    ASSERT_TRUE (alerts.answerLast (0 /* Close */));
    EXPECT_FALSE (session().hasSessionFile());
    EXPECT_TRUE (engine->rackEngine.channels.empty());
    EXPECT_EQ (editorWindowClosings, 1);
    settleMessages();
    EXPECT_EQ (component->sessionLabel.getText(), "| Untitled");

    // Open it again through the file chooser.
    chooseFromMenu (SessionMenu::openSessionId);
    ASSERT_EQ (choosers.size(), 1);
    EXPECT_EQ (choosers.last().title, "Open session");
    EXPECT_EQ (choosers.last().initialLocation, sessionsFolder);
    EXPECT_EQ (choosers.last().patterns, "*.zqsn;*.zqsn.bak1;*.zqsn.bak2;*.zqsn.bak3;*.zqsn.interrupted;*.zqsn.recovered");
    EXPECT_EQ (choosers.last().flags, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles);
    ASSERT_TRUE (choosers.answerLast ({ file }));
    ASSERT_TRUE (waitForLoads());
    EXPECT_EQ (session().getCurrentFile(), file);
    ASSERT_EQ (engine->rackEngine.channels.size(), 2u);
    EXPECT_EQ (channel (0).getSlotPluginName (0), "ZQ Test Gain");
    EXPECT_EQ (channel (1).getSlotPluginName (2), "ZQ Test Gain");
    EXPECT_NEAR (gainIn (0, 0), 0.25f, 1.0e-6f);
    EXPECT_NEAR (gainIn (1, 2), 0.75f, 1.0e-6f);
    EXPECT_EQ (alerts.size(), 2) << alerts.last().title;

    // The dialog offers the backups too: the one of the new, empty session
    // comes back as the session's content, to be saved over the file.
    chooseFromMenu (SessionMenu::openSessionId);
    ASSERT_EQ (choosers.size(), 2);
    // Backup 1 holds the file as it was before the last save, the empty session createSession
    // wrote; it opens as the content of the main file, and dirty.
    ASSERT_TRUE (choosers.answerLast ({ SessionManager::getBackupFile (file, 1) }));
    ASSERT_TRUE (waitForLoads());
    EXPECT_TRUE (engine->rackEngine.channels.empty());
    EXPECT_EQ (session().getCurrentFile(), file);
    EXPECT_TRUE (session().isDirty());
    // Saving writes the empty rack over the file and moves the two-channel version into backup 1.
    chooseFromMenu (SessionMenu::saveSessionId);
    EXPECT_EQ (channelsIn (file), 0);
    EXPECT_EQ (channelsIn (SessionManager::getBackupFile (file, 1)), 2) << "the version it replaced is kept";
    EXPECT_EQ (alerts.size(), 2) << alerts.last().title;
}

// Saving under another session's name would overwrite that show: it asks.
TEST_F (SessionMenuTest, SaveAsOverAnotherSessionAsksFirst)
{
    // Matinee is saved with content and a backup before Evening, with three channels, becomes the
    // open session.
    const auto other = makeSessionWithGain ("Matinee");
    const auto before = other.loadFileAsString();
    const auto backupBefore = SessionManager::getBackupFile (other, 1).loadFileAsString();
    ASSERT_TRUE (session().createSession ("Evening", {}));
    addChannels ({ 1, 1, 1 });
    const auto evening = session().getCurrentFile();

    chooseFromMenu (SessionMenu::saveSessionAsId);
    answerNameDialog ("Save session as", "Evening", 0, "Matinee");
    expectLastAlert ("Replace session?", "A session named \"Matinee\" already exists. Replace it?",
                     { "Replace", "Cancel" });
    // Cancel on the replace question leaves Matinee's file and its backup exactly as they were.
    ASSERT_TRUE (alerts.answerLast (1 /* Cancel */));
    EXPECT_EQ (other.loadFileAsString(), before) << "Cancel changes nothing on disk";
    EXPECT_EQ (SessionManager::getBackupFile (other, 1).loadFileAsString(), backupBefore);
    EXPECT_EQ (session().getCurrentFile(), evening);

    // The open session's own name is no other session: saved at once.
    const auto questions = alerts.size();
    chooseFromMenu (SessionMenu::saveSessionAsId);
    answerNameDialog ("Save session as", "Evening", 0, "Evening");
    EXPECT_EQ (alerts.size(), questions);
    EXPECT_EQ (channelsIn (evening), 3);

    chooseFromMenu (SessionMenu::saveSessionAsId);
    answerNameDialog ("Save session as", "Evening", 0, "Matinee");
    ASSERT_EQ (alerts.size(), questions + 1);
    // Replace makes Matinee the open file with Evening's three channels, and the Matinee that was
    // replaced becomes its backup 1.
    ASSERT_TRUE (alerts.answerLast (0 /* Replace */));
    EXPECT_EQ (session().getCurrentFile(), other);
    EXPECT_EQ (channelsIn (other), 3);
    EXPECT_EQ (SessionManager::getBackupFile (other, 1).loadFileAsString(), before) << "the replaced show is backed up";
}

// With unsaved changes, "Close session?" offers to save them first, as the
// quit question does: "Save" writes them and closes, "Don't save" closes
// without, "Cancel" keeps the session as it is.
TEST_F (SessionMenuTest, CloseQuestionOffersToSaveUnsavedChanges)
{
    // Starts with Gig saved at gain 0.25; each case raises it to 0.75 and marks dirty, so the
    // stored gain tells whether the answer saved.
    const auto file = makeSessionWithGain ("Gig");
    struct Case
    {
        const char* answer;
        int button;
        bool closes;
        float savedGain;
    };
    // Order matters: Cancel leaves the session open for Don't save, which closes it, so the Save
    // case opens the file again first; Don't save keeps 0.25 on disk and Save writes 0.75.
    const Case cases[] = {
        { "Cancel", 2, false, 0.25f },
        { "Don't save", 1, true, 0.25f },
        { "Save", 0, true, 0.75f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.answer);
        if (! session().hasSessionFile())
        {
            ASSERT_TRUE (session().openSession (file));
            ASSERT_TRUE (waitForLoads());
        }
        setGainIn (0, 0, 0.75f);
        session().markDirty();

        chooseFromMenu (SessionMenu::closeSessionId);
        expectLastAlert ("Close session?",
                         "Close the current session and clear the rack?\n"
                         "This session has unsaved changes. Save them before closing it?",
                         { "Save", "Don't save", "Cancel" });
        ASSERT_TRUE (alerts.answerLast (c.button));
        // Closing clears the file, the rack and the dirty flag; Cancel keeps all three.
        EXPECT_EQ (session().hasSessionFile(), ! c.closes);
        EXPECT_EQ (engine->rackEngine.channels.empty(), c.closes);
        EXPECT_EQ (session().isDirty(), ! c.closes);
        EXPECT_NEAR (storedGainIn (file), c.savedGain, 1.0e-4f) << file.loadFileAsString();
    }
}

TEST_F (SessionMenuTest, NameDialogCancelledDoesNothing)
{
    chooseFromMenu (SessionMenu::newSessionId);
    answerNameDialog ("New session", "New Session", 1, "Gig");
    chooseFromMenu (SessionMenu::saveSessionAsId);
    answerNameDialog ("Save session as", "New Session", 1, "Gig");
    EXPECT_FALSE (session().hasSessionFile());
    EXPECT_EQ (sessionsFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_EQ (alerts.size(), 0);
}

// A session that does not open says why, from the open dialog and from the
// recent list alike; the session that was open stays open when nothing of
// the rack was touched.
TEST_F (SessionMenuTest, OpenFailureSaysWhyAndCancelledChooserSaysNothing)
{
    chooseFromMenu (SessionMenu::openSessionId);
    // An empty answer is a cancelled chooser.
    ASSERT_TRUE (choosers.answerLast ({}));
    EXPECT_EQ (alerts.size(), 0) << "a cancelled chooser says nothing";

    ASSERT_TRUE (session().createSession ("Kept", {}));
    const auto kept = session().getCurrentFile();
    // Each broken file is tried twice, once from the open dialog and once from the recent list,
    // and each time the message is "Failed to load", the path, a blank line and the reason.
    const struct
    {
        const char* name;
        const char* content; // null: no file
        const char* why;
    } cases[] = {
        { "gone", nullptr, "The session file is not there: it was moved, renamed or deleted." },
        { "not XML", "not a session",
          "The file could not be read: it is damaged, cut short or not a session file." },
        { "cut short", "<?xml version=\"1.0\"?>\n<Session schemaVersion=\"2\"><Rack><Channel",
          "The file could not be read: it is damaged, cut short or not a session file." },
        { "a foreign document", "<?xml version=\"1.0\"?>\n<PROPERTIES/>",
          "The file holds no session: no rack was found in it." },
        { "a session without a rack", "<?xml version=\"1.0\"?>\n<Session schemaVersion=\"2\"/>",
          "The file holds no session: no rack was found in it." },
    };
    for (const auto& c : cases)
        for (const bool fromRecent : { false, true })
        {
            SCOPED_TRACE (juce::String (c.name) + (fromRecent ? " from the recent list" : " from the open dialog"));
            const auto broken = sessionsFolder.getChildFile (c.name).getChildFile ("session.zqsn");
            // The case's folder is removed first, so the gone case really has no file and the
            // others are written afresh on each pass.
            broken.getParentDirectory().deleteRecursively();
            if (c.content != nullptr)
            {
                ASSERT_TRUE (broken.create().wasOk() && broken.replaceWithText (c.content));
            }
            alerts.clear();
            if (fromRecent)
            {
                // Entered by hand as the settings file keeps it.
                session().addToRecentSessions (broken.getFullPathName());
                // Reopening Kept puts it first in the recent list, so the broken path is entry 1,
                // the one firstRecentSessionId + 1 answers.
                ASSERT_TRUE (session().openSession (kept));
                ASSERT_EQ (session().getRecentSessions()[1], broken.getFullPathName());
                chooseFromMenu (SessionMenu::firstRecentSessionId + 1);
            }
            else
            {
                chooseFromMenu (SessionMenu::openSessionId);
                ASSERT_TRUE (choosers.answerLast ({ broken }));
            }
            expectLastAlert ("Could not open session", "Failed to load " + broken.getFullPathName() + "\n\n" + c.why,
                             { "OK" });
            // A failed open leaves Kept the current session.
            EXPECT_EQ (session().getCurrentFile(), kept);
        }
}

//==============================================================================
// Unsaved changes.

TEST_F (SessionMenuTest, DirtySessionAsksBeforeNewOpenAndOpenRecent)
{
    // Other is created first and Gig last, so Gig is recent entry 0 and Other entry 1; Gig is
    // dirty with one channel.
    ASSERT_TRUE (session().createSession ("Other", {}));
    const auto other = session().getCurrentFile();
    ASSERT_TRUE (session().createSession ("Gig", {}));
    const auto gig = session().getCurrentFile();
    addChannels ({ 2 });
    session().markDirty();

    const auto discardNew = "The current session has unsaved changes. Create a new session and discard them?";
    const auto discardOpen = "The current session has unsaved changes. Open another session and discard them?";
    const struct
    {
        const char* name;
        int itemId;
        const char* message;
        const char* discardButton;
    } commands[] = {
        { "new", SessionMenu::newSessionId, discardNew, "Discard and create new" },
        { "open", SessionMenu::openSessionId, discardOpen, "Discard and open" },
        { "open recent", SessionMenu::firstRecentSessionId + 1, discardOpen, "Discard and open" },
    };

    // For each command the discard question comes first: neither a name dialog nor a file chooser
    // may appear until it is answered, and Cancel leaves Gig open, dirty, with its channel.
    for (const auto& command : commands)
    {
        SCOPED_TRACE (command.name);
        alerts.clear();
        const auto texts = alerts.textSize();
        const auto chooserCount = choosers.size();
        chooseFromMenu (command.itemId);
        expectLastAlert ("Discard unsaved changes?", command.message, { command.discardButton, "Cancel" });
        EXPECT_EQ (alerts.textSize(), texts) << "nothing before the answer";
        EXPECT_EQ (choosers.size(), chooserCount) << "nothing before the answer";

        ASSERT_TRUE (alerts.answerLast (1 /* Cancel */));
        EXPECT_EQ (session().getCurrentFile(), gig);
        EXPECT_TRUE (session().isDirty());
        EXPECT_EQ (engine->rackEngine.channels.size(), 1u);
    }

    // "Discard and open" on the recent entry opens it.
    ASSERT_EQ (session().getRecentSessions()[1], other.getFullPathName());
    // Discard and open on entry 1 opens Other, which then becomes entry 0 and leaves Gig as entry
    // 1.
    chooseFromMenu (SessionMenu::firstRecentSessionId + 1);
    ASSERT_TRUE (alerts.answerLast (0));
    EXPECT_EQ (session().getCurrentFile(), other);
    EXPECT_FALSE (session().isDirty());

    // A clean session is replaced at once.
    alerts.clear();
    // Other is clean, so entry 1, now Gig, opens at once with no question.
    chooseFromMenu (SessionMenu::firstRecentSessionId + 1);
    EXPECT_EQ (alerts.size(), 0);
    EXPECT_EQ (session().getCurrentFile(), gig);
}

// On stage every command that replaces or empties the rack, and the quit,
// first says that all audio stops, in the question about unsaved changes
// when there are some; "Cancel" leaves the rack playing.
TEST_F (SessionMenuTest, InLiveModeEveryCommandThatStopsTheAudioAsksFirst)
{
    // Gig is saved with one channel before Live Mode, so only the dirty cases add the
    // unsaved-changes text.
    ASSERT_TRUE (session().createSession ("Other", {}));
    const auto other = session().getCurrentFile();
    ASSERT_TRUE (session().createSession ("Gig", {}));
    const auto gig = session().getCurrentFile();
    addChannels ({ 2 });
    ASSERT_TRUE (session().saveSession());
    engine->performanceMode.setMode (PerformanceMode::Live);

    const juce::String discardNew = "The current session has unsaved changes. Create a new session and discard them?";
    const juce::String discardOpen = "The current session has unsaved changes. Open another session and discard them?";
    const juce::String liveNew = "Live Mode is on: a new session empties the rack, and all audio stops.";
    const juce::String liveOpen = "Live Mode is on: opening a session replaces the rack, and all audio stops while its "
                                  "plugins load. Plugins that add latency wait for Config Mode.";
    const struct
    {
        const char* name;
        std::function<void()> ask;
        bool dirty;
        const char* title;
        juce::String message;
        juce::StringArray buttons;
    } commands[] = {
        { "new", [&] { chooseFromMenu (SessionMenu::newSessionId); }, false, "Stop all audio?", liveNew,
          { "Create new", "Cancel" } },
        { "open", [&] { chooseFromMenu (SessionMenu::openSessionId); }, false, "Stop all audio?", liveOpen,
          { "Open", "Cancel" } },
        { "open recent", [&] { chooseFromMenu (SessionMenu::firstRecentSessionId + 1); }, false, "Stop all audio?",
          liveOpen, { "Open", "Cancel" } },
        { "close", [&] { chooseFromMenu (SessionMenu::closeSessionId); }, false, "Close session?",
          "Close the current session and clear the rack?\nLive Mode is on: all audio stops.", { "Close", "Cancel" } },
        { "new, unsaved", [&] { chooseFromMenu (SessionMenu::newSessionId); }, true, "Discard unsaved changes?",
          discardNew + "\n\n" + liveNew, { "Discard and create new", "Cancel" } },
        { "open recent, unsaved", [&] { chooseFromMenu (SessionMenu::firstRecentSessionId + 1); }, true,
          "Discard unsaved changes?", discardOpen + "\n\n" + liveOpen, { "Discard and open", "Cancel" } },
        { "quit, unsaved", [&] { askToQuit(); }, true, "Save changes before quitting?",
          "This session has unsaved changes. Save before closing Zantoq Engineer Corvane?\n"
          "Live Mode is on: all audio processing will stop.",
          { "Save", "Don't save", "Cancel" } },
    };
    // Each command raises exactly one question, marked beforeLoss, whose last button cancels:
    // index buttons.size() - 1 is 1 for the two-button questions and 2 for the quit question.
    for (const auto& command : commands)
    {
        SCOPED_TRACE (command.name);
        // The dirty cases come last and each keeps the session dirty after its Cancel, until the
        // save below.
        if (command.dirty)
            session().markDirty();
        alerts.clear();
        const auto texts = alerts.textSize();
        const auto chooserCount = choosers.size();
        command.ask();
        ASSERT_EQ (alerts.size(), 1);
        EXPECT_EQ (alerts.last().title, command.title);
        EXPECT_EQ (alerts.last().message, command.message);
        EXPECT_EQ (alerts.last().buttons, command.buttons);
        EXPECT_TRUE (alerts.last().beforeLoss) << "a reflex Return or Space must not stop the show";
        EXPECT_EQ (alerts.textSize(), texts) << "nothing before the answer";
        EXPECT_EQ (choosers.size(), chooserCount) << "nothing before the answer";

        ASSERT_TRUE (alerts.answerLast (command.buttons.size() - 1 /* Cancel */));
        EXPECT_EQ (session().getCurrentFile(), gig);
        EXPECT_EQ (engine->rackEngine.channels.size(), 1u) << "the rack plays on";
        EXPECT_EQ (quits, 0);
    }

    // The first button goes on as in Config Mode.
    ASSERT_TRUE (session().saveSession());
    chooseFromMenu (SessionMenu::firstRecentSessionId + 1);
    ASSERT_TRUE (alerts.answerLast (0 /* Open */));
    EXPECT_EQ (session().getCurrentFile(), other);
    EXPECT_TRUE (engine->rackEngine.channels.empty());

    // An empty rack plays nothing that could stop.
    alerts.clear();
    // With Other's empty rack nothing plays, so opening Gig asks nothing even in Live Mode.
    chooseFromMenu (SessionMenu::firstRecentSessionId + 1);
    EXPECT_EQ (alerts.size(), 0);
    EXPECT_EQ (session().getCurrentFile(), gig);
}

//==============================================================================
// The quit question.

TEST_F (SessionMenuTest, QuitSaveWaitsForLoadingPluginsThenQuitsWithTheFileSaved)
{
    // The session is saved with one Gain-loaded channel and closed, which leaves it recent entry
    // 0.
    const auto file = makeSessionWithGain ("Show");
    session().closeSession();

    // Opened again from the recent list: its plug-ins load after the open.
    chooseFromMenu (SessionMenu::firstRecentSessionId);
    ASSERT_EQ (session().getCurrentFile(), file);
    // Opening returns before its plug-in loads; one more channel, two in all, makes the session
    // dirty.
    ASSERT_GT (engine->rackEngine.pendingLoadCount.load(), 0) << "the plug-in is on its way";
    addChannels ({ 1 });
    session().markDirty();

    askToQuit();
    expectSaveQuestion();
    // Save is refused while the load is pending: the quit callback is not called, the session
    // stays dirty and the file keeps one channel.
    ASSERT_TRUE (alerts.answerLast (0 /* Save */));
    expectLastAlert ("Cannot save yet", stillLoadingText, { "OK" });
    EXPECT_EQ (quits, 0) << "a refused save must not quit";
    EXPECT_TRUE (session().isDirty());
    EXPECT_EQ (channelsIn (file), 1);

    // After the loads, Save writes both channels and quits; the question stays the last alert, so
    // nothing followed the good save.
    ASSERT_TRUE (waitForLoads());
    askToQuit();
    expectSaveQuestion();
    ASSERT_TRUE (alerts.answerLast (0 /* Save */));
    EXPECT_EQ (quits, 1);
    EXPECT_FALSE (session().isDirty());
    EXPECT_EQ (channelsIn (file), 2) << "saved before quitting";
    EXPECT_EQ (alerts.last().title, "Save changes before quitting?") << "nothing shown after a good save";
}

TEST_F (SessionMenuTest, QuitAnsweredDontSaveCancelOrWithoutChanges)
{
    ASSERT_TRUE (session().createSession ("Gig", {}));
    const auto file = session().getCurrentFile();
    addChannels ({ 2 });
    session().markDirty();

    // Cancel is index 2 of the save question and keeps the changes; Don't save quits at once and
    // leaves the file as createSession wrote it, with no channels.
    askToQuit();
    expectSaveQuestion();
    ASSERT_TRUE (alerts.answerLast (2 /* Cancel */));
    EXPECT_EQ (quits, 0);
    EXPECT_TRUE (session().isDirty());

    askToQuit();
    ASSERT_TRUE (alerts.answerLast (1 /* Don't save */));
    EXPECT_EQ (quits, 1);
    EXPECT_EQ (channelsIn (file), 0) << "nothing written";

    // Without a file, "Save" asks for a name and keeps running.
    session().closeSession();
    addChannels ({ 2 });
    session().markDirty();
    askToQuit();
    ASSERT_TRUE (alerts.answerLast (0 /* Save */));
    answerNameDialog ("Save session as", "New Session", 0, "Named");
    EXPECT_EQ (quits, 1);
    EXPECT_EQ (channelsIn (sessionFileOf ("Named")), 1);

    // Nothing unsaved: the plain question.
    alerts.clear();
    // Answered Cancel (1), the plain question leaves quits at 1; the same recorded question
    // answered Quit (0) raises it to 2.
    askToQuit();
    expectLastAlert ("Zantoq Engineer Corvane - Quit application?",
                     "Are you sure you want to close Zantoq Engineer Corvane?\nAll audio processing will stop.",
                     { "Quit", "Cancel" });
    EXPECT_TRUE (alerts.last().beforeLoss) << "unlike the framework's two buttons, Return does not quit";
    ASSERT_TRUE (alerts.answerLast (1));
    EXPECT_EQ (quits, 1);
    ASSERT_TRUE (alerts.answerLast (0));
    EXPECT_EQ (quits, 2);

    // Without a main component there is nothing to save either.
    alerts.clear();
    // A null component gets the plain question.
    SessionMenu::askBeforeQuitting (nullptr, [this] { ++quits; });
    EXPECT_EQ (alerts.last().title, "Zantoq Engineer Corvane - Quit application?");
}

//==============================================================================
// Refused and failed saves.

TEST_F (SessionMenuTest, FailedSaveShowsItsAlertAndLeavesTheBackups)
{
    ASSERT_TRUE (session().createSession ("Gig", {}));
    const auto file = session().getCurrentFile();
    // After three saves every backup from 1 to numBackups exists; their contents are kept to
    // compare after the failed saves.
    for (int i = 0; i < 3; ++i)
    {
        addChannels ({ 1 });
        session().markDirty();
        chooseFromMenu (SessionMenu::saveSessionId);
    }
    ASSERT_EQ (alerts.size(), 0);

    juce::StringArray backups;
    for (int n = 1; n <= SessionManager::numBackups; ++n)
    {
        const auto backup = SessionManager::getBackupFile (file, n);
        ASSERT_TRUE (backup.existsAsFile()) << n;
        backups.add (backup.loadFileAsString());
    }

    // A folder where the session file was: nothing can be written there.
    ASSERT_TRUE (file.deleteFile() && file.createDirectory().wasOk());
    addChannels ({ 1 });
    session().markDirty();

    const auto failure = "Failed to save " + file.getFullPathName() + "\n\n";
    chooseFromMenu (SessionMenu::saveSessionId);
    expectLastAlert ("Could not save session", failure + "something other than a file is in its place", { "OK" });
    EXPECT_TRUE (session().isDirty());

    // Save in the quit question fails the same way and does not quit.
    askToQuit();
    expectSaveQuestion();
    ASSERT_TRUE (alerts.answerLast (0 /* Save */));
    expectLastAlert ("Could not save session", failure + "something other than a file is in its place", { "OK" });
    EXPECT_EQ (quits, 0) << "a failed save must not quit";

    // Failed saves leave every backup unchanged and the folder in place.
    for (int n = 1; n <= SessionManager::numBackups; ++n)
        EXPECT_EQ (SessionManager::getBackupFile (file, n).loadFileAsString(), backups[n - 1]) << "backup " << n;
    EXPECT_TRUE (file.isDirectory());

    // A disk with no room left: the alert says so in the system's words.
    ASSERT_TRUE (file.deleteRecursively() && SessionManager::getBackupFile (file, 1).copyFileTo (file));
    {
        const StoredFileWriter::ScopedDiskLimit fullDisk (100);
        chooseFromMenu (SessionMenu::saveSessionId);
    }
    ASSERT_EQ (alerts.last().title, "Could not save session");
    EXPECT_TRUE (alerts.last().message.startsWith (failure + "writing .session.zqsn.tmp stopped after 100 of "))
        << alerts.last().message;
    EXPECT_TRUE (alerts.last().message.endsWith (" bytes: No space left on device")) << alerts.last().message;
    EXPECT_TRUE (session().isDirty());
}

// What went wrong with the engineer's own command only tells: it goes on
// the main window's notice board, and nothing modal stands between the
// engineer and the rack (Mute All) meanwhile.
TEST_F (SessionMenuTest, MessagesThatOnlyTellGoOnTheNoticeBoard)
{
    // With alerts also shown on screen, notices reach the main component's board, which must be
    // the current one.
    alerts.showOnScreenToo();
    auto& board = component->getNoticeBoard();
    ASSERT_EQ (NoticeBoard::current(), &board);
    // True when any notice on the board shows this title.
    const auto boardShows = [&] (const juce::String& title)
    {
        for (int i = 0; i < board.getNumNotices(); ++i)
            if (board.getNotice (i).shownTitle() == title)
                return true;
        return false;
    };

    // The Taken folder already exists, holding one hidden file, so a new session of that name
    // cannot be created.
    ASSERT_TRUE (sessionsFolder.getChildFile ("Taken").getChildFile (".hidden").create().wasOk());
    const struct
    {
        const char* title;
        std::function<void()> cause;
    } cases[] = {
        { "Could not create session", [&] {
              chooseFromMenu (SessionMenu::newSessionId);
              ASSERT_TRUE (alerts.answerLastText (0, { "Taken" }));
          } },
        { "Unusable session name", [&] {
              chooseFromMenu (SessionMenu::saveSessionAsId);
              ASSERT_TRUE (alerts.answerLastText (0, { ".." }));
          } },
        { "Cannot save yet", [&] {
              ASSERT_TRUE (session().createSession ("Gig", {}));
              addChannels ({ 2 });
              startLoadingGain (0, 0);
              chooseFromMenu (SessionMenu::saveSessionId);
              ASSERT_TRUE (waitForLoads());
          } },
        { "Could not save session", [&] {
              // A folder where the session file was: nothing can be written.
              const auto file = session().getCurrentFile();
              ASSERT_TRUE (file.deleteFile() && file.createDirectory().wasOk());
              session().markDirty();
              chooseFromMenu (SessionMenu::saveSessionId);
          } },
    };
    // The cases run in order on one engine: the third creates Gig, whose file the fourth replaces
    // with a folder. Each failure must be a notice on the board and leave no modal component.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        alerts.clear();
        c.cause();
        ASSERT_GT (alerts.size(), 0);
        EXPECT_EQ (alerts.last().title, c.title);
        EXPECT_TRUE (alerts.last().notice);
        EXPECT_TRUE (boardShows (c.title));
        EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0) << "a modal window blocks the rack";
    }
}

TEST_F (SessionMenuTest, SavesAndNewSessionsWaitForLoadingPlugins)
{
    ASSERT_TRUE (session().createSession ("Gig", {}));
    const auto file = session().getCurrentFile();
    addChannels ({ 2 });
    session().markDirty();
    // The load is left pending; each save below must be refused.
    startLoadingGain (0, 0);
    ASSERT_GT (engine->rackEngine.pendingLoadCount.load(), 0);

    chooseFromMenu (SessionMenu::saveSessionId);
    expectLastAlert ("Cannot save yet", stillLoadingText, { "OK" });

    alerts.clear();
    chooseFromMenu (SessionMenu::saveSessionAsId);
    answerNameDialog ("Save session as", "Gig", 0, "Copy");
    expectLastAlert ("Cannot save yet", stillLoadingText, { "OK" });
    EXPECT_FALSE (sessionsFolder.getChildFile ("Copy").exists());

    alerts.clear();
    // The session is dirty, so new asks to discard first; after the name, the new session is
    // refused as well, and Gig stays open, dirty, with its channel.
    chooseFromMenu (SessionMenu::newSessionId);
    ASSERT_TRUE (alerts.answerLast (0 /* Discard and create new */));
    answerNameDialog ("New session", "New Session", 0, "Fresh");
    expectLastAlert ("Cannot save yet", stillLoadingText, { "OK" });
    EXPECT_FALSE (sessionsFolder.getChildFile ("Fresh").exists());

    EXPECT_EQ (session().getCurrentFile(), file);
    EXPECT_TRUE (session().isDirty());
    EXPECT_EQ (engine->rackEngine.channels.size(), 1u) << "the rack is left alone";
    ASSERT_TRUE (waitForLoads());
    EXPECT_EQ (channel (0).getSlotPluginName (0), "ZQ Test Gain");
}

TEST_F (SessionMenuTest, UnusableNamesAreRefusedSayingWhyAndWriteNothing)
{
    // Names that climb out of the folder would land beside it; outside is checked afterwards for x
    // and y.
    const auto outside = sessionsFolder.getParentDirectory();
    const struct
    {
        juce::String name;
        const char* why;
    } cases[] = {
        { "", "Type a name for the session." },
        { "   ", "Type a name for the session." },
        { juce::String::repeatedString ("x", 129), "A session name can have at most 128 characters." },
        { "~", "A session name cannot start with ~." },
        { "~x", "A session name cannot start with ~." },
        { "../x", "A session name cannot contain slashes." },
        { "a/../../y", "A session name cannot contain slashes." },
        { "..", "A session name needs letters or digits, not only dots or signs." },
        { "?*:", "A session name needs letters or digits, not only dots or signs." },
    };
    // Every name is tried with both commands; the name dialog's default is New Session for both
    // because no session is open. The 129-character name is one over the 128 the message names.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name.quoted().toStdString());
        for (const auto& [item, title] : { std::make_pair (SessionMenu::newSessionId, "New session"),
                                           std::make_pair (SessionMenu::saveSessionAsId, "Save session as") })
        {
            alerts.clear();
            chooseFromMenu (item);
            answerNameDialog (title, "New Session", 0, c.name);
            expectLastAlert ("Unusable session name", c.why, { "OK" });
            EXPECT_FALSE (session().hasSessionFile());
        }
    }
    EXPECT_FALSE (outside.getChildFile ("x").exists());
    EXPECT_FALSE (outside.getChildFile ("y").exists());
    EXPECT_EQ (sessionsFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);

    // The longest name allowed is taken whole.
    const auto longest = juce::String::repeatedString ("x", SessionMenu::maximumNameLength);
    chooseFromMenu (SessionMenu::newSessionId);
    answerNameDialog ("New session", "New Session", 0, longest);
    ASSERT_TRUE (runMessagesUntil ([&] { return session().hasSessionFile(); }, 10.0)) << log.text();
    EXPECT_EQ (session().getSessionName(), longest);
}

TEST_F (SessionMenuTest, AFolderInUseIsNotASessionName)
{
    ASSERT_TRUE (sessionsFolder.getChildFile ("Taken").getChildFile (".hidden").create().wasOk());
    chooseFromMenu (SessionMenu::newSessionId);
    answerNameDialog ("New session", "New Session", 0, "Taken");
    // The message adds the refused name after a blank line.
    expectLastAlert ("Could not create session", "A session with this name already exists. Choose another name.\n\nTaken",
                     { "OK" });
    EXPECT_FALSE (session().hasSessionFile());
}

TEST_F (SessionMenuTest, RecentItemsOfLongNamesAreShortened)
{
    // A session name of maximumNameLength characters makes a recent entry long enough to be
    // shortened.
    const auto name = juce::String::repeatedString ("y", SessionMenu::maximumNameLength);
    ASSERT_TRUE (session().createSession (name, {}));
    ASSERT_TRUE (session().saveSession());
    const auto shown = menuAsShown();
    const auto item = std::find_if (shown.begin(), shown.end(), [] (const juce::String& line) { return line.contains ("yyy"); });
    ASSERT_NE (item, shown.end()) << shown.joinIntoString ("\n");
    // The shortened entry stays under 190 characters and contains the character 0x2026, and the
    // header is cut to at most 50.
    EXPECT_LT (item->length(), 190) << *item;
    EXPECT_TRUE (item->containsChar ((juce::juce_wchar) 0x2026)) << *item;
    EXPECT_LE (shown[0].length(), 50) << "the header names the session shortened too: " << shown[0];
}

//==============================================================================
// Answers after the main component went away.

TEST_F (SessionMenuTest, AnswersAfterTheComponentIsGoneDoNothing)
{
    // Three questions are left unanswered, close, quit and the discard question of new, all asked
    // because the session is dirty.
    ASSERT_TRUE (session().createSession ("Gig", {}));
    session().markDirty();
    chooseFromMenu (SessionMenu::closeSessionId);
    askToQuit();
    chooseFromMenu (SessionMenu::newSessionId);
    ASSERT_EQ (alerts.size(), 3);

    // With the component gone, answering each with its first button does nothing: no quit, the
    // session still open and dirty, and no name dialog or further alert.
    component.reset();
    for (int i = 0; i < alerts.size(); ++i)
        EXPECT_TRUE (alerts.answer (i, 0));
    EXPECT_EQ (quits, 0);
    EXPECT_TRUE (session().hasSessionFile());
    EXPECT_TRUE (session().isDirty());
    EXPECT_EQ (alerts.size(), 3);
    EXPECT_EQ (alerts.textSize(), 0);
}
} // namespace
} // namespace zq::test
