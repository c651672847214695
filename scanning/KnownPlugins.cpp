/*
 * Keeps plug-in descriptions in one vector, oldest first, and finds them through two hash maps of
 * positions into it: one keyed by file plus both ids, one keyed by the "-hash-id" end of an
 * identifier string. Adding appends and indexes only the new position, and replacing a duplicate
 * keeps every position, so both maps stay valid. Removing erases from the vector and rebuilds both
 * maps, because every later position moves down. Readers get copies, walked backwards so the
 * newest comes first. One mutex guards the vector, both maps, and the blacklist array with its
 * lookup set.
 */
#include "scanning/KnownPlugins.h"

#include "services/XmlChildAppender.h"

namespace zq
{
namespace
{
// The part of an identifier string that matchesIdentifierString compares:
// "-" + the file's hash + "-" + an id, both in hexadecimal (no '-' in them).
std::string identifierEnd (const juce::String& fileOrIdentifier, int id)
{
    // The hash and the id are each written in hexadecimal and then lower-cased; for example, an id
    // of 255 becomes "ff". The lookup side lower-cases as well, so case in the hex digits never
    // decides a match.
    return ("-" + juce::String::toHexString (fileOrIdentifier.hashCode()) + "-" + juce::String::toHexString (id))
        .toLowerCase()
        .toStdString();
}

std::string identifierEndOf (const juce::String& identifier)
{
    // The end is taken from the second-to-last '-' onwards. For example, "VST3-Name-1a2b-ff" gives
    // "-1a2b-ff".
    const int last = identifier.lastIndexOfChar ('-');
    // With no '-', or only one at index 0, there is no room for two parts; the empty result is
    // never a key, since every stored key holds at least two '-'.
    if (last <= 0)
        return {};
    const int beforeLast = identifier.substring (0, last).lastIndexOfChar ('-');
    if (beforeLast < 0)
        return {};
    // Lower-cased in the same way as identifierEnd, so the two sides compare equal whatever case
    // the caller used.
    return identifier.substring (beforeLast).toLowerCase().toStdString();
}
} // namespace

// The zero bytes keep the fields apart. Without them, file "a" with id 12 and file "a1" with id 2
// would both give "a12...".
std::string KnownPlugins::duplicateKeyOf (const juce::PluginDescription& description)
{
    // The fields of juce::PluginDescription::isDuplicateOf; a zero byte
    // cannot occur inside a file name.
    auto key = description.fileOrIdentifier.toStdString();
    key += '\0';
    key += std::to_string (description.deprecatedUid);
    key += '\0';
    key += std::to_string (description.uniqueId);
    return key;
}

void KnownPlugins::indexAt (Position position)
{
    const auto& description = oldestFirst[position];
    // Only the position is stored, so a replaced description at the same position needs no
    // re-indexing.
    byDuplicateKey[duplicateKeyOf (description)] = position;
    // Newer descriptions overwrite older ones: the newest is the first match.
    byIdentifierEnd[identifierEnd (description.fileOrIdentifier, description.uniqueId)] = position;
    // Both ids are indexed, so an identifier naming either the current id or the deprecated one
    // finds the description. When the two ids are equal, the same key is written twice.
    byIdentifierEnd[identifierEnd (description.fileOrIdentifier, description.deprecatedUid)] = position;
}

void KnownPlugins::rebuildIndexes()
{
    byDuplicateKey.clear();
    byIdentifierEnd.clear();
    // Walking from oldest to newest lets later positions overwrite earlier ones, which keeps the
    // rule that the newest match wins.
    for (Position p = 0; p < oldestFirst.size(); ++p)
        indexAt (p);
}

int KnownPlugins::getNumTypes() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return (int) oldestFirst.size();
}

juce::Array<juce::PluginDescription> KnownPlugins::getTypes() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    juce::Array<juce::PluginDescription> types;
    types.ensureStorageAllocated ((int) oldestFirst.size());
    // Reverse iteration turns the oldest-first storage into the newest-first order that callers
    // expect.
    for (auto d = oldestFirst.rbegin(); d != oldestFirst.rend(); ++d)
        types.add (*d);
    return types;
}

bool KnownPlugins::addType (const juce::PluginDescription& description)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = byDuplicateKey.find (duplicateKeyOf (description));
    if (found != byDuplicateKey.end())
    {
        // Same file and ids: the identifier's end, and so the indexes, stay.
        oldestFirst[found->second] = description;
        return false;
    }
    oldestFirst.push_back (description);
    indexAt (oldestFirst.size() - 1);
    return true;
}

void KnownPlugins::removeType (const juce::PluginDescription& description)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto key = duplicateKeyOf (description);
    // The map answers the common no-match case without scanning the vector.
    if (byDuplicateKey.count (key) == 0)
        return;
    // isDuplicateOf compares the same three fields as duplicateKeyOf, so this erases exactly the
    // entries the key stands for.
    oldestFirst.erase (std::remove_if (oldestFirst.begin(), oldestFirst.end(),
                                       [&] (const juce::PluginDescription& d) { return d.isDuplicateOf (description); }),
                       oldestFirst.end());
    // The erase shifted the positions behind it, so both maps are rebuilt from scratch; this costs
    // one pass over the list.
    rebuildIndexes();
}

void KnownPlugins::clear()
{
    const std::lock_guard<std::mutex> lock (mutex);
    oldestFirst.clear();
    byDuplicateKey.clear();
    byIdentifierEnd.clear();
}

std::unique_ptr<juce::PluginDescription> KnownPlugins::getTypeForIdentifierString (const juce::String& identifier) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = byIdentifierEnd.find (identifierEndOf (identifier));
    if (found == byIdentifierEnd.end())
        return nullptr;
    // The caller receives its own copy, so later changes to the list do not affect it.
    return std::make_unique<juce::PluginDescription> (oldestFirst[found->second]);
}

void KnownPlugins::addToBlacklist (const juce::String& file)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // The set refuses a file it already holds, so each file appears once in the array, at its
    // first position.
    if (blacklisted.insert (file.toStdString()).second)
        blacklist.add (file);
}

bool KnownPlugins::isBlacklisted (const juce::String& file) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return blacklisted.count (file.toStdString()) > 0;
}

juce::StringArray KnownPlugins::getBlacklistedFiles() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return blacklist;
}

void KnownPlugins::clearBlacklistedFiles()
{
    const std::lock_guard<std::mutex> lock (mutex);
    blacklist.clear();
    blacklisted.clear();
}

std::unique_ptr<juce::XmlElement> KnownPlugins::createXml() const
{
    auto xml = std::make_unique<juce::XmlElement> ("KNOWNPLUGINS");
    {
        XmlChildAppender entries (*xml);
        const std::lock_guard<std::mutex> lock (mutex);
        // Written newest first, like getTypes, and followed by the blacklisted files in the order
        // they were added.
        for (auto d = oldestFirst.rbegin(); d != oldestFirst.rend(); ++d)
            entries.addChildElement (d->createXml());
        for (const auto& file : blacklist)
            entries.createNewChildElement ("BLACKLISTED")->setAttribute ("id", file);
    }
    return xml;
}
} // namespace zq
