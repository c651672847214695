#include "services/UiLanguage.h"
#include "resources/HelpTopics.h"
#include "resources/SpanishTranslation.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace zq
{
namespace
{
juce::PropertiesFile::Options optionsIn (const juce::File& folder)
{
    juce::PropertiesFile::Options options;
    options.applicationName = "ZQCorvane";
    options.folderName = folder.getFullPathName();
    options.filenameSuffix = ".settings";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

struct StoredLanguage
{
    const char* stored; // null: no settings file at all
    int expected;
};

// Only exactly "es" is Spanish; every other value, and no file, is English.
TEST (UiLanguageTest, StoredValueGivesTheLanguage)
{
    const StoredLanguage cases[] = {
        { nullptr, UiLanguage::english }, { "es", UiLanguage::spanish }, { "en", UiLanguage::english },
        { "ES", UiLanguage::english },    { "Es", UiLanguage::english }, { "es-ES", UiLanguage::english },
        { "es_ES", UiLanguage::english }, { " es", UiLanguage::english }, { "es ", UiLanguage::english },
        { "", UiLanguage::english },      { "spanish", UiLanguage::english },
    };
    for (const auto& c : cases)
    {
        const juce::TemporaryFile folder;
        if (c.stored != nullptr)
        {
            juce::ApplicationProperties writer;
            writer.setStorageParameters (optionsIn (folder.getFile()));
            writer.getUserSettings()->setValue (UiLanguage::settingKey, juce::String (c.stored));
            ASSERT_TRUE (writer.getUserSettings()->save());
        }
        juce::ApplicationProperties settings;
        settings.setStorageParameters (optionsIn (folder.getFile()));
        EXPECT_EQ (getUiLanguage (settings), c.expected) << "stored: " << (c.stored != nullptr ? c.stored : "(no file)");
        folder.getFile().deleteRecursively();
    }
}

struct TellingRow
{
    const char* english;
    const char* spanish; // UTF-8
};

// What the table must be, whatever its length: besides its two header
// lines and comments, rows of one quoted English text, "=", and one quoted
// Spanish text that is not empty; no English text twice (the framework
// would silently keep the last); and the framework takes every row.
TEST (UiLanguageTest, EveryEnglishTextHasExactlyOneSpanishText)
{
    const std::regex row (R"re(^"((?:[^"\\]|\\.)+)"\s*=\s*"((?:[^"\\]|\\.)+)"\s*$)re");
    std::set<std::string> keys;
    int rows = 0;
    for (const auto& line : juce::StringArray::fromLines (spanishTranslationTable()))
    {
        const auto text = line.trim().toStdString();
        if (text.empty() || text[0] == '#' || text.rfind ("language:", 0) == 0 || text.rfind ("countries:", 0) == 0)
            continue;
        std::smatch match;
        if (! std::regex_match (text, match, row))
        {
            ADD_FAILURE() << "not one English text = one Spanish text: " << text;
            continue;
        }
        ++rows;
        EXPECT_TRUE (keys.insert (match[1].str()).second) << "English text twice: " << match[1].str();
    }
    EXPECT_GT (rows, 0);

    applyUiLanguage (UiLanguage::spanish);
    auto* mappings = juce::LocalisedStrings::getCurrentMappings();
    ASSERT_NE (mappings, nullptr);
    EXPECT_EQ (mappings->getMappings().size(), (int) keys.size()) << "rows the framework did not take";
    applyUiLanguage (UiLanguage::english);
}

// The rows that show the table works as a whole: the product name kept, the
// toolbar text on two lines, accented texts and the question marks, a line
// break inside a text; and English back when the language is switched off.
TEST (UiLanguageTest, SpanishTableTranslatesTheTellingRowsAndEnglishRemovesIt)
{
    const TellingRow rows[] = {
        { "Zantoq Engineer Corvane", "Zantoq Engineer Corvane" },
        { "Untitled", "Sin título" },
        { "Full", "Pantalla\ncompleta" },
        { "No session loaded", "Sin sesión cargada" },
        { "Recover previous session?", "¿Recuperar sesión anterior?" },
        { "Save changes before quitting?", "¿Guardar cambios antes de salir?" },
        { "Don't save", "No guardar" },
        { "Restart Zantoq Engineer Corvane to apply the language change.",
          "Reinicie Zantoq Engineer Corvane para aplicar el cambio de idioma." },
        { "OK", "OK" },
        { "already exists. Replace it?", "ya existe. ¿Reemplazarla?" },
        { "Are you sure you want to close Zantoq Engineer Corvane?\nAll audio processing will stop.",
          "¿Seguro que quiere cerrar Zantoq Engineer Corvane?\nSe detendrá todo el procesamiento de audio." },
    };

    applyUiLanguage (UiLanguage::spanish);
    auto* mappings = juce::LocalisedStrings::getCurrentMappings();
    ASSERT_NE (mappings, nullptr);
    EXPECT_EQ (mappings->getLanguageName(), "Spanish");
    EXPECT_EQ (mappings->getCountryCodes(), juce::StringArray ("es"));
    for (const auto& row : rows)
        EXPECT_EQ (juce::translate (juce::String (row.english)), juce::String::fromUTF8 (row.spanish)) << row.english;
    // Case matters: only the exact English text is translated.
    EXPECT_EQ (juce::translate ("untitled"), "untitled");
    EXPECT_EQ (juce::translate ("LIVE"), "LIVE");

    applyUiLanguage (UiLanguage::english);
    EXPECT_EQ (juce::LocalisedStrings::getCurrentMappings(), nullptr);
    for (const auto& row : rows)
        EXPECT_EQ (juce::translate (juce::String (row.english)), juce::String (row.english));
}

// A text made below the windows is read line by line: a line the table
// holds whole, or whose label up to the first ": " it holds, is translated;
// what follows the label (a name, a path) and every other line stay.
TEST (UiLanguageTest, TranslateLinesTranslatesEachLineOrItsLabel)
{
    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (
        "language: Test\n\"A whole line.\" = \"Una linea.\"\n\"Its file is missing:\" = \"Falta: \"\n"
        "\"Reason:\" = \"Motivo:\"\n",
        false));
    const std::pair<const char*, const char*> cases[] = {
        { "A whole line.", "Una linea." },
        { "Its file is missing: /a/b: c.vst3", "Falta:  /a/b: c.vst3" },
        { "A whole line.\nReason: too loud", "Una linea.\nMotivo: too loud" },
        { "A whole line.\n\nnot in the table", "Una linea.\n\nnot in the table" },
        { "Not in the table: A whole line.", "Not in the table: A whole line." },
        { "", "" },
    };
    for (const auto& [english, shown] : cases)
        EXPECT_EQ (translateLines (english), shown) << english;

    applyUiLanguage (UiLanguage::english);
    for (const auto& [english, shown] : cases)
        EXPECT_EQ (translateLines (english), english);
}

// The Spanish texts speak to the user in one register, "usted": a text added
// with "tu" or a "tu" command reads as a different voice beside the others.
// The words below are forms only the "tu" register uses.
TEST (UiLanguageTest, EverySpanishTextAddressesTheUserAsUsted)
{
    juce::StringArray tuForms;
    for (const char* form : { "tu", "tus", "te", "ti", "contigo", "quieres", "quieras", "puedes", "podr\xc3\xa1s",
                              "deseas", "tienes", "pulsa", "elige", "haz", "pon", "ponlo", "mira", "int\xc3\xa9ntalo",
                              "c\xc3\xa1rgalo", "\xc3\xbasalo", "su\xc3\xa9ltalo", "sustit\xc3\xbayelo", "qu\xc3\xadtalo",
                              "desm\xc3\xa1rcalo", "cargues", "pongas", "veas", "acabas", "cierra", "abre", "localiza",
                              "instala", "selecciona" })
        tuForms.add (juce::String::fromUTF8 (form));
    const auto wordsOf = [] (const juce::String& text)
    {
        juce::StringArray words;
        juce::String word;
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            if (juce::CharacterFunctions::isLetter (*p))
                word << juce::CharacterFunctions::toLowerCase (*p);
            else if (word.isNotEmpty())
                words.add (std::exchange (word, {}));
        }
        if (word.isNotEmpty())
            words.add (word);
        return words;
    };
    const auto tuFormsIn = [&] (const juce::String& text)
    {
        juce::StringArray found;
        for (const auto& word : wordsOf (text))
            if (tuForms.contains (word))
                found.add (word);
        return found.joinIntoString (", ");
    };

    const juce::LocalisedStrings table (spanishTranslationTable(), false);
    const auto& mappings = table.getMappings();
    for (const auto& english : mappings.getAllKeys())
    {
        const auto found = tuFormsIn (mappings[english]);
        EXPECT_TRUE (found.isEmpty()) << "\"" << found << "\" in: " << mappings[english];
    }
    for (const auto& topic : spanishHelpTopics())
    {
        const auto found = tuFormsIn (topic.title + "\n" + topic.body);
        EXPECT_TRUE (found.isEmpty()) << "\"" << found << "\" in the topic " << topic.title;
    }
}
} // namespace
} // namespace zq
