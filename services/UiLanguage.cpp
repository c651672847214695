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

void applyUiLanguage (int language)
{
    if (language == UiLanguage::spanish)
        juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (spanishTranslationTable(), false));
    else
        juce::LocalisedStrings::setCurrentMappings (nullptr);
}
} // namespace zq
