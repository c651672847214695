// The help window: twelve topics in the language of the current translation,
// the topic list and the body's layout, choosing topics by click and by
// keyboard, and how both languages look on screen.

#include "UiTestSupport.h"

#include "resources/HelpTopics.h"
#include "resources/SpanishTranslation.h"
#include "ui/settings/HelpWindow.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"

namespace zq::test
{
namespace
{
// Installs a translation whose first line names the language, for the
// test's lifetime.
class ScopedTranslation
{
public:
    explicit ScopedTranslation (const juce::String& languageName)
    {
        juce::LocalisedStrings::setCurrentMappings (
            new juce::LocalisedStrings ("language: " + languageName + "\n\"Help\" = \"Ayuda\"\n", false));
    }
    ~ScopedTranslation() { juce::LocalisedStrings::setCurrentMappings (nullptr); }
};

juce::MouseEvent clickOn (juce::Component& component)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                             0.0f, &component, &component, now, {}, now, 1, false);
}

class HelpWindowTest : public UiTest
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
    }

    static juce::StringArray titlesOf (const std::vector<HelpWindow::Topic>& topics)
    {
        juce::StringArray titles;
        for (const auto& topic : topics)
            titles.add (topic.title);
        return titles;
    }
};

TEST_F (HelpWindowTest, ShowsTheTopicsOfTheCurrentLanguage)
{
    const juce::StringArray english { "1. Overview", "2. The signal chain of a channel", "3. Watchdogs (important!)",
                                      "4. Mute All", "5. Meters", "6. CPU and latency", "7. Auto-save",
                                      "8. Channel routing", "9. Device recovery", "10. Presets and sessions",
                                      "11. Buffer and sample rate", "12. CPU compatibility" };
    const juce::StringArray spanish {
        juce::String::fromUTF8 ("1. Visi\xc3\xb3n general"),
        "2. La cadena de un canal",
        juce::String::fromUTF8 ("3. Watchdogs (\xc2\xa1importante!)"),
        "4. Silenciar todo",
        "5. Medidores",
        "6. CPU y latencia",
        "7. Auto-guardado",
        "8. Routing de canales",
        juce::String::fromUTF8 ("9. Recuperaci\xc3\xb3n de dispositivo"),
        "10. Presets y sesiones",
        "11. Buffer y sample rate",
        "12. Compatibilidad del procesador",
    };

    {
        HelpWindow window;
        EXPECT_EQ (titlesOf (window.getTopics()), english);
    }
    const struct
    {
        const char* language;
        bool spanishExpected;
    } cases[] = { { "Spanish", true }, { "SPANISH (es-ES)", true }, { "Deutsch", false } };
    for (const auto& c : cases)
    {
        ScopedTranslation translation (c.language);
        HelpWindow window;
        EXPECT_EQ (titlesOf (window.getTopics()), c.spanishExpected ? spanish : english) << c.language;
    }
}

TEST_F (HelpWindowTest, BothLanguagesHaveTwelveTopicsWithBodiesForThisBuild)
{
    for (const auto& topics : { englishHelpTopics(), spanishHelpTopics() })
    {
        ASSERT_EQ (topics.size(), 12u);
        for (const auto& topic : topics)
        {
            EXPECT_GT (topic.body.length(), 150) << topic.title;
            // This build runs on JACK; it has no ASIO, no Windows tools and
            // no instruction-set requirement to claim.
            for (const char* foreign : { "ASIO", "Windows", "AVX", "Haswell", "Excavator", "Intel", "AMD" })
                EXPECT_FALSE (topic.body.contains (foreign)) << topic.title << " mentions " << foreign;
        }
        for (int index : { 0, 7, 8, 10 })
            EXPECT_TRUE (topics[(size_t) index].body.contains ("JACK")) << topics[(size_t) index].title;
    }
    // Accented Spanish text arrives intact, not as replacement characters.
    const auto spanish = spanishHelpTopics();
    EXPECT_TRUE (spanish[0].body.containsChar (0xf3)); // ó
    EXPECT_FALSE (spanish[0].body.containsChar (0xfffd));
}

// A control the English help names in quotes ("Mute All") is named in the
// Spanish help as the Spanish screen shows it ("Silenciar todo"): a reader
// looks for the words of the topic on the buttons and in the menus.
TEST_F (HelpWindowTest, TheSpanishTopicsNameTheControlsAsTheSpanishScreenShowsThem)
{
    const juce::LocalisedStrings table (spanishTranslationTable(), false);
    const auto oneLine = [] (const juce::String& text) { return text.replace ("\n", " "); };
    const auto english = englishHelpTopics();
    const auto spanish = spanishHelpTopics();
    ASSERT_EQ (english.size(), spanish.size());

    int named = 0;
    for (size_t i = 0; i < english.size(); ++i)
    {
        const auto& body = english[i].body;
        for (int start = body.indexOfChar ('"'); start >= 0;)
        {
            const int end = body.indexOfChar (start + 1, '"');
            if (end < 0)
                break;
            const auto quoted = body.substring (start + 1, end);
            start = body.indexOfChar (end + 1, '"');
            for (const auto& key : table.getMappings().getAllKeys())
            {
                if (oneLine (key) != quoted)
                    continue;
                ++named;
                const auto shown = "\"" + oneLine (table.translate (key)) + "\"";
                EXPECT_TRUE (spanish[i].body.contains (shown)) << spanish[i].title << " should name " << shown;
            }
        }
    }
    EXPECT_GE (named, 5) << "the English topics name the toolbar's switches, \"(none)\" and two menu entries";
}

TEST_F (HelpWindowTest, OpensOnTheFirstTopicAndLaysOutListAndBody)
{
    HelpWindow window;
    EXPECT_EQ (window.getWidth(), 900);
    EXPECT_EQ (window.getHeight(), 600);
    EXPECT_EQ (window.getCurrentIndex(), 0);
    EXPECT_EQ (window.getTopicList().getSelectedRow(), 0);
    EXPECT_EQ (window.getBodyLabel().getText(), window.getTopics()[0].body);
    EXPECT_EQ (window.getBodyViewport().getViewPosition(), juce::Point<int> (0, 0));
    EXPECT_EQ (window.getTopicList().getRowHeight(), 32);

    const struct
    {
        int width, height;
        juce::Rectangle<int> list, viewport;
        int labelWidth;
    } layouts[] = {
        { 900, 600, { 12, 12, 220, 576 }, { 240, 12, 648, 576 }, 624 },
        { 300, 400, { 12, 12, 220, 376 }, { 240, 12, 48, 376 }, 220 }, // label wider than its viewport
        { 20, 20, { 12, 12, 0, 0 }, { 12, 12, 0, 0 }, 220 },
    };
    for (const auto& l : layouts)
    {
        window.setSize (l.width, l.height);
        EXPECT_EQ (window.getTopicList().getBounds(), l.list) << l.width;
        EXPECT_EQ (window.getBodyViewport().getBounds(), l.viewport) << l.width;
        EXPECT_EQ (window.getBodyLabel().getWidth(), l.labelWidth) << l.width;
        EXPECT_GE (window.getBodyLabel().getHeight(), juce::jmax (l.viewport.getHeight(), 12 * 22 + 30));
    }
}

TEST_F (HelpWindowTest, ABodyShorterThanTwelveLinesStillGetsTheirHeight)
{
    HelpWindow window;
    window.setSize (900, 200);
    window.selectTopic (3); // the short PANIC topic
    EXPECT_EQ (window.getBodyLabel().getHeight(), 12 * 22 + 30);
}

TEST_F (HelpWindowTest, ChoosingTopics)
{
    HelpWindow window;
    window.getBodyViewport().setViewPosition (0, 40);

    // A click on a row shows that topic from its top.
    window.getTopicList().getModel()->listBoxItemClicked (5, clickOn (window.getTopicList()));
    EXPECT_EQ (window.getCurrentIndex(), 5);
    EXPECT_EQ (window.getTopicList().getSelectedRow(), 5);
    EXPECT_EQ (window.getBodyLabel().getText(), window.getTopics()[5].body);
    EXPECT_EQ (window.getBodyViewport().getViewPosition(), juce::Point<int> (0, 0));

    // Indexes outside the list change nothing.
    for (int outside : { -1, 12, 100 })
    {
        window.selectTopic (outside);
        EXPECT_EQ (window.getCurrentIndex(), 5);
    }

    // The arrow keys move the highlight only.
    window.getTopicList().keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    EXPECT_EQ (window.getTopicList().getSelectedRow(), 6);
    EXPECT_EQ (window.getCurrentIndex(), 5);
    EXPECT_EQ (window.getBodyLabel().getText(), window.getTopics()[5].body);

    // Rows outside the list draw nothing and do not fail.
    juce::Image image (juce::Image::ARGB, 220, 32, true);
    juce::Graphics g (image);
    window.getTopicList().getModel()->paintListBoxItem (12, g, 220, 32, false);
    window.getTopicList().getModel()->paintListBoxItem (-1, g, 220, 32, true);
    EXPECT_EQ (image.getPixelAt (5, 5).getAlpha(), 0);
}

// Pictures of both languages, for a person to read; the checks only make
// sure something was drawn where the texts belong.
TEST_F (HelpWindowTest, ScreenshotsOfBothLanguages)
{
    const auto takePictures = [] (const juce::String& language) {
        HelpWindow window;
        for (int topic : { 0, 2, 10, 11 })
        {
            window.selectTopic (topic);
            const auto file = saveSnapshot (window, language + "-topic-" + juce::String (topic + 1));
            ASSERT_TRUE (file.existsAsFile());

            // Light text on the dark body, and the selected row's colour.
            const auto image = juce::ImageFileFormat::loadFrom (file);
            int brightPixels = 0;
            for (int y = 30; y < 200; ++y)
                for (int x = 260; x < 880; ++x)
                    if (image.getPixelAt (x, y).getBrightness() > 0.7f)
                        ++brightPixels;
            EXPECT_GT (brightPixels, 200) << language << " topic " << topic + 1;
            EXPECT_EQ (image.getPixelAt (14, 12 + 32 * topic + 2), juce::Colour (0xff3a8ca8));
        }
    };

    takePictures ("english");
    ScopedTranslation spanish ("Spanish");
    takePictures ("spanish");
}
} // namespace
} // namespace zq::test
