#include "engine/SnapshotManager.h"

#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"

#include <vector>

namespace zq
{
SnapshotManager::SnapshotManager (RackEngine& engine)
    : rackEngine (&engine)
{
}

SnapshotManager::~SnapshotManager() = default;

int SnapshotManager::getNumSnapshots() const
{
    return snapshots.size();
}

int SnapshotManager::getCurrentIndex() const
{
    return currentIndex;
}

juce::String SnapshotManager::getSnapshotName (int index) const
{
    return isInRange (index) ? snapshots.getUnchecked (index)->name : juce::String();
}

bool SnapshotManager::isInRange (int index) const
{
    return index >= 0 && index < snapshots.size();
}

void SnapshotManager::captureSnapshot (const juce::String& name)
{
    auto rack = rackEngine->saveToXml();
    if (rack == nullptr)
        return;

    auto* snapshot = new Snapshot();
    // Numbers are positions at capture time; they need not stay unique.
    snapshot->name = name.isNotEmpty() ? name : "Snapshot " + juce::String (snapshots.size() + 1);
    snapshot->rack = std::move (rack);
    snapshots.add (snapshot);
    currentIndex = snapshots.size() - 1;
    announceEdit();
}

void SnapshotManager::renameSnapshot (int index, const juce::String& newName)
{
    if (! isInRange (index))
        return;

    snapshots.getUnchecked (index)->name = newName;
    announceEdit();
}

void SnapshotManager::updateSnapshot (int index)
{
    if (! isInRange (index))
        return;

    auto rack = rackEngine->saveToXml();
    if (rack == nullptr)
        return;

    snapshots.getUnchecked (index)->rack = std::move (rack);
    announceEdit();
}

void SnapshotManager::removeSnapshot (int index)
{
    if (! isInRange (index))
        return;

    snapshots.remove (index);

    // The index follows the snapshot it names, so the bar never highlights a
    // snapshot that was not recalled and "next" skips none. A removed current
    // snapshot leaves none current.
    if (index == currentIndex)
        currentIndex = -1;
    else if (index < currentIndex)
        --currentIndex;

    announceEdit();
}

void SnapshotManager::moveSnapshot (int fromIndex, int toIndex)
{
    if (! isInRange (fromIndex))
        return;

    toIndex = juce::jlimit (0, snapshots.size() - 1, toIndex);
    if (toIndex == fromIndex)
        return;

    snapshots.move (fromIndex, toIndex);

    if (currentIndex == fromIndex)
        currentIndex = toIndex;
    else if (fromIndex < currentIndex && currentIndex <= toIndex)
        --currentIndex;
    else if (toIndex <= currentIndex && currentIndex < fromIndex)
        ++currentIndex;

    announceEdit();
}

bool SnapshotManager::layoutMatches (const juce::XmlElement& rack, int& snapshotChannels) const
{
    std::vector<int> widths;
    for (auto* child : rack.getChildIterator())
        if (RackStateXml::hasTag (*child, RackStateXml::channelTag))
            widths.push_back (RackStateXml::widthOf (*child));

    snapshotChannels = (int) widths.size();
    if (widths.size() != rackEngine->channels.size())
        return false;

    for (size_t i = 0; i < widths.size(); ++i)
    {
        const auto& channel = rackEngine->channels[i];
        if (channel == nullptr || channel->numChannels != widths[i])
            return false;
    }
    return true;
}

void SnapshotManager::recallInPlace (const juce::XmlElement& rack)
{
    size_t position = 0;
    for (auto* child : rack.getChildIterator())
    {
        if (! RackStateXml::hasTag (*child, RackStateXml::channelTag))
            continue;
        rackEngine->channels[position++]->applySnapshotXml (*child);
    }

    const juce::ScopedLock sl (rackEngine->getCallbackLock());
    rackEngine->updateOutputTapInUse();
}

bool SnapshotManager::recallNext()
{
    const int count = getNumSnapshots();
    if (count <= 0)
        return false;
    const int current = getCurrentIndex();
    return recallSnapshot (current < 0 ? 0 : (current + 1) % count);
}

bool SnapshotManager::recallPrevious()
{
    const int count = getNumSnapshots();
    if (count <= 0)
        return false;
    const int current = getCurrentIndex();
    return recallSnapshot (current < 0 ? count - 1 : (current + count - 1) % count);
}

bool SnapshotManager::recallSnapshot (int index)
{
    if (! isInRange (index))
        return false;

    const auto* rack = snapshots.getUnchecked (index)->rack.get();
    if (rack == nullptr || ! RackStateXml::hasTag (*rack, RackStateXml::rackTag))
        return false;

    int snapshotChannels = 0;
    if (layoutMatches (*rack, snapshotChannels))
    {
        // A show-time recall touches as little as it can.
        recallInPlace (*rack);
    }
    else
    {
        juce::Logger::writeToLog ("Snapshot recall: layout mismatch (current " + juce::String ((int) rackEngine->channels.size())
                                  + " ch vs snapshot " + juce::String (snapshotChannels)
                                  + " ch) - falling back to full restore.");
        // The restore announces the new channel list to whoever listens;
        // work on a copy so that nothing said there can pull the stored
        // element away mid-restore.
        const juce::XmlElement copy (*rack);
        if (! rackEngine->restoreFromXml (copy))
            return false;
    }

    currentIndex = index;
    announceEdit();
    return true;
}

void SnapshotManager::clearSnapshots()
{
    if (snapshots.isEmpty() && currentIndex == -1)
        return;

    snapshots.clear();
    currentIndex = -1;
    announceChange();
}

std::unique_ptr<juce::XmlElement> SnapshotManager::createXml() const
{
    if (snapshots.isEmpty())
        return nullptr;

    auto element = std::make_unique<juce::XmlElement> (snapshotsTag);
    element->setAttribute ("schemaVersion", 1);
    element->setAttribute ("currentIndex", currentIndex);

    for (auto* snapshot : snapshots)
    {
        auto* child = element->createNewChildElement (snapshotTag);
        child->setAttribute ("name", snapshot->name);
        if (snapshot->rack != nullptr)
            child->addChildElement (new juce::XmlElement (*snapshot->rack));
    }
    return element;
}

bool SnapshotManager::restoreFromXml (const juce::XmlElement& element)
{
    if (! RackStateXml::hasTag (element, snapshotsTag))
        return false;

    snapshots.clear();

    for (auto* child : element.getChildIterator())
    {
        if (! RackStateXml::hasTag (*child, snapshotTag))
            continue;

        auto* snapshot = new Snapshot();
        snapshot->name = child->getStringAttribute ("name");
        if (const auto* rack = RackStateXml::firstChild (*child, RackStateXml::rackTag))
            snapshot->rack = std::make_unique<juce::XmlElement> (*rack);
        snapshots.add (snapshot);
    }

    // Only a damaged file names a snapshot beyond the list or below "none".
    const int stored = element.hasAttribute ("currentIndex")
                           ? RackStateXml::parseLooseInt (element.getStringAttribute ("currentIndex"))
                           : -1;
    currentIndex = juce::jlimit (-1, snapshots.size() - 1, stored);

    announceChange();
    return true;
}
} // namespace zq
