#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

namespace zq
{
// The settings file holds the plug-in catalogue, the MIDI map, the audio
// device state and every preference. The framework's store writes it with a
// stream whose short write passes unnoticed, so on a nearly full disk a cut
// file would take the place of a good one; and it writes by itself, on a
// timer after each change and again when it closes. So the store is opened
// with its own saving switched off (savedOnlyHere), and every save of the
// settings comes here: the document the store itself writes and reads (a
// PROPERTIES element with one VALUE per key, a value that is XML kept as its
// child element), written through StoredFileWriter. A save that fails leaves
// the file as it was and keeps the changes for the next save; the log says
// why, and so does one notice, not shown again until a save succeeds.
class SettingsFileWriter
{
public:
    // The store's options with the framework's own saving switched off.
    static juce::PropertiesFile::Options savedOnlyHere (juce::PropertiesFile::Options options);

    // Writes the settings when something changed since they were last
    // written. True when the file holds them.
    static bool saveIfNeeded (juce::PropertiesFile& settings);

    // The document the settings file holds for these settings.
    static std::unique_ptr<juce::XmlElement> createXml (juce::PropertiesFile& settings);

private:
    static void tellUserOnce (const juce::File& file, const juce::String& why);
};
} // namespace zq
