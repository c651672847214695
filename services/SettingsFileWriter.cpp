#include "services/SettingsFileWriter.h"

#include "services/Alerts.h"
#include "services/LogText.h"
#include "services/SettingsFileGuard.h"
#include "services/StoredFileWriter.h"

#include <atomic>

namespace zq
{
namespace
{
// Set when a failed save was told; cleared by a save that succeeds.
std::atomic<bool> failureTold { false };
} // namespace

juce::PropertiesFile::Options SettingsFileWriter::savedOnlyHere (juce::PropertiesFile::Options options)
{
    // The store then never writes: no save on a timer after a change, and
    // save and saveIfNeeded (which its destructor calls) return at once.
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    return options;
}

std::unique_ptr<juce::XmlElement> SettingsFileWriter::createXml (juce::PropertiesFile& settings)
{
    // As the store writes it, so that the store reads it back unchanged.
    auto document = std::make_unique<juce::XmlElement> ("PROPERTIES");
    const juce::ScopedLock lock (settings.getLock());
    const auto& properties = settings.getAllProperties();
    for (int i = 0; i < properties.size(); ++i)
    {
        auto* entry = document->createNewChildElement ("VALUE");
        entry->setAttribute ("name", properties.getAllKeys()[i]);
        if (auto asXml = juce::parseXML (properties.getAllValues()[i]))
            entry->addChildElement (asXml.release());
        else
            entry->setAttribute ("val", properties.getAllValues()[i]);
    }
    return document;
}

bool SettingsFileWriter::saveIfNeeded (juce::PropertiesFile& settings)
{
    // Held for the whole write, as the store does: two threads saving at
    // once would share the temporary file.
    const juce::ScopedLock lock (settings.getLock());
    if (! settings.needsToBeSaved())
        return true;

    const auto file = settings.getFile();
    // A file the program was told at start it cannot touch stays untouched.
    if (SettingsFileGuard::isWrittenNowhere (file))
        return false;

    const auto written = StoredFileWriter::replaceWithXml (file, *createXml (settings));
    if (written.failed())
    {
        juce::Logger::writeToLog ("[Settings] could not write " + LogText::oneLine (file.getFullPathName()) + " - "
                                  + LogText::oneLine (written.getErrorMessage())
                                  + "; the file is as it was, and the changes are kept for the next save");
        tellUserOnce (file, written.getErrorMessage());
        return false;
    }

    settings.setNeedsToBeSaved (false);
    failureTold = false;
    return true;
}

void SettingsFileWriter::tellUserOnce (const juce::File& file, const juce::String& why)
{
    if (failureTold.exchange (true))
        return;

    // Saves come from more than one thread; a notice is shown on the message
    // thread.
    const auto path = file.getFullPathName();
    juce::MessageManager::callAsync ([path, why]
    {
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Settings not saved"),
                             TRANS ("The settings could not be saved to") + " " + path + "\n\n" + why + "\n\n"
                                 + TRANS ("The settings file is as it was. The changes are kept while the program runs, "
                                          "and saving them is tried again with the next change and at quit; this is "
                                          "not shown again until a save succeeds."));
    });
}
} // namespace zq
