// Both languages on screen, on a private JACK server: every text the main
// window, the settings pages, the help window and the alerts show has its
// Spanish form; the labels and buttons of the windows and the alerts fit
// their texts; the dropouts notice has a button to close it; and pictures of
// each window at its minimum size, its default size and full HD land in the
// test output folder for both languages.

#include "UiTestSupport.h"

#include "app/MainWindow.h"
#include "app/SessionMenu.h"
#include "services/TopLevelWindowRegistry.h"
#include "services/UiLanguage.h"
#include "ui/session/WelcomeSessionPanel.h"
#include "ui/widgets/ZQLookAndFeel.h"
#include "resources/SpanishTranslation.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/settings/AudioSettingsComponent.h"
#include "ui/settings/DeviceTab.h"
#include "ui/settings/DiagnosticsReadoutText.h"
#include "ui/settings/HelpMenu.h"
#include "ui/settings/HelpWindow.h"
#include "ui/settings/SettingsDocumentWindow.h"
#include "ui/settings/SettingsWindowBuilder.h"
#include "ui/settings/StabilityTab.h"
#include "uiharness/Screenshots.h"

#include <cmath>
#include <cstring>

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

protected:
    DeviceXruns readDeviceXruns() const override { return { true, xruns, true, false }; }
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

    // Dismisses every alert on screen; each deletes itself.
    static void closeAlerts()
    {
        for (auto* alert : showingAlerts())
            alert->exitModalState (0);
        waitUntil ([] { return showingAlerts().isEmpty(); });
    }

    static juce::Array<juce::AlertWindow*> showingAlerts()
    {
        juce::Array<juce::AlertWindow*> found;
        for (auto* c : showingDesktopComponents())
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (c))
                found.add (alert);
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
// shows in English in every language, names (of languages, channels,
// devices, folders), figures with their units, and the framework's own
// figures of the device chooser.
bool isShownAsItStands (const juce::String& shown)
{
    static const juce::StringArray captions { "BYPASS", "MUTE", "X", "LIVE", "CONFIG", "TAP", "Bypass", "SC",
                                              "Config Mode", "Live Mode", "Change folder...", "Reset to Desktop",
                                              "Sine 1 kHz", "Benchmark 60s", "English", "Zantoq Engineer Corvane",
                                              "Zq Corvane", "ALSA", "JACK", "system" };
    const auto text = shown.trim();
    if (captions.contains (text) || text == juce::String::fromUTF8 ("Español") || ! text.containsAnyOf ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"))
        return true;
    static const juce::StringArray figureUnits { " BPM", " Hz", " s", " ms", " ms)" };
    for (const auto& unit : figureUnits)
        if (text.endsWith (unit) && text.containsAnyOf ("0123456789"))
            return true;
    // The read-outs of the toolbar and of the audio thread, channels and
    // workers, the channels' own names, the device's port names and paths.
    const auto numbered = [&] (const char* prefix)
    { return text.startsWith (prefix) && juce::CharacterFunctions::isDigit (text[(int) strlen (prefix)]); };
    return text.startsWith ("DROPS ") || text.startsWith ("CPU") || text.startsWith ("Audio thread: ")
           || text.startsWith ("Channel ") || numbered ("Ch") || numbered ("W") || text.startsWith ("/")
           || text.contains ("capture_") || text.contains ("playback_");
}

// The English texts that show unchanged in Spanish although the table does
// not say they stay the same: untranslated, or missing from the table.
juce::StringArray englishOnly (const juce::StringArray& english, const juce::StringArray& spanish)
{
    const juce::LocalisedStrings table (spanishTranslationTable(), false);
    juce::StringArray missing;
    EXPECT_EQ (english.size(), spanish.size()) << "the same windows hold other texts in each language";
    for (int i = 0; i < juce::jmin (english.size(), spanish.size()); ++i)
    {
        const auto& text = english[i];
        if (text.trim().isEmpty() || text != spanish[i] || isShownAsItStands (text))
            continue;
        // A text the table keeps as it is ("OK"), also with a colon added.
        const auto key = text.trim().trimCharactersAtEnd (":");
        const bool keptByTheTable = table.getMappings().containsKey (key) && table.translate (key) == key;
        if (! keptByTheTable)
            missing.addIfNotAlreadyThere (text);
    }
    return missing;
}

class TextsInSpanish : public LanguageFixture
{
protected:
    juce::StringArray textsShownIn (int language)
    {
        applyUiLanguage (language);
        juce::StringArray texts;
        {
            MainComponent main (*engine);
            main.setSize (MainComponent::defaultWidth, MainComponent::defaultHeight());
            collectTexts (main, texts);
        }
        auto settingsContent = SettingsWindowBuilder::buildContent (*engine, {});
        collectTexts (*settingsContent, texts);
        settingsContent.reset();
        {
            HelpWindow help;
            collectTexts (help, texts);
        }
        texts.addArray (textsOf (everydayAlerts()));
        return texts;
    }
};

TEST_F (TextsInSpanish, EveryTextShownHasItsSpanishForm)
{
    const auto english = textsShownIn (UiLanguage::english);
    const auto spanish = textsShownIn (UiLanguage::spanish);
    ASSERT_GT (english.size(), 200) << "the walk found the windows' texts";
    const auto missing = englishOnly (english, spanish);
    EXPECT_TRUE (missing.isEmpty()) << "shown in English only:\n" << missing.joinIntoString ("\n");
}

// The walk above sees the timing readout before any audio; with figures it
// is a text of its own.
TEST_F (TextsInSpanish, TheTimingReadoutWithFiguresAndTheBenchmarkCountdownAreInSpanish)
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
};

TEST_P (AlertsInBothLanguages, EveryButtonIsWholeAndReadable)
{
    applyUiLanguage (GetParam());
    const auto requests = everydayAlerts();
    ASSERT_GE (requests.size(), 5u);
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
        saveWindowImage (*alert, juce::String (languageName (GetParam())) + "-alert-" + juce::String (index++));
        closeAlerts();
    }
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
    Alerts::show (requests.front());
    ASSERT_TRUE (waitUntil ([] { return ! showingAlerts().isEmpty(); }));
    auto* alert = showingAlerts().getLast();
    pumpMessages (50);
    const auto buttons = findAll<juce::TextButton> (*alert);
    ASSERT_EQ (buttons.size(), 1u);
    EXPECT_EQ (buttons.front()->getButtonText(), TRANS ("OK"));
    EXPECT_TRUE (buttons.front()->isShowing());
    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_TRUE (screen.contains (buttons.front()->getScreenBounds()));

    // A click on it (a touch screen has no Return key) closes the notice.
    buttons.front()->triggerClick();
    EXPECT_TRUE (waitUntil ([] { return showingAlerts().isEmpty(); }));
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
} // namespace
} // namespace zq::test
