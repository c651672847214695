#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zq
{
// The catalogue's known-plug-in list: the descriptions its scans found, newest
// first, and the files that failed to scan. It keeps what the framework's
// juce::KnownPluginList keeps, answers the same calls the same way and gives
// the same XML, so stored catalogues read and write as before; but it finds a
// plug-in through indexes. The framework's list compares each plug-in it
// adds with every one it holds and moves all of them to put it first, so that
// reading a catalogue of n plug-ins costs n * n steps: over a minute for
// 50 000, at every start.
//
// Every call is safe from any thread.
class KnownPlugins
{
public:
    int getNumTypes() const;

    // Copies, newest first.
    juce::Array<juce::PluginDescription> getTypes() const;

    // A description of the same file and ids (juce::PluginDescription::
    // isDuplicateOf) is replaced where it stands, and false returned; any
    // other goes first, and true is returned.
    bool addType (const juce::PluginDescription& description);

    // Removes every description of the same file and ids.
    void removeType (const juce::PluginDescription& description);

    void clear();

    // The first description, newest first, that the identifier names
    // (juce::PluginDescription::matchesIdentifierString); null when none.
    std::unique_ptr<juce::PluginDescription> getTypeForIdentifierString (const juce::String& identifier) const;

    // Files that failed to scan, in the order they were added, each once.
    void addToBlacklist (const juce::String& file);
    bool isBlacklisted (const juce::String& file) const;
    juce::StringArray getBlacklistedFiles() const;
    void clearBlacklistedFiles();

    // "KNOWNPLUGINS" with one "PLUGIN" per description, newest first, then
    // one "BLACKLISTED" per file: juce::KnownPluginList::createXml's form.
    std::unique_ptr<juce::XmlElement> createXml() const;

private:
    using Position = size_t;

    static std::string duplicateKeyOf (const juce::PluginDescription& description);
    void indexAt (Position position);
    void rebuildIndexes();

    mutable std::mutex mutex;
    // Oldest first: adding puts a description at the end, which is the front
    // of the list as it is handed out.
    std::vector<juce::PluginDescription> oldestFirst;
    std::unordered_map<std::string, Position> byDuplicateKey;
    // By the end of the identifier that names a file and an id ("-<hash of
    // the file>-<id>", lower case), the newest description that has it.
    std::unordered_map<std::string, Position> byIdentifierEnd;

    juce::StringArray blacklist;
    std::unordered_set<std::string> blacklisted;
};
} // namespace zq
