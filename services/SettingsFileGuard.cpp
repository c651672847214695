#include "services/SettingsFileGuard.h"

#include "services/Alerts.h"
#include "services/LogText.h"
#include "services/RefusedFile.h"
#include "services/StoredXml.h"

namespace zq
{
namespace
{
constexpr const char* rootTag = "PROPERTIES";
// A file inside it can neither exist nor be made.
const char* const nowhere = "/dev/null";

void log (const juce::File& file, const juce::String& line)
{
    juce::Logger::writeToLog ("[StoredXml] settings file " + LogText::oneLine (file.getFullPathName()) + ": " + line);
}

} // namespace

SettingsFileGuard::Outcome SettingsFileGuard::setAsideIfUnsafe (const juce::File& file, juce::File* keptAs)
{
    const auto problem = StoredXml::findSettingsFileProblem (file, rootTag);
    if (problem.isEmpty())
        return Outcome::sound;

    const auto moved = RefusedFile::moveAside (file);
    if (moved.error.isEmpty())
    {
        log (file, "not read - " + problem + "; kept as " + moved.aside.getFullPathName()
                       + ", the program starts with default settings");
        if (keptAs != nullptr)
            *keptAs = moved.aside;
        return Outcome::setAside;
    }

    log (file, "not read - " + problem + "; it could not be moved aside (" + moved.error
                   + "), so it is left as it is: the program runs on default settings and writes no settings file");
    return Outcome::keptInPlace;
}

SettingsFileGuard::Outcome SettingsFileGuard::vet (juce::ApplicationProperties& store)
{
    const auto options = store.getStorageParameters();
    if (options.applicationName.isEmpty())
        return Outcome::sound;

    const auto file = options.getDefaultFile();
    juce::File aside;
    const auto outcome = setAsideIfUnsafe (file, &aside);
    if (outcome == Outcome::setAside)
        tellUserFileSetAside (aside);
    if (outcome == Outcome::keptInPlace)
    {
        store.setStorageParameters (readingAndWritingNothing (options));
        tellUserFileKeptInPlace (file);
    }
    return outcome;
}

juce::PropertiesFile::Options SettingsFileGuard::readingAndWritingNothing (juce::PropertiesFile::Options options)
{
    // The store finds nothing to read there, and saves nothing anywhere.
    options.folderName = nowhere;
    options.doNotSave = true;
    return options;
}

bool SettingsFileGuard::isWrittenNowhere (const juce::File& settingsFile)
{
    return settingsFile.isAChildOf (juce::File (nowhere));
}

// Both notices are shown once the program is up, in the language it then
// speaks (read from the settings after the guard has run), as notices that
// leave the rack and the welcome panel working.
void SettingsFileGuard::tellUserFileKeptInPlace (const juce::File& file)
{
    const auto path = file.getFullPathName();
    juce::MessageManager::callAsync ([path]
    {
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Settings file not read"),
                             TRANS ("The settings file could not be read safely, and it could not be moved aside:")
                                 + "\n\n" + path + "\n\n"
                                 + TRANS ("It is left as it is. Zantoq Engineer Corvane runs on default settings "
                                          "this time and saves no settings. Move or repair the file, then restart "
                                          "the program."));
    });
}

void SettingsFileGuard::tellUserFileSetAside (const juce::File& keptAs)
{
    // The store starts empty: without a word the engineer would find the
    // plug-in list and the MIDI map gone and not know why.
    const auto path = keptAs.getFullPathName();
    juce::MessageManager::callAsync ([path]
    {
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Settings file set aside"),
                             TRANS ("The settings file could not be read safely. It was moved aside and kept as:")
                                 + "\n\n" + path + "\n\n"
                                 + TRANS ("Zantoq Engineer Corvane starts with default settings: the plug-in list, "
                                          "the MIDI map and the other settings start empty."));
    });
}
} // namespace zq
