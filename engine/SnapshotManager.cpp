/*
 * Keeps a list of named snapshots, each a copy of the rack state XML the engine saves, together
 * with the index of the snapshot last captured or recalled (-1 for none). Recall first compares
 * the snapshot's channel widths with the rack's. A match is applied channel by channel in place. A
 * mismatch rebuilds the whole rack, but only outside Live Mode, and only after the user confirms
 * when channels would be lost. Every edit keeps currentIndex on the same snapshot, and the list is
 * written to and read back from the session XML.
 */
#include "engine/SnapshotManager.h"

#include "services/Alerts.h"
#include "engine/PerformanceMode.h"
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
    // A rack that gives no state leaves the list unchanged and announces nothing.
    auto rack = rackEngine->saveToXml();
    if (rack == nullptr)
        return;

    auto* snapshot = new Snapshot();
    // Numbers are positions at capture time; they need not stay unique.
    snapshot->name = name.isNotEmpty() ? name : "Snapshot " + juce::String (snapshots.size() + 1);
    snapshot->rack = std::move (rack);
    snapshots.add (snapshot);
    // The new snapshot becomes current, since the rack plays exactly what it holds.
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

    // Name, position and currentIndex stay; only the stored state is replaced.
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

    // A target out of range is clamped to the ends, so a large index moves the snapshot last.
    toIndex = juce::jlimit (0, snapshots.size() - 1, toIndex);
    if (toIndex == fromIndex)
        return;

    snapshots.move (fromIndex, toIndex);

    // Example: with five snapshots and currentIndex 2, moving 0 to 3 makes it 1, moving 4 to 1
    // makes it 3, and moving 2 itself to 3 makes it 3.
    if (currentIndex == fromIndex)
        currentIndex = toIndex;
    else if (fromIndex < currentIndex && currentIndex <= toIndex)
        --currentIndex;
    else if (toIndex <= currentIndex && currentIndex < fromIndex)
        ++currentIndex;

    announceEdit();
}

bool SnapshotManager::isLive() const
{
    // Without a performance mode object, the manager counts as not live.
    return rackEngine->performanceMode != nullptr && rackEngine->performanceMode->isLive();
}

const juce::XmlElement* SnapshotManager::usableRack (int index) const
{
    if (! isInRange (index))
        return nullptr;
    const auto* rack = snapshots.getUnchecked (index)->rack.get();
    // A snapshot whose state is missing or is not a rack element counts as unusable for recall and
    // stepping.
    return rack != nullptr && RackStateXml::hasTag (*rack, RackStateXml::rackTag) ? rack : nullptr;
}

bool SnapshotManager::layoutMatches (const juce::XmlElement& rack, int& snapshotChannels) const
{
    // Widths are taken from channel children only, in document order, so position i compares with
    // the rack's channel i.
    std::vector<int> widths;
    for (auto* child : rack.getChildIterator())
        if (RackStateXml::hasTag (*child, RackStateXml::channelTag))
            widths.push_back (RackStateXml::widthOf (*child));

    snapshotChannels = (int) widths.size();
    // On stage the rack may have grown since the snapshot was taken: its
    // channels are then the rack's first ones, and those it recalls in place
    // while the channels added after them play on as they are.
    const bool rackGrewSince = isLive() && ! widths.empty() && widths.size() < rackEngine->channels.size();
    // Example: outside Live Mode, a 3-channel snapshot never matches a 4-channel rack; in Live
    // Mode it matches if the first 3 widths agree. A snapshot with more channels than the rack
    // never matches.
    if (widths.size() != rackEngine->channels.size() && ! rackGrewSince)
        return false;

    for (size_t i = 0; i < widths.size(); ++i)
    {
        const auto& channel = rackEngine->channels[i];
        if (channel == nullptr || channel->numChannels != widths[i])
            return false;
    }
    return true;
}

bool SnapshotManager::layoutMatches (int index) const
{
    const auto* rack = usableRack (index);
    int snapshotChannels = 0;
    return rack != nullptr && layoutMatches (*rack, snapshotChannels);
}

void SnapshotManager::recallInPlace (int index, const juce::XmlElement& rack)
{
    // Relies on layoutMatches having passed, so the snapshot has no more channels than the rack
    // and each position indexes a channel that exists.
    juce::StringArray keptSlots;
    size_t position = 0;
    for (auto* child : rack.getChildIterator())
    {
        if (! RackStateXml::hasTag (*child, RackStateXml::channelTag))
            continue;
        auto& channel = *rackEngine->channels[position++];
        std::vector<int> kept;
        // Each slot reported in kept becomes a line naming the channel, the one-based slot number
        // and the plug-in.
        channel.applySnapshotXml (*child, &kept);
        for (int slot : kept)
            keptSlots.add (TRANS ("\"%channel%\", slot %slot% (%plugin%)")
                               .replace ("%channel%", channel.getDisplayName())
                               .replace ("%slot%", juce::String (slot + 1))
                               .replace ("%plugin%", channel.slots[(size_t) slot].description.name));
    }
    if (! keptSlots.isEmpty())
        tellSettingsKeptInLiveMode (index, keptSlots);

    // Without the engine lock: the routes it reads are written on this
    // thread, and a recall that changes none must take effect while a block
    // stuck inside a plug-in holds that lock.
    rackEngine->updateOutputTapInUse();
}

bool SnapshotManager::recallNext()
{
    return recallStep (1);
}

bool SnapshotManager::recallPrevious()
{
    return recallStep (-1);
}

bool SnapshotManager::recallStep (int direction)
{
    const int count = getNumSnapshots();
    if (count <= 0)
        return false;

    // Wraps both ways: with 4 snapshots, stepping back from 0 gives (0 - 1 + 4) % 4 = 3, and
    // stepping forward from 3 gives 0.
    const auto stepFrom = [count, direction] (int index) { return (index + direction + count) % count; };
    // With none current, next starts at the first snapshot and previous at the last.
    int index = currentIndex < 0 ? (direction > 0 ? 0 : count - 1) : stepFrom (currentIndex);
    if (! isLive())
        return recallSnapshot (index);

    // A step that stopped at a snapshot Live Mode refuses would stop the
    // show's stepping there: every later press would meet it again.
    juce::Array<int> passedOver;
    // Only snapshots with usable state but a different layout are passed over; an unusable one
    // stops the walk, and its recall then fails. The size check ends the walk once every snapshot
    // has been tried.
    while (usableRack (index) != nullptr && ! layoutMatches (index) && passedOver.size() < count)
    {
        passedOver.add (index);
        index = stepFrom (index);
    }
    if (passedOver.isEmpty())
        return recallSnapshot (index);

    // Back round to the snapshot that plays already, or to none: the rack
    // stays as it is.
    const bool landed = passedOver.size() < count && index != currentIndex;
    for (int refused : passedOver)
        juce::Logger::writeToLog ("Snapshot recall: \"" + positionAndName (refused)
                                  + "\" passed over in Live Mode: its channel layout differs from the rack's.");
    tellNotRecalledInLiveMode (passedOver, landed ? index : -1);
    return landed && recallSnapshot (index);
}

bool SnapshotManager::recallSnapshot (int index)
{
    return recall (index, false);
}

bool SnapshotManager::recall (int index, bool channelRemovalConfirmed)
{
    const auto* rack = usableRack (index);
    if (rack == nullptr)
        return false;

    int snapshotChannels = 0;
    if (layoutMatches (*rack, snapshotChannels))
    {
        // Outside Live Mode a match means equal counts, so this line is logged only on stage when
        // the rack has grown.
        if (const int added = (int) rackEngine->channels.size() - snapshotChannels; added > 0)
            juce::Logger::writeToLog ("Snapshot recall: \"" + positionAndName (index) + "\" recalled in Live Mode on the rack's first "
                                      + juce::String (snapshotChannels) + " channel(s); the " + juce::String (added)
                                      + " added after them play on as they are.");
        // A show-time recall touches as little as it can.
        recallInPlace (index, *rack);
        currentIndex = index;
        announceEdit();
        return true;
    }

    const int rackChannels = (int) rackEngine->channels.size();
    const auto mismatch = "Snapshot recall: layout mismatch (current " + juce::String (rackChannels) + " ch vs snapshot "
                          + juce::String (snapshotChannels) + " ch)";
    // Live Mode refuses every mismatch, whatever the counts.
    if (isLive())
    {
        // The rebuild would silence every channel while its plug-ins load
        // again, hold back those with latency and drop the channels the
        // snapshot lacks: on stage the rack stays as it plays.
        juce::Logger::writeToLog (mismatch + " - not recalled in Live Mode.");
        tellNotRecalledInLiveMode ({ index }, -1);
        return false;
    }
    // Only a rebuild that would drop channels asks first. The question ends this call with false,
    // and a yes comes back through recall with the confirmation set.
    if (snapshotChannels < rackChannels && ! channelRemovalConfirmed)
    {
        askBeforeRemovingChannels (index, snapshotChannels);
        return false;
    }

    juce::Logger::writeToLog (mismatch + " - falling back to full restore.");
    // The restore announces the new channel list to whoever listens; work on
    // a copy so that nothing said there can pull the stored element away
    // mid-restore.
    const juce::XmlElement copy (*rack);
    if (! rackEngine->restoreFromXml (copy))
        return false;

    // currentIndex moves only after a rebuild that succeeded; a failed restore leaves it as it
    // was.
    currentIndex = index;
    announceEdit();
    return true;
}

juce::String SnapshotManager::positionAndName (int index) const
{
    // One-based: index 0, named "Intro", reads "1. Intro".
    return juce::String (index + 1) + ". " + getSnapshotName (index);
}

void SnapshotManager::tellNotRecalledInLiveMode (const juce::Array<int>& refused, int steppedTo) const
{
    juce::StringArray names;
    for (int index : refused)
        names.add ("\"" + positionAndName (index) + "\"");

    // The singular or plural text follows the number refused; a steppedTo of -1 leaves out the
    // line saying which snapshot was stepped to.
    auto message = (refused.size() == 1
                        ? TRANS ("Snapshot %names% was not recalled: its channels differ from the rack's (in number, or "
                                 "in mono and stereo), and recalling it would rebuild the rack, stopping every "
                                 "channel's audio while the plugins load again. It needs Config Mode.")
                        : TRANS ("Snapshots %names% were not recalled: their channels differ from the rack's (in "
                                 "number, or in mono and stereo), and recalling them would rebuild the rack, stopping "
                                 "every channel's audio while the plugins load again. They need Config Mode."))
                       .replace ("%names%", names.joinIntoString (", "));
    if (steppedTo >= 0)
        message << "\n\n" << TRANS ("Stepped on to %name%.").replace ("%name%", "\"" + positionAndName (steppedTo) + "\"");
    message << "\n\n"
            << TRANS ("Click LIVE in the main window's toolbar to switch back to Config Mode, where configuration "
                      "changes are allowed.");
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Snapshot needs Config Mode"), message);
}

void SnapshotManager::tellSettingsKeptInLiveMode (int index, const juce::StringArray& slots) const
{
    const auto message = TRANS ("Snapshot %name% was recalled, but these slots keep the settings they play: the "
                                "snapshot's settings would raise their channel's latency, which Live Mode never "
                                "does.\n\n%slots%\n\nRecall the snapshot in Config Mode to give them its settings.")
                             .replace ("%name%", "\"" + positionAndName (index) + "\"")
                             .replace ("%slots%", slots.joinIntoString ("\n"));
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Settings kept in Live Mode"), message);
}

void SnapshotManager::askBeforeRemovingChannels (int index, int snapshotChannels)
{
    juce::StringArray removed;
    // Lists the rack's channels from position snapshotChannels on, which are the ones a rebuild
    // would drop.
    for (size_t i = (size_t) snapshotChannels; i < rackEngine->channels.size(); ++i)
        removed.add ("\"" + rackEngine->channels[i]->name + "\"");

    const auto message = TRANS ("Snapshot %name% has %snapshot% channels, the rack %rack%. Recalling it rebuilds the "
                                "rack as the snapshot has it and removes these channels with their plugins: "
                                "%channels%. Every plugin loads again.")
                             .replace ("%name%", "\"" + positionAndName (index) + "\"")
                             .replace ("%snapshot%", juce::String (snapshotChannels))
                             .replace ("%rack%", juce::String ((int) rackEngine->channels.size()))
                             .replace ("%channels%", removed.joinIntoString (", "));

    // The answer comes later: by then the list or the rack may have changed,
    // or Live Mode begun, so the recall checks everything again.
    juce::WeakReference<SnapshotManager> weakThis (this);
    // The snapshot is held by its object rather than its index, so a reordered list still finds
    // it, and one no longer listed gives -1 and is not recalled.
    const Snapshot* asked = snapshots.getUnchecked (index);
    Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Remove channels?"), message,
                           { TRANS ("Recall"), TRANS ("Cancel") }, [weakThis, asked] (int result)
                           {
                               // Result 1 is the Recall button; any other answer, or a manager
                               // that no longer exists, drops the request.
                               if (result != 1 || weakThis == nullptr)
                                   return;
                               const int now = weakThis->snapshots.indexOf (asked);
                               if (now >= 0)
                                   weakThis->recall (now, true);
                           });
}

void SnapshotManager::clearSnapshots()
{
    // Clearing what is already empty sends no announcement.
    if (snapshots.isEmpty() && currentIndex == -1)
        return;

    snapshots.clear();
    currentIndex = -1;
    announceChange();
}

std::unique_ptr<juce::XmlElement> SnapshotManager::createXml() const
{
    // An empty list gives no element, so the session is saved without a snapshots element.
    if (snapshots.isEmpty())
        return nullptr;

    auto element = std::make_unique<juce::XmlElement> (snapshotsTag);
    element->setAttribute ("schemaVersion", 1);
    element->setAttribute ("currentIndex", currentIndex);

    for (auto* snapshot : snapshots)
    {
        auto* child = element->createNewChildElement (snapshotTag);
        child->setAttribute ("name", snapshot->name);
        // A snapshot without state is still written with its name.
        if (snapshot->rack != nullptr)
            child->addChildElement (new juce::XmlElement (*snapshot->rack));
    }
    return element;
}

bool SnapshotManager::restoreFromXml (const juce::XmlElement& element)
{
    if (! RackStateXml::hasTag (element, snapshotsTag))
        return false;

    // The old list is dropped only after the tag has been checked; an element with the wrong tag
    // leaves everything as it was.
    snapshots.clear();

    for (auto* child : element.getChildIterator())
    {
        if (! RackStateXml::hasTag (*child, snapshotTag))
            continue;

        auto* snapshot = new Snapshot();
        snapshot->name = child->getStringAttribute ("name");
        // Only the first rack child is copied; a snapshot without one is kept by name but cannot
        // be recalled.
        if (const auto* rack = RackStateXml::firstChild (*child, RackStateXml::rackTag))
            snapshot->rack = std::make_unique<juce::XmlElement> (*rack);
        snapshots.add (snapshot);
    }

    // Only a damaged file names a snapshot beyond the list or below "none".
    const int stored = element.hasAttribute ("currentIndex")
                           ? RackStateXml::parseLooseInt (element.getStringAttribute ("currentIndex"))
                           : -1;
    // Example: with 4 snapshots, a stored 7 becomes 3 and -5 becomes -1; with no snapshots, any
    // stored value becomes -1.
    currentIndex = juce::jlimit (-1, snapshots.size() - 1, stored);

    announceChange();
    return true;
}
} // namespace zq
