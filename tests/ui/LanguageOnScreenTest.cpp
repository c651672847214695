// Both languages on screen, on a private JACK server: every text the main
// window, the settings pages, the help window and the alerts show has its
// Spanish form; the labels and buttons of the windows and the alerts fit
// their texts; the dropouts notice has a button to close it; and pictures of
// each window at its minimum size, its default size and full HD land in the
// test output folder for both languages.

#include "UiTestSupport.h"

#include "harness/FakeAudioDevice.h"
#include "harness/TestPlugins.h"

#include "app/MainWindow.h"
#include "app/SessionMenu.h"
#include "engine/PerformanceMode.h"
#include "engine/RackStateXml.h"
#include "services/FileChoosers.h"
#include "services/PopupMenus.h"
#include "services/NoticeWindow.h"
#include "services/NoticeBoard.h"
#include "services/TopLevelWindowRegistry.h"
#include "services/UiLanguage.h"
#include "ui/session/WelcomeSessionPanel.h"
#include "ui/widgets/ZQLookAndFeel.h"
#include "resources/SpanishTranslation.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/rack/RackColumns.h"
#include "ui/rack/SlotComponent.h"
#include "ui/rack/SnapshotBar.h"
#include "ui/settings/AudioSettingsComponent.h"
#include "ui/settings/DeviceTab.h"
#include "ui/settings/DiagnosticsReadoutText.h"
#include "ui/settings/HelpMenu.h"
#include "ui/settings/HelpWindow.h"
#include "ui/settings/MidiLearnTab.h"
#include "ui/settings/PluginManagerComponent.h"
#include "ui/settings/SettingsDocumentWindow.h"
#include "ui/settings/SettingsWindowBuilder.h"
#include "ui/settings/StabilityTab.h"
#include "uiharness/Screenshots.h"
#include "harness/StoredSlotRestore.h"

#include <cmath>
#include <cstring>
#include <regex>
#include <tuple>

namespace zq::test
{
namespace
{
// A main component whose driver reports a scripted xrun counter, so that the
// dropouts notice can be asked for.
class ScriptedXruns : public MainComponent
{
public:
    using MainComponent::MainComponent;
    int xruns = 0;
    float rackLoadPercent = 0.0f;

protected:
    DeviceXruns readDeviceXruns() const override { return { true, xruns, true, false, 128 }; }
    RackLoad readRackLoad() const override { return { rackLoadPercent, rackLoadPercent }; }
};

const char* languageName (int language) { return language == UiLanguage::spanish ? "Spanish" : "English"; }

// The engine on a private jackd in the UI language the test names. Alerts go
// to the screen unless a recorder is started.
class LanguageFixture : public UiTest
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
        lastWindowActivityMs = 0;
        engine = std::make_unique<AudioEngine> (&settings.store);
        ASSERT_TRUE (waitUntilItRunsItsDeviceChannels (*engine)) << log.text();
        engine->rackEngine.addChannel (1);
        engine->rackEngine.addChannel (2);
        settleMessages();
    }

    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        closeAlerts();
        keptWindows.closeAll();
        engine.reset();
        settleMessages (20);
        applyUiLanguage (UiLanguage::english);
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    // Dismisses every alert and notice on screen; each deletes itself.
    static void closeAlerts()
    {
        for (auto* alert : showingAlerts())
            alert->exitModalState (0);
        NoticeWindow::closeAll();
        waitUntil ([] { return showingAlerts().isEmpty(); });
    }

    // The alerts on screen, notices included (they show an alert's words).
    static juce::Array<juce::Component*> showingAlerts()
    {
        juce::Array<juce::Component*> found;
        for (auto* c : showingDesktopComponents())
            if (dynamic_cast<juce::AlertWindow*> (c) != nullptr || NoticeWindow::isInsideNotice (c))
                found.add (c);
        return found;
    }

    // Every alert the program asks for while it runs the steps, as asked in
    // the current language.
    std::vector<Alerts::Request> alertsOf (const std::function<void()>& steps)
    {
        Alerts::Recorder recorder;
        steps();
        std::vector<Alerts::Request> requests;
        for (int i = 0; i < recorder.size(); ++i)
            requests.push_back (recorder[i]);
        return requests;
    }

    // The alerts a user meets most: both quit questions, the dropouts
    // notice, the About box and the Live Mode question.
    std::vector<Alerts::Request> everydayAlerts()
    {
        auto requests = alertsOf ([&] {
            SessionMenu::askBeforeQuitting (nullptr, [] {});
            ScriptedXruns main (*engine);
            main.pollAudioDropouts();
            main.xruns = 8;
            main.pollAudioDropouts();
            HelpMenu::showAboutBox (keptWindows);
            main.modeButton.triggerClick();
            pumpMessages (20);
            engine->sessionManager.markDirty();
            SessionMenu::askBeforeQuitting (&main, [] {});
        });
        return requests;
    }

    ZQLookAndFeel lookAndFeel;
    JackServer server;
    EngineSettings settings;
    CapturedLog log;
    // Neither pinned nor real-time, as in the other window tests on the
    // engine (see EngineWithWindowTest).
    UnpinnedThreads threads;
    const platform::ThreadControl::ScopedReplacement threadsInUse { threads };
    std::unique_ptr<AudioEngine> engine;
    // Keeps the About box and the help window as the main window's does.
    TopLevelWindowRegistry keptWindows;
};

//==============================================================================
// Every text has its Spanish form.

// The texts a component tree shows, in a fixed order: labels, buttons, combo
// items, empty-field hints, tab names and tooltips, pages of tabs not shown
// included.
void collectTexts (juce::Component& root, juce::StringArray& texts)
{
    if (auto* label = dynamic_cast<juce::Label*> (&root))
        texts.add (label->getText());
    if (auto* button = dynamic_cast<juce::Button*> (&root))
        texts.add (button->getButtonText());
    if (auto* combo = dynamic_cast<juce::ComboBox*> (&root))
    {
        for (int i = 0; i < combo->getNumItems(); ++i)
            texts.add (combo->getItemText (i));
        texts.add (combo->getTextWhenNothingSelected());
    }
    if (auto* editor = dynamic_cast<juce::TextEditor*> (&root))
        texts.add (editor->getTextToShowWhenEmpty());
    if (auto* tip = dynamic_cast<juce::SettableTooltipClient*> (&root))
        texts.add (tip->getTooltip());

    for (auto* child : root.getChildren())
        collectTexts (*child, texts);

    if (auto* tabs = dynamic_cast<juce::TabbedComponent*> (&root))
        for (int i = 0; i < tabs->getNumTabs(); ++i)
            if (auto* page = tabs->getTabContentComponent (i); page != nullptr && page->getParentComponent() != tabs)
                collectTexts (*page, texts);
}

juce::StringArray textsOf (const std::vector<Alerts::Request>& requests)
{
    juce::StringArray texts;
    for (const auto& request : requests)
    {
        texts.add (request.title);
        texts.add (request.message);
        texts.addArray (request.buttons);
    }
    return texts;
}

// Texts shown alike in both languages on purpose: the captions this program
// shows in English in every language, names (of languages, the maker, the
// walk's plug-ins, snapshots and Blacklist reason, devices, folders), figures
// with their units and short codes ("ch1.s2"), and the framework's own
// figures of the device chooser.
bool isShownAsItStands (const juce::String& shown)
{
    static const juce::StringArray captions { "BYPASS", "MUTE", "X", "LIVE", "CONFIG", "TAP", "Bypass", "SC",
                                              "Change folder...", "Reset to Desktop", "Sine 1 kHz", "Benchmark 60s",
                                              "English", "Zq Corvane", "ALSA", "JACK", "system" };
    static const juce::StringArray names { "Zantoq Engineer Corvane", "Zantoq Engineer", "https://www.zantoq.com",
                                           "ZQ Test Gain", "ZQ Test Sidechain", "ZQ Test Latency", "ZQ Test Midi",
                                           "ZQ Gone", "ZQ Nameless", "Verse", "Chorus", "Wider", "crackles" };
    auto text = shown.trim();
    if (captions.contains (text) || text == juce::String::fromUTF8 ("Español"))
        return true;
    // The toolbar's read-outs and the channels' latency and load, the
    // device's port names and paths.
    static const std::regex channelLoad (R"(^[0-9.]+ ms(   [0-9]+ %   pk [0-9]+ %)?$)");
    if (text.startsWith ("DROPS ") || text.startsWith ("CPU") || std::regex_match (text.toStdString(), channelLoad)
        || text.startsWith ("/") || text.contains ("capture_") || text.contains ("playback_"))
        return true;
    static const juce::StringArray figureUnits { " BPM", " Hz", " s", " ms", " ms)" };
    for (const auto& unit : figureUnits)
        if (text.endsWith (unit) && text.containsAnyOf ("0123456789"))
            return true;

    for (const auto& name : names)
        text = text.replace (name, " ");
    static const std::regex code (R"([A-Za-z]{1,2}[0-9]+(\.[A-Za-z][0-9]+)?)");
    const auto rest = std::regex_replace (text.toStdString(), code, " ");
    return ! juce::String (rest).containsAnyOf ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

// The parts of a shown text that are read as one: its lines, and within a
// line the pieces either side of ": " and " - " (a label and its value, a
// name and why). A text half translated shows its English half here.
juce::StringArray piecesOf (const juce::String& text)
{
    juce::StringArray pieces;
    for (const auto& line : juce::StringArray::fromLines (text))
    {
        auto rest = line;
        for (;;)
        {
            const int colon = rest.indexOf (": "), dash = rest.indexOf (" - ");
            const int cut = colon < 0 ? dash : dash < 0 ? colon : juce::jmin (colon, dash);
            if (cut < 0)
                break;
            pieces.add (rest.substring (0, cut));
            rest = rest.substring (cut + (cut == colon ? 2 : 3));
        }
        pieces.add (rest);
    }
    return pieces;
}

// The English texts that show unchanged in Spanish although the table does
// not say they stay the same: untranslated, or missing from the table. A text
// that changed is looked at piece by piece, when both languages cut it into
// as many pieces, so that a translated title does not hide an English reason.
juce::StringArray englishOnly (const juce::StringArray& english, const juce::StringArray& spanish)
{
    const juce::LocalisedStrings table (spanishTranslationTable(), false);
    const auto shownInEnglishOnly = [&] (const juce::String& text)
    {
        if (text.trim().isEmpty() || isShownAsItStands (text))
            return false;
        // A text the table keeps as it is ("OK"), also with a colon added.
        const auto key = text.trim().trimCharactersAtEnd (":");
        return ! (table.getMappings().containsKey (key) && table.translate (key) == key);
    };

    // Read-outs change their figures between the two walks: they are alike
    // when all but their digits are.
    const auto alike = [] (const juce::String& a, const juce::String& b)
    {
        const auto withoutDigits = [] (const juce::String& text)
        { return std::regex_replace (text.toStdString(), std::regex ("[0-9]+"), "#"); };
        return withoutDigits (a) == withoutDigits (b);
    };

    juce::StringArray missing;
    EXPECT_EQ (english.size(), spanish.size()) << "the same windows hold other texts in each language";
    for (int i = 0; i < juce::jmin (english.size(), spanish.size()); ++i)
    {
        const auto& text = english[i];
        if (alike (text, spanish[i]))
        {
            if (shownInEnglishOnly (text))
                missing.addIfNotAlreadyThere (text);
            continue;
        }
        const auto englishPieces = piecesOf (text), spanishPieces = piecesOf (spanish[i]);
        if (englishPieces.size() != spanishPieces.size())
            continue;
        for (int piece = 0; piece < englishPieces.size(); ++piece)
            if (alike (englishPieces[piece], spanishPieces[piece]) && shownInEnglishOnly (englishPieces[piece]))
                missing.addIfNotAlreadyThere (englishPieces[piece] + "    (in \"" + text.substring (0, 60) + "\")");
    }
    return missing;
}

// The texts of a menu and its submenus, section headings included.
void addMenuTexts (const juce::PopupMenu& menu, juce::StringArray& texts)
{
    for (juce::PopupMenu::MenuItemIterator items (menu, true); items.next();)
        if (! items.getItem().isSeparator)
            texts.add (items.getItem().text);
}

void addTextRequest (const Alerts::TextRequest& request, juce::StringArray& texts)
{
    texts.add (request.title);
    texts.add (request.message);
    for (const auto& field : request.fields)
    {
        texts.add (field.label);
        texts.add (field.text);
    }
    texts.addArray (request.buttons);
}

// A rack as a user meets it: plug-ins loaded, one sidechain route, one slot
// whose plug-in's file has gone since the session was saved, a plug-in on
// the Blacklist and two snapshots.
class RackInUse : public LanguageFixture
{
protected:
    void SetUp() override
    {
        LanguageFixture::SetUp();
        auto& catalogue = engine->scanManager;
        for (const auto& known : { gain, latency, sidechain })
            catalogue.getKnownPluginList().addType (known);
        catalogue.setUserBlacklistedWithReason (latency, true, "crackles");

        gone = gain;
        gone.name = "ZQ Gone";
        gone.fileOrIdentifier = juce::File (catalogue.getSearchPaths()[0]).getChildFile ("ZQ Gone.vst3").getFullPathName();
        catalogue.getKnownPluginList().addType (gone);
        outside = describeTestPlugin ("ZQ Test Midi"); // in no catalogue and no search folder

        for (const auto& [channelIndex, slot, plugin] : { std::tuple (0, 0, sidechain), std::tuple (1, 0, sidechain),
                                                          std::tuple (0, 1, gain) })
            channel (channelIndex).loadPluginIntoSlot (slot, plugin, {}, false);
        ASSERT_TRUE (waitUntil ([&] { return engine->rackEngine.pendingLoadCount.load() == 0; }, 60000));
        ASSERT_NE (channel (0).getSlotNode (1), nullptr);
        ASSERT_EQ (channel (1).setSidechainSource (0, { 0, RackChannel::tapOutput }), "");

        // The gone plug-in as a session stored it in slot 3 of the second channel.
        auto stored = channel (0).saveSlotToXml (1);
        ASSERT_NE (stored, nullptr);
        auto* plugin = stored->getChildByName (RackStateXml::pluginTag);
        plugin->setAttribute ("name", gone.name);
        plugin->setAttribute ("file", gone.fileOrIdentifier);
        restoreAsStoredSlot (channel (1), 2, *stored);
        ASSERT_TRUE (waitUntil ([&] { return channel (1).slots[2].missingName.isNotEmpty(); }));

        engine->snapshotManager.captureSnapshot ("Verse");
        engine->snapshotManager.captureSnapshot ("Chorus");
    }

    RackChannel& channel (int index) { return *engine->rackEngine.channels[(size_t) index]; }

    // As after a start in this language: the rack names its channels anew.
    void startIn (int language)
    {
        applyUiLanguage (language);
        for (auto& each : engine->rackEngine.channels)
            each->setName ({});
    }

    // What the engine refuses on this rack, as the user meets it: a sidechain
    // route that would feed back, loads of a plug-in on the Blacklist, of one
    // whose file has gone and of one from outside the catalogue, a preset
    // none of whose plug-ins load, and a snapshot rename in Live Mode.
    void provokeRefusals (MainComponent& main, PopupMenus::Recorder& menus, Alerts::Recorder& alerts)
    {
        auto& first = *main.getRackColumns().getColumn (0);
        first.getSlot (0).onSidechainClicked();
        EXPECT_TRUE (menus.chooseInLast (SlotComponent::sidechainOutputItemBase + 1)) << "the second channel's output";
        const int loadsAsked = alerts.size();
        for (const auto& refused : { latency, gone, outside })
            first.getSlot (2).onPluginPicked (refused);
        EXPECT_TRUE (waitUntil ([&] { return alerts.size() == loadsAsked + 3; }));
        first.onLoadPresetConfirmed (1, *presetNoneOfWhoseLoads());

        engine->performanceMode.setMode (PerformanceMode::Live);
        menus.answerNextWith (SnapshotBar::renameItem);
        dynamic_cast<SnapshotBar&> (*main.getSnapshotBar()).showSnapshotMenu (0);
        engine->performanceMode.setMode (PerformanceMode::Config);
    }

    // A mono channel preset naming a plug-in from outside the catalogue and
    // one the file does not describe.
    std::unique_ptr<juce::XmlElement> presetNoneOfWhoseLoads() const
    {
        auto preset = std::make_unique<juce::XmlElement> (RackStateXml::channelTag);
        preset->setAttribute ("type", "mono");
        auto* first = preset->createNewChildElement (RackStateXml::slotTag);
        first->setAttribute ("index", 0);
        auto description = outside.createXml();
        description->setTagName (RackStateXml::pluginTag);
        first->addChildElement (description.release());
        auto* second = preset->createNewChildElement (RackStateXml::slotTag);
        second->setAttribute ("index", 1);
        second->createNewChildElement (RackStateXml::pluginTag)->setAttribute ("name", "ZQ Nameless");
        return preset;
    }

    const juce::PluginDescription gain = describeTestPlugin ("ZQ Test Gain");
    const juce::PluginDescription latency = describeTestPlugin ("ZQ Test Latency");
    const juce::PluginDescription sidechain = describeTestPlugin ("ZQ Test Sidechain");
    juce::PluginDescription gone, outside;
};

// The walk opens every window, menu, dialog and alert it can reach from the
// rack in use, in each language.
class TextsInSpanish : public RackInUse
{
protected:
    juce::StringArray textsShownIn (int language)
    {
        startIn (language);
        juce::StringArray texts;
        auto settingsContent = SettingsWindowBuilder::buildContent (*engine, {});
        {
            MainComponent main (*engine);
            main.setSize (MainComponent::defaultWidth, MainComponent::defaultHeight());
            auto& rack = main.getRackColumns();
            for (int column = 0; column < 2; ++column)
                for (int slot = 0; slot < RackChannel::numSlots; ++slot)
                    rack.getColumn (column)->getSlot (slot).refresh();
            collectTexts (main, texts);
            collectTexts (*settingsContent, texts);
            walkMenusAndAlerts (main, *settingsContent, texts);
            walkDialogs (main, texts);
        }
        settingsContent.reset();
        {
            HelpWindow help;
            collectTexts (help, texts);
        }
        texts.addArray (textsOf (everydayAlerts()));
        return texts;
    }

    // What the rack's menus, questions, refusals and name dialogs say.
    void walkMenusAndAlerts (MainComponent& main, AudioSettingsComponent& settingsContent, juce::StringArray& texts)
    {
        PopupMenus::Recorder menus;
        Alerts::Recorder alerts;
        alerts.setAside ("Audio dropouts detected");
        FileChoosers::Recorder files;
        auto& rack = main.getRackColumns();
        auto& first = *rack.getColumn (0);
        auto& bar = dynamic_cast<SnapshotBar&> (*main.getSnapshotBar());
        auto& plugins = *settingsContent.pluginManager;

        // The menus, then the refusals (the sidechain menu among them).
        main.getSessionMenu().show();
        first.showChannelMenu();
        first.getSlot (1).showSlotMenu();
        bar.showSnapshotMenu (0);
        addMenuTexts (HelpMenu::build(), texts);
        addMenuTexts (plugins.list (PluginBucketList::AllPlugins).buildRowMenu (gain), texts);
        addMenuTexts (plugins.list (PluginBucketList::Blacklist).buildRowMenu (latency), texts);
        provokeRefusals (main, menus, alerts);

        // Questions.
        first.getSlot (1).confirmRemovePlugin();
        for (int item : { SlotComponent::resetToFactoryItem, SlotComponent::removePluginItem })
        {
            menus.answerNextWith (item);
            first.getSlot (1).showSlotMenu();
        }
        menus.answerNextWith (RackChannelComponent::clearAllItem);
        first.showChannelMenu();
        rack.confirmRemoveChannel (first);
        rack.confirmRemoveLastChannel();
        plugins.clearBlacklistClicked();

        // Name dialogs and file dialogs.
        main.getSessionMenu().promptSaveSessionAs();
        menus.answerNextWith (SnapshotBar::renameItem);
        bar.showSnapshotMenu (0);
        plugins.showBlacklistReasonDialog (latency);
        plugins.showTimeBypassDialog (gain);
        for (int item : { RackChannelComponent::savePresetItem, RackChannelComponent::loadPresetItem })
        {
            menus.answerNextWith (item);
            first.showChannelMenu();
        }
        engine->sessionManager.markDirty();
        main.getSessionMenu().confirmNewSession();
        alerts.answerLast (0); // discard: the name dialog
        main.getSessionMenu().confirmOpenSession();
        alerts.answerLast (0); // discard: the file dialog

        // What else Live Mode refuses.
        engine->performanceMode.setMode (PerformanceMode::Live);
        for (int item : { SnapshotBar::removeItem, SnapshotBar::moveRightItem })
        {
            menus.answerNextWith (item);
            bar.showSnapshotMenu (0);
        }
        // Its latency is not known: the load road refuses it, and the slot says why.
        const auto alertsBefore = alerts.size();
        first.getSlot (2).onPluginPicked (outside);
        EXPECT_TRUE (runMessagesUntil ([&] { return alerts.size() > alertsBefore; }, 10.0)) << "its latency is not known";
        EXPECT_EQ (MidiLearnTab::openLearnDialog (engine->midiLearnManager, engine->rackEngine, -1), nullptr);
        plugins.startScan (false);
        // A channel added on stage, which says what a recall does with it; a
        // recall that would rebuild the rack (a snapshot with a channel more),
        // clicked or stepped past; and what the session's commands say of the
        // audio they stop, with and without unsaved changes.
        main.getRackColumns().addMonoChannel();
        engine->snapshotManager.captureSnapshot ("Wider");
        engine->rackEngine.removeChannel ((int) engine->rackEngine.channels.size() - 1);
        engine->snapshotManager.recallSnapshot (2);
        engine->snapshotManager.recallSnapshot (1);
        engine->snapshotManager.recallNext();
        engine->snapshotManager.removeSnapshot (2);
        const int added = engine->rackEngine.addChannel (1);
        auto& sessionMenu = main.getSessionMenu();
        for (bool dirty : { false, true })
        {
            if (dirty)
                engine->sessionManager.markDirty();
            else
                engine->sessionManager.markClean();
            sessionMenu.confirmNewSession();
            sessionMenu.confirmOpenSession();
        }
        sessionMenu.confirmCloseSession();
        SessionMenu::askBeforeQuitting (&main, {});
        engine->performanceMode.setMode (PerformanceMode::Config);
        settleMessages();
        engine->snapshotManager.recallSnapshot (0); // it would remove the added channel: asked
        engine->rackEngine.removeChannel (added);

        for (int i = 0; i < menus.size(); ++i)
            addMenuTexts (menus[i].menu, texts);
        for (int i = 0; i < alerts.size(); ++i)
            texts.addArray (textsOf ({ alerts[i] }));
        for (int i = 0; i < alerts.textSize(); ++i)
            addTextRequest (alerts.text (i), texts);
        for (int i = 0; i < files.size(); ++i)
            texts.add (files[i].title);
    }

    // The dialogs that open in windows of their own: the plug-in picker,
    // the MIDI learn dialog and the welcome panel.
    void walkDialogs (MainComponent& main, juce::StringArray& texts)
    {
        const auto collectAndClose = [&] (juce::Component* window)
        {
            juce::Component::SafePointer<juce::Component> shown (window);
            ASSERT_NE (shown, nullptr);
            texts.add (shown->getName());
            collectTexts (*shown, texts);
            shown->exitModalState (0); // each deletes itself
            EXPECT_TRUE (waitUntil ([&] { return shown == nullptr; }));
        };
        collectAndClose (main.getRackColumns().getColumn (0)->getSlot (3).openPluginPicker());
        collectAndClose (MidiLearnTab::openLearnDialog (engine->midiLearnManager, engine->rackEngine, -1));
        collectAndClose (WelcomeSessionPanel::show ({}, [] (int, juce::String) {}, engine->deviceManager));
    }
};

TEST_F (TextsInSpanish, EveryTextShownHasItsSpanishForm)
{
    const auto english = textsShownIn (UiLanguage::english);
    const auto spanish = textsShownIn (UiLanguage::spanish);
    ASSERT_GT (english.size(), 600) << "the walk found the windows' texts";
    const auto missing = englishOnly (english, spanish);
    EXPECT_TRUE (missing.isEmpty()) << "shown in English only:\n" << missing.joinIntoString ("\n");
}

// The walk above sees the Diagnostics read-outs before any audio, and a
// read-out half translated ("40% avg" under a Spanish label) differs from
// its English one as a whole: with figures each is a text of its own.
TEST_F (TextsInSpanish, TheReadoutsWithFiguresAndTheBenchmarkCountdownAreInSpanish)
{
    applyUiLanguage (UiLanguage::spanish);
    RackEngine::TimingStats stats;
    stats.sampleCount = 10;
    stats.budgetMs = 2.0;
    stats.p50Ms = stats.p95Ms = stats.p99Ms = stats.maxMs = 1.0;
    const auto lines = juce::StringArray::fromLines (DiagnosticsReadoutText::timingText (stats).text);
    ASSERT_EQ (lines.size(), 8);
    EXPECT_EQ (lines[0], "mediana  1.00 ms  (50% de 2.00 ms de presupuesto)");
    EXPECT_EQ (lines[3], "máx      1.00 ms  (50% de 2.00 ms de presupuesto)");
    EXPECT_EQ (lines[6], "paralelo  0.000 ms  (0% del bloque)");
    EXPECT_EQ (DiagnosticsReadoutText::benchmarkStatus (42999), "Prueba de rendimiento en curso...  42 s restantes");

    // "Voz": two slots in use, the second the worst at 80 %.
    const DiagnosticsReadoutText::ChannelFigures figures { "Voz", 2, 20.0f, 90.0f, 1, "Comp", 80.0f, 0.0 };
    const std::pair<juce::String, const char*> readouts[] = {
        { DiagnosticsReadoutText::audioThreadLine (40.0f, 101.0f).text,
          "Hilo de audio: 40% media, 101% pico   fuera de plazo" },
        { DiagnosticsReadoutText::overDeadlineLine (1, 102, 1, true, 4).text,
          "Fuera de plazo: 1 / 102 bloques   (>80%: 1)   clics: 4" },
        { DiagnosticsReadoutText::channelLine (0, figures, 0.0),
          "Ch1  Voz  20% media  90% pico  (2 en uso)   CG 0.00 ms (0%)   peor: S2 Comp 80%" },
        { DiagnosticsReadoutText::workerLine (0, 2, false, true, 12.0), "W0 n\xc3\xba" "cleo 2  12%" },
    };
    for (const auto& [shown, spanish] : readouts)
        EXPECT_EQ (shown, juce::String::fromUTF8 (spanish));
}

TEST_F (TextsInSpanish, TheLanguageListNamesEachLanguageInItself)
{
    for (int language : { UiLanguage::english, UiLanguage::spanish })
    {
        applyUiLanguage (language);
        auto content = SettingsWindowBuilder::buildContent (*engine, {});
        auto& combo = content->stabilityTab->languageCombo;
        ASSERT_EQ (combo.getNumItems(), 2);
        EXPECT_EQ (combo.getItemText (0), "English") << languageName (language);
        EXPECT_EQ (combo.getItemText (1), juce::String::fromUTF8 ("Español")) << languageName (language);
    }
}

//==============================================================================
// Texts fit their labels and buttons.

juce::String describe (const juce::Component& c, const juce::String& text, int needed)
{
    return "\"" + text + "\" needs " + juce::String (needed) + " px, has " + juce::String (c.getWidth());
}

// The labels and buttons on screen inside root whose one line of text is
// wider than the room they give it (the framework squeezes or cuts it).
void collectMisfits (juce::Component& root, juce::StringArray& misfits, bool isTop = true)
{
    // A window's content is not on the desktop here: only its children's
    // visibility counts.
    if ((! isTop && ! root.isVisible()) || root.getWidth() <= 0 || root.getHeight() <= 0)
        return;
    auto& lf = root.getLookAndFeel();
    if (auto* label = dynamic_cast<juce::Label*> (&root))
    {
        const auto font = lf.getLabelFont (*label);
        const auto text = label->getText();
        const int needed = font.getStringWidth (text);
        const int room = label->getWidth() - label->getBorderSize().getLeftAndRight();
        // The channel columns' routing pickers are narrow by design and show
        // the device's port names as far as they go.
        auto* combo = dynamic_cast<juce::ComboBox*> (label->getParentComponent());
        const bool routingPicker
            = combo != nullptr && dynamic_cast<RackChannelComponent*> (combo->getParentComponent()) != nullptr;
        const bool oneLine = ! text.containsChar ('\n') && (float) label->getHeight() < 2.0f * font.getHeight();
        if (! routingPicker && oneLine && needed > room)
            misfits.add (describe (*label, text, needed));
        // Text of several lines, wrapped at the label's width, in its height.
        if (! oneLine && text.isNotEmpty())
        {
            juce::AttributedString wrapped;
            wrapped.append (text, font);
            juce::TextLayout layout;
            layout.createLayout (wrapped, (float) juce::jmax (1, room));
            const int roomHeight = label->getHeight() - label->getBorderSize().getTopAndBottom();
            if (const int height = (int) std::ceil (layout.getHeight()); height > roomHeight + 2)
                misfits.add ("\"" + text.substring (0, 40) + "...\" needs " + juce::String (height)
                             + " px of height, has " + juce::String (roomHeight));
        }
    }
    if (auto* button = dynamic_cast<juce::TextButton*> (&root))
    {
        const auto font = lf.getTextButtonFont (*button, button->getHeight());
        for (const auto& line : juce::StringArray::fromLines (button->getButtonText()))
            if (const int needed = font.getStringWidth (line); needed > button->getWidth() - 4)
                misfits.add (describe (*button, line, needed));
    }
    if (auto* toggle = dynamic_cast<juce::ToggleButton*> (&root))
    {
        // As the look and feel draws it: a tick box, then the text.
        const float fontSize = juce::jlimit (14.0f, 17.0f, (float) toggle->getHeight() * 0.5f);
        const int room = toggle->getWidth() - juce::roundToInt (fontSize * 1.1f) - 10;
        if (const int needed = juce::Font (fontSize).getStringWidth (toggle->getButtonText()); needed > room)
            misfits.add (describe (*toggle, toggle->getButtonText(), needed));
    }
    for (auto* child : root.getChildren())
        collectMisfits (*child, misfits, false);
}

class TextsFit : public LanguageFixture, public ::testing::WithParamInterface<int>
{
};

TEST_P (TextsFit, EveryTextFitsItsLabelOrButton)
{
    applyUiLanguage (GetParam());
    juce::StringArray misfits;

    MainComponent main (*engine);
    main.setSize (MainComponent::defaultWidth, MainComponent::defaultHeight());
    collectMisfits (main, misfits);

    auto settingsContent = SettingsWindowBuilder::buildContent (*engine, {});
    for (auto size : { juce::Point<int> (SettingsDocumentWindow::minimumWidth, SettingsDocumentWindow::minimumHeight),
                       juce::Point<int> (SettingsDocumentWindow::defaultWidth, SettingsDocumentWindow::defaultHeight) })
    {
        settingsContent->setSize (size.x, size.y);
        for (int tab = 0; tab < settingsContent->tabs.getNumTabs(); ++tab)
        {
            settingsContent->tabs.setCurrentTabIndex (tab);
            collectMisfits (*settingsContent, misfits);
        }
    }

    WelcomeSessionPanel welcome ({}, [] (int, juce::String) {}, engine->deviceManager);
    welcome.setSize (WelcomeSessionPanel::minWidth, WelcomeSessionPanel::defaultHeightFor (0));
    collectMisfits (welcome, misfits);

    EXPECT_TRUE (misfits.isEmpty()) << languageName (GetParam()) << ":\n" << misfits.joinIntoString ("\n");
}

TEST_P (TextsFit, TheAudioPagesRowsClearItsLatencyPanelAtTheMinimumSize)
{
    applyUiLanguage (GetParam());
    auto content = SettingsWindowBuilder::buildContent (*engine, {});
    content->setSize (SettingsDocumentWindow::minimumWidth, SettingsDocumentWindow::minimumHeight);
    content->tabs.setCurrentTabIndex (content->tabs.getTabNames().indexOf (TRANS ("Audio")));
    auto& page = *content->deviceTab;
    auto* bufferSizes = AudioSettingsComponent::DeviceTab::findBufferSizeCombo (page.selector);
    ASSERT_NE (bufferSizes, nullptr);
    const auto combo = page.getLocalArea (bufferSizes, bufferSizes->getLocalBounds());
    EXPECT_LE (combo.getBottom(), page.latencyPanel.getY()) << combo.toString();
    EXPECT_GE (combo.getY(), 0);
}

INSTANTIATE_TEST_SUITE_P (Languages, TextsFit, ::testing::Values (UiLanguage::english, UiLanguage::spanish),
                          [] (const auto& info) { return std::string (languageName (info.param)); });

//==============================================================================
// Alerts fit their texts.

class AlertsInBothLanguages : public LanguageFixture, public ::testing::WithParamInterface<int>
{
protected:
    // Shows each request in turn: whole on the screen, every button whole
    // inside it and wide enough for its text; a picture of each, named
    // "<language>-<kind>-<n>".
    void expectEachShownWhole (const std::vector<Alerts::Request>& requests, const juce::String& kind)
    {
        const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
        int index = 0;
        for (const auto& request : requests)
        {
            SCOPED_TRACE (request.title.toStdString());
            Alerts::show (request);
            ASSERT_TRUE (waitUntil ([] { return ! showingAlerts().isEmpty(); }));
            auto* alert = showingAlerts().getLast();
            pumpMessages (50);
            EXPECT_TRUE (screen.contains (alert->getScreenBounds())) << alert->getScreenBounds().toString();

            const auto buttons = findAll<juce::TextButton> (*alert);
            ASSERT_EQ ((int) buttons.size(), request.buttons.size());
            for (auto* button : buttons)
            {
                const auto text = button->getButtonText();
                const auto font = lookAndFeel.getTextButtonFont (*button, button->getHeight());
                EXPECT_TRUE (button->isShowing()) << text;
                EXPECT_TRUE (alert->getLocalBounds().contains (button->getBounds()))
                    << text << " at " << button->getBounds().toString() << " in " << alert->getLocalBounds().toString();
                EXPECT_LE (font.getStringWidth (text), button->getWidth() - 8) << text;
            }
            saveWindowImage (*alert, juce::String (languageName (GetParam())) + "-" + kind + "-" + juce::String (index++));
            closeAlerts();
        }
    }
};

TEST_P (AlertsInBothLanguages, EveryButtonIsWholeAndReadable)
{
    applyUiLanguage (GetParam());
    const auto requests = everydayAlerts();
    ASSERT_GE (requests.size(), 5u);
    expectEachShownWhole (requests, "alert");
}

TEST_P (AlertsInBothLanguages, TheDropoutsNoticeHasAnOkButtonOnScreen)
{
    applyUiLanguage (GetParam());
    const auto requests = alertsOf ([&] {
        ScriptedXruns main (*engine);
        main.pollAudioDropouts();
        main.xruns = 8;
        main.pollAudioDropouts();
    });
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_TRUE (requests.front().notice) << "shown without blocking the rack";
    Alerts::show (requests.front());
    ASSERT_TRUE (waitUntil ([] { return ! showingAlerts().isEmpty(); }));
    auto* alert = showingAlerts().getLast();
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
    pumpMessages (50);
    const auto buttons = findAll<juce::TextButton> (*alert);
    ASSERT_EQ (buttons.size(), 1u);
    EXPECT_EQ (buttons.front()->getButtonText(), TRANS ("OK"));
    EXPECT_TRUE (buttons.front()->isShowing());
    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_TRUE (screen.contains (alert->getScreenBounds())) << alert->getScreenBounds().toString();
    saveWindowImage (*alert, juce::String (languageName (GetParam())) + "-dropouts-notice");

    // A click on it (a touch screen has no Return key) closes the notice.
    buttons.front()->triggerClick();
    EXPECT_TRUE (waitUntil ([] { return showingAlerts().isEmpty(); }));
}

// The notices whose words say what the program knows of the cause, in both
// languages: dropouts while the plug-ins' load was low, a server block size
// the rack follows by itself, and a session's audio set-up that Live Mode
// holds back. Each opens whole on screen with its OK, and pictures of them
// land in the test's folder.
TEST_P (AlertsInBothLanguages, NoticesThatSayWhatTheProgramKnowsOpenWholeOnScreen)
{
    applyUiLanguage (GetParam());
    const auto gain = describeTestPlugin ("ZQ Test Gain");
    engine->scanManager.getKnownPluginList().addType (gain);
    engine->rackEngine.channels[0]->loadPluginIntoSlot (0, gain, {}, false);
    ASSERT_TRUE (runMessagesUntil ([&] { return engine->rackEngine.pendingLoadCount.load() == 0; }, 60.0));
    ASSERT_NE (engine->rackEngine.channels[0]->getSlotNode (0), nullptr) << log.text();

    const auto requests = alertsOf ([&] {
        ScriptedXruns main (*engine);
        main.rackLoadPercent = 3.0f;
        main.pollAudioDropouts();
        main.xruns = 8;
        main.pollAudioDropouts();

        FakeDriver oversized;
        oversized.bufferSize = 512;
        oversized.takesRequests = false;
        FakeDeviceTypes types (oversized);
        const platform::AudioDeviceTypes::ScopedReplacement replacement (types);
        AudioEngine onOversized (nullptr);

        engine->performanceMode.setMode (PerformanceMode::Live);
        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("audioOutputDeviceName", "system");
        setup.setAttribute ("audioDeviceRate", 44100.0);
        setup.setAttribute ("audioDeviceBufferSize", 64);
        engine->holdSessionDeviceSetupUntilConfigMode (setup);
    });
    ASSERT_EQ (requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_TRUE (request.notice) << request.title;
    expectEachShownWhole (requests, "notice");
}

INSTANTIATE_TEST_SUITE_P (Languages, AlertsInBothLanguages,
                          ::testing::Values (UiLanguage::english, UiLanguage::spanish),
                          [] (const auto& info) { return std::string (languageName (info.param)); });

//==============================================================================
// Pictures of every window at three sizes.

class WindowPictures : public LanguageFixture, public ::testing::WithParamInterface<int>
{
protected:
    struct Size
    {
        const char* name;
        int width, height;
    };

    juce::String prefix() const { return languageName (GetParam()); }

    // The laptop screens many engineers carry, as work areas: a window there
    // takes its default size where that fits inside the area less a usual
    // frame, else the area's (never less than its least size).
    static constexpr Size laptopScreens[] = { { "1280x720", 1280, 720 }, { "1366x768", 1366, 768 } };
    static constexpr int usualFrameWidth = 2 * 10, usualFrameHeight = 40;

    static Size onScreen (const Size& screen, juce::Point<int> defaultSize, juce::Point<int> leastSize)
    {
        return { screen.name,
                 juce::jmax (leastSize.x, juce::jmin (defaultSize.x, screen.width - usualFrameWidth)),
                 juce::jmax (leastSize.y, juce::jmin (defaultSize.y, screen.height - usualFrameHeight)) };
    }

    // A picture at the default size, at the least size and on each laptop
    // screen, plus the extra sizes given.
    void pictureOnScreens (juce::Component& window, const juce::String& name, juce::Point<int> defaultSize,
                           juce::Point<int> leastSize, std::initializer_list<Size> extra = {})
    {
        std::vector<Size> sizes { { "minimum", leastSize.x, leastSize.y }, { "default", defaultSize.x, defaultSize.y } };
        for (const auto& screen : laptopScreens)
            sizes.push_back (onScreen (screen, defaultSize, leastSize));
        sizes.insert (sizes.end(), extra);
        for (const auto& size : sizes)
            pictureAtSizes (window, name, { size });
    }

    void pictureAtSizes (juce::Component& window, const juce::String& name, std::initializer_list<Size> sizes)
    {
        for (const auto& size : sizes)
        {
            window.setBounds (0, 0, size.width, size.height);
            pumpMessages (150);
            EXPECT_TRUE (saveWindowImage (window, prefix() + "-" + name + "-" + size.name).existsAsFile());
        }
    }
};

TEST_P (WindowPictures, MainSettingsAndHelpWindows)
{
    // As after a start in this language: the language page shows it chosen.
    settings.user().setValue (UiLanguage::settingKey, storedUiLanguage (GetParam()));
    applyUiLanguage (GetParam());
    const Size fullHd { "fullhd", 1920, 1080 };

    {
        MainWindow main ("Zantoq Engineer Corvane", &settings.store, *engine);
        ASSERT_TRUE (showAndFocus (main));
        pictureOnScreens (main, "main", { MainComponent::defaultWidth, MainComponent::defaultHeight() },
                          { MainComponent::minimumWidth(), MainComponent::minimumHeight() }, { fullHd });
    }

    {
        juce::DocumentWindow window ("Settings", juce::Colours::black, 0);
        window.setUsingNativeTitleBar (true);
        auto* content = SettingsWindowBuilder::buildContent (*engine, {}).release();
        window.setContentOwned (content, false);
        ASSERT_TRUE (showAndFocus (window));
        for (int tab = 0; tab < content->tabs.getNumTabs(); ++tab)
        {
            content->tabs.setCurrentTabIndex (tab);
            pictureOnScreens (window, "settings-" + juce::String (tab),
                              { SettingsDocumentWindow::defaultWidth, SettingsDocumentWindow::defaultHeight },
                              { SettingsDocumentWindow::minimumWidth, SettingsDocumentWindow::minimumHeight },
                              { fullHd });
        }
    }

    {
        juce::Component::SafePointer<juce::DialogWindow> help (HelpWindow::launch (keptWindows));
        ASSERT_NE (help, nullptr);
        ASSERT_TRUE (showAndFocus (*help));
        pictureOnScreens (*help, "help", { HelpWindow::defaultWidth, HelpWindow::defaultHeight }, { 640, 420 },
                          { fullHd });
        help->exitModalState (0); // its keeper deletes it
        waitUntil ([&] { return help == nullptr; });
    }
}

TEST_P (WindowPictures, SessionDialogsAndTheWelcomePanel)
{
    applyUiLanguage (GetParam());
    MainComponent main (*engine);

    // The name dialog of "Save session as", its buttons whole.
    main.getSessionMenu().promptSaveSessionAs();
    ASSERT_TRUE (waitUntil ([] { return ! showingAlerts().isEmpty(); }));
    auto* dialog = showingAlerts().getLast();
    pumpMessages (100);
    for (auto* button : findAll<juce::TextButton> (*dialog))
        EXPECT_LE (lookAndFeel.getTextButtonFont (*button, button->getHeight()).getStringWidth (button->getButtonText()),
                   button->getWidth() - 8)
            << button->getButtonText();
    EXPECT_TRUE (saveWindowImage (*dialog, prefix() + "-session-save-as").existsAsFile());
    closeAlerts();

    // The welcome panel at its smallest and its default size.
    juce::Component::SafePointer<WelcomeSessionPanel> welcome (
        WelcomeSessionPanel::show ({}, [] (int, juce::String) {}, engine->deviceManager));
    ASSERT_NE (welcome, nullptr);
    ASSERT_TRUE (waitUntil ([&] { return welcome->isShowing(); }));
    pictureOnScreens (*welcome, "welcome", { WelcomeSessionPanel::minWidth, WelcomeSessionPanel::defaultHeightFor (0) },
                      { WelcomeSessionPanel::minWidth, WelcomeSessionPanel::minHeight });
    welcome->exitModalState (0); // it deletes itself
    waitUntil ([&] { return welcome == nullptr; });
}

INSTANTIATE_TEST_SUITE_P (Languages, WindowPictures, ::testing::Values (UiLanguage::english, UiLanguage::spanish),
                          [] (const auto& info) { return std::string (languageName (info.param)); });

//==============================================================================
// Pictures of the words the rack in use shows: the refusals and questions
// with their reasons, the missing plug-in's tooltip, the learn dialog's
// channels and the Diagnostics page with figures.

class WordsOnScreen : public RackInUse, public ::testing::WithParamInterface<int>
{
};

// A tooltip as the look and feel draws it, to take a picture of.
class TooltipPicture : public juce::Component
{
public:
    explicit TooltipPicture (const juce::String& tipText) : text (tipText)
    {
        setBounds (getLookAndFeel().getTooltipBounds (text, {}, { 0, 0, 1920, 1080 }).withPosition (0, 0));
    }
    void paint (juce::Graphics& g) override { getLookAndFeel().drawTooltip (g, text, getWidth(), getHeight()); }

private:
    juce::String text;
};

TEST_P (WordsOnScreen, RefusalsTheMissingPluginAndTheReadoutsInTheUsersLanguage)
{
    startIn (GetParam());
    const juce::String language = languageName (GetParam());
    MainComponent main (*engine);
    main.setSize (MainComponent::defaultWidth, MainComponent::defaultHeight());

    std::vector<Alerts::Request> asked;
    {
        PopupMenus::Recorder menus;
        Alerts::Recorder alerts;
        alerts.setAside ("Audio dropouts detected");
        provokeRefusals (main, menus, alerts);
        main.getRackColumns().confirmRemoveChannel (*main.getRackColumns().getColumn (0));
        for (int i = 0; i < alerts.size(); ++i)
            asked.push_back (alerts[i]);
    }
    ASSERT_EQ (asked.size(), 7u) << "a route, three loads, a preset, Live Mode and a removal";
    int index = 0;
    for (const auto& request : asked)
    {
        Alerts::show (request);
        if (request.notice)
        {
            // A notice stands in the main window's strip, not a window.
            auto* board = NoticeBoard::current();
            ASSERT_NE (board, nullptr);
            ASSERT_GT (board->getNumNotices(), 0);
            auto& notice = board->getNotice (board->getNumNotices() - 1);
            pumpMessages (50);
            EXPECT_TRUE (saveSnapshot (notice, language + "-refusal-" + juce::String (index++)).existsAsFile());
            notice.okButton.triggerClick();
            pumpMessages (50);
            continue;
        }
        ASSERT_TRUE (waitUntil ([] { return ! showingAlerts().isEmpty(); }));
        auto* alert = showingAlerts().getLast();
        pumpMessages (50);
        EXPECT_TRUE (saveWindowImage (*alert, language + "-refusal-" + juce::String (index++)).existsAsFile());
        closeAlerts();
    }

    auto& missing = main.getRackColumns().getColumn (1)->getSlot (2);
    missing.refresh();
    TooltipPicture tip (missing.getTooltip());
    EXPECT_TRUE (saveSnapshot (tip, language + "-missing-plugin-tooltip").existsAsFile());

    // The learn dialog with a channel action chosen, so its channels show.
    juce::Component::SafePointer<juce::DialogWindow> learn (
        MidiLearnTab::openLearnDialog (engine->midiLearnManager, engine->rackEngine, -1));
    ASSERT_NE (learn, nullptr);
    ASSERT_TRUE (showAndFocus (*learn));
    findAll<juce::ComboBox> (*learn).front()->setSelectedId (7); // "Channel mute"
    pumpMessages (100);
    EXPECT_TRUE (saveWindowImage (*learn, language + "-learn-dialog").existsAsFile());
    learn->exitModalState (0);
    waitUntil ([&] { return learn == nullptr; });

    juce::DocumentWindow window ("Settings", juce::Colours::black, 0);
    window.setUsingNativeTitleBar (true);
    auto* content = SettingsWindowBuilder::buildContent (*engine, {}).release();
    window.setContentOwned (content, false);
    ASSERT_TRUE (showAndFocus (window));
    window.setBounds (0, 0, SettingsDocumentWindow::defaultWidth, SettingsDocumentWindow::defaultHeight);
    content->tabs.setCurrentTabIndex (content->tabs.getNumTabs() - 1); // Diagnostics
    pumpMessages (600);
    EXPECT_TRUE (saveWindowImage (window, language + "-diagnostics").existsAsFile());
}

INSTANTIATE_TEST_SUITE_P (Languages, WordsOnScreen, ::testing::Values (UiLanguage::english, UiLanguage::spanish),
                          [] (const auto& info) { return std::string (languageName (info.param)); });
} // namespace
} // namespace zq::test
