#include "services/UiLanguage.h"

#include "resources/SpanishTranslation.h"

namespace zq
{
int getUiLanguage (juce::ApplicationProperties& settings)
{
    auto* userSettings = settings.getUserSettings();
    if (userSettings == nullptr)
        return UiLanguage::english;
    return userSettings->getValue (UiLanguage::settingKey, "en") == "es" ? UiLanguage::spanish
                                                                          : UiLanguage::english;
}

void applyUiLanguage (int language)
{
    if (language == UiLanguage::spanish)
        juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (spanishTranslationTable(), false));
    else
        juce::LocalisedStrings::setCurrentMappings (nullptr);
}
} // namespace zq
