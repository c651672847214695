#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace zq
{
// The framework's settings store parses its file by itself the first time it
// is asked for a setting, follows whatever DOCTYPE the file holds, and writes
// its own defaults over a file it could not read. So the file is vetted
// before the store first opens it (StoredXml::findSettingsFileProblem):
// - a sound file, or none, is left to the store;
// - a file the store must not read is moved aside (RefusedFile), and the
//   store starts afresh; a notice names the file kept, as the program then
//   starts without the plug-in list, the MIDI map and every other setting
//   the file held;
// - a refused file that cannot be moved (a folder without write rights, a
//   file system remounted read-only after disk errors) is never read and
//   never written: the store is pointed where it finds no file and saves
//   nothing, so the program runs on default settings held in memory, and a
//   notice tells the user where the file is.
class SettingsFileGuard
{
public:
    enum class Outcome
    {
        sound,
        setAside,
        keptInPlace
    };

    // Vets the store's file; call it before anything asks the store for a
    // setting.
    static Outcome vet (juce::ApplicationProperties& store);

    // The same for one file, without a store: moves it aside when the store
    // must not read it, and logs what was done. keptAs, when given, hears
    // where a file set aside went.
    static Outcome setAsideIfUnsafe (const juce::File& file, juce::File* keptAs = nullptr);

    // The store's options, changed so that it reads no file and saves none.
    static juce::PropertiesFile::Options readingAndWritingNothing (juce::PropertiesFile::Options options);

    // True for the file of a store given those options: nothing is written there.
    static bool isWrittenNowhere (const juce::File& settingsFile);

private:
    static void tellUserFileKeptInPlace (const juce::File& file);
    static void tellUserFileSetAside (const juce::File& keptAs);
};
} // namespace zq
