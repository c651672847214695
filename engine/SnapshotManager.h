#pragma once

#include "engine/EditAnnouncer.h"

#include <memory>

namespace zq
{
class RackEngine;

// The snapshots of a show: named copies of the whole rack state, taken during
// the sound check and recalled during the show. A recall whose channel layout
// (count and widths) matches the running rack changes the channels in place,
// so plug-ins that stay the same keep running and only take their stored
// state; any other layout rebuilds the whole rack, which silences every
// channel while all its plug-ins load again. On stage that is never done:
// in Live Mode a snapshot whose channels are the rack's first ones (the rack
// grew since it was taken) is recalled in place on those, the channels added
// after them playing on as they are, and any other layout changes nothing
// and a notice says it needs Config Mode. In Config Mode a rebuild that
// would remove channels the snapshot does not have asks first.
//
// Every change of the list, a name, a stored rack or the current index is
// announced with a change message; capturing, renaming, updating, removing,
// moving and recalling are edits of the session, a list read from a session
// or cleared with it is not. Message thread only.
class SnapshotManager : public EditAnnouncer
{
public:
    struct Snapshot
    {
        juce::String name;
        std::unique_ptr<juce::XmlElement> rack; // a Rack element; null when a file gave none
    };

    static constexpr const char* snapshotsTag = "Snapshots";
    static constexpr const char* snapshotTag = "Snapshot";

    explicit SnapshotManager (RackEngine& rackEngine);
    ~SnapshotManager() override;

    int getNumSnapshots() const;
    int getCurrentIndex() const;
    // Empty for an index outside the list.
    juce::String getSnapshotName (int index) const;

    // Appends a copy of the running rack and makes it current. An empty name
    // gives "Snapshot <position>", counted from 1.
    void captureSnapshot (const juce::String& name = {});
    void renameSnapshot (int index, const juce::String& newName);
    // Replaces the stored rack with the running one; name and current index stay.
    void updateSnapshot (int index);
    // The current index keeps naming the same snapshot; it becomes -1 when
    // the current snapshot itself is removed.
    void removeSnapshot (int index);
    // The snapshot ends up at toIndex (clamped into the list); the current
    // index keeps pointing at the same snapshot.
    void moveSnapshot (int fromIndex, int toIndex);

    // True when the rack now plays the snapshot. False (nothing changed) for
    // an index outside the list, a snapshot without a usable Rack, a failed
    // full restore, a rebuild refused in Live Mode, and a rebuild that waits
    // for the user's answer to whether channels may go.
    bool recallSnapshot (int index);
    // Stepping, as keys, MIDI and the snapshot bar do it: round the list,
    // and from no current snapshot "next" gives the first and "previous" the
    // last. False with no snapshots. In Live Mode the step passes over the
    // snapshots that would rebuild the rack, naming them in one notice, so
    // the show goes on to the next one it can recall.
    bool recallNext();
    bool recallPrevious();

    void clearSnapshots();

    // The Snapshots element of a session file; null for an empty list.
    std::unique_ptr<juce::XmlElement> createXml() const;
    // Replaces the list with the one stored in a Snapshots element; false
    // (list unchanged) for another element.
    bool restoreFromXml (const juce::XmlElement& element);

private:
    bool isInRange (int index) const;
    bool isLive() const;
    const juce::XmlElement* usableRack (int index) const;
    // Whether the stored rack can be recalled in place: the same channels
    // as the rack, or in Live Mode its first ones.
    bool layoutMatches (const juce::XmlElement& rack, int& snapshotChannels) const;
    bool layoutMatches (int index) const;
    bool recall (int index, bool channelRemovalConfirmed);
    bool recallStep (int direction);
    void recallInPlace (int index, const juce::XmlElement& rack);
    // "3. Verse", as the snapshot bar labels it.
    juce::String positionAndName (int index) const;
    void tellNotRecalledInLiveMode (const juce::Array<int>& refused, int steppedTo) const;
    // One notice for a recall in Live Mode that left slots with the
    // settings they play (see RackChannel::applySnapshotXml).
    void tellSettingsKeptInLiveMode (int index, const juce::StringArray& slots) const;
    void askBeforeRemovingChannels (int index, int snapshotChannels);

    RackEngine* const rackEngine;
    juce::OwnedArray<Snapshot> snapshots;
    int currentIndex = -1;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SnapshotManager)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SnapshotManager)
};
} // namespace zq
