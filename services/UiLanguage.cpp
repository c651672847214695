/*
 * Maps the language setting to and from its stored string, installs or clears the framework's
 * current translation, and translates texts line by line.
 */
#include "services/UiLanguage.h"

#include "resources/SpanishTranslation.h"

namespace zq
{
const char* storedUiLanguage (int language)
{
    return language == UiLanguage::spanish ? "es" : "en";
}

int getUiLanguage (juce::ApplicationProperties& settings)
{
    auto* userSettings = settings.getUserSettings();
    if (userSettings == nullptr)
        return UiLanguage::english;
    const auto stored = userSettings->getValue (UiLanguage::settingKey, storedUiLanguage (UiLanguage::english));
    return stored == storedUiLanguage (UiLanguage::spanish) ? UiLanguage::spanish : UiLanguage::english;
}

namespace
{
juce::String translateLine (const juce::String& line)
{
    // A line the table holds whole wins. Otherwise "Cannot open: a.wav" becomes the translated
    // "Cannot open:" followed by " a.wav" as written.
    if (const auto whole = juce::translate (line); whole != line)
        return whole;
    const int colon = line.indexOf (": ");
    // No ": ", or one at the very start, leaves no label, so the line stays as written.
    if (colon <= 0)
        return line;
    const auto label = line.substring (0, colon + 1);
    return juce::translate (label) + line.substring (colon + 1);
}
} // namespace

juce::String translateLines (const juce::String& text)
{
    auto lines = juce::StringArray::fromLines (text);
    for (auto& line : lines)
        line = translateLine (line);
    return lines.joinIntoString ("\n");
}

void applyUiLanguage (int language)
{
    // The framework takes ownership of the new mappings; nullptr clears them so juce::translate
    // hands texts back unchanged.
    if (language == UiLanguage::spanish)
        juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (spanishTranslationTable(), false));
    else
        juce::LocalisedStrings::setCurrentMappings (nullptr);
}
} // namespace zq
