#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace zq
{
// The language of the user interface: one user setting, applied at start-up
// as the framework's current translation. Texts of widgets that already exist
// keep their language until the next start.
namespace UiLanguage
{
constexpr const char* settingKey = "uiLanguage";
constexpr int english = 0;
constexpr int spanish = 1;
} // namespace UiLanguage

// What "uiLanguage" holds for a language: "es" for Spanish, "en" otherwise.
const char* storedUiLanguage (int language);

// The stored language: Spanish only for "uiLanguage" exactly "es"; English
// for anything else, and when the settings file cannot be opened.
int getUiLanguage (juce::ApplicationProperties& settings);

// Spanish installs the built-in table as the current translation; anything
// else removes every translation, so texts show as written.
void applyUiLanguage (int language);

// A text made below the windows (a refusal of the engine, why a load failed,
// the framework's own error) as the user reads it: each line in the current
// language where the table holds it whole, or holds its label up to the
// first ": " (the rest, a name or a path, stays as it is). The makers keep
// their texts in English, so the log reads the same in either language.
juce::String translateLines (const juce::String& text);
} // namespace zq
