#pragma once

#include <juce_events/juce_events.h>

namespace zq
{
// How a model of what a session stores (the rack with its channels and
// slots, the snapshots, the audio interface set-up) announces its own
// changes, so that no road that changes it has to remember to tell anyone.
//
// Every change is one change message: the framework delivers it later on the
// message thread, and the changes made before it arrives come as one. A
// change the user made is an edit as well and moves the edit count on; a
// stored state being put back (a session opening, a missing plug-in coming
// back once its file is found) is announced the same way but moves nothing.
// The message says nothing of what changed, so a listener that must know
// whether the user edited compares the count with the one it saw last. A
// model that gathers some edits before it counts them (a timer looking at
// the plug-ins) counts them at once when asked, so that a question about
// unsaved changes sees every edit made before it.
//
// Message thread only: the audio thread and the plug-ins' own threads never
// announce; what they notice reaches the message thread first.
class EditAnnouncer : public juce::ChangeBroadcaster
{
public:
    EditAnnouncer() = default;

    // A change that is an edit, unless a restore is under way.
    void announceEdit();
    // A change of state that a session does not store.
    void announceChange();

    juce::uint64 getEditCount() const noexcept { return editCount; }
    // Counts the edits noticed and not yet counted. Message thread.
    virtual void countPendingEdits() {}
    bool isRestoring() const noexcept { return restoreDepth > 0; }

    // While one lives, the model puts a stored state back: its changes are
    // announced, and none is an edit. Scopes nest.
    class ScopedRestore
    {
    public:
        explicit ScopedRestore (EditAnnouncer& announcerToUse);
        ~ScopedRestore();

    private:
        EditAnnouncer& announcer;

        JUCE_DECLARE_NON_COPYABLE (ScopedRestore)
    };

private:
    juce::uint64 editCount = 0;
    int restoreDepth = 0;

    JUCE_DECLARE_NON_COPYABLE (EditAnnouncer)
};
} // namespace zq
