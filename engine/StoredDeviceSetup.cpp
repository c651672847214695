/*
 * Keeps the last set-up the reader gave and compares each new reading with it, so only a set-up
 * that reads differently counts as a change. The device manager's change messages arrive as edits.
 * adoptCurrent reports a difference as a plain change. ScopedProgramChange first reports any
 * unheard user edit as an edit, then adopts whatever the program applied as a plain change when it
 * ends.
 */
#include "engine/StoredDeviceSetup.h"

namespace zq
{
StoredDeviceSetup::StoredDeviceSetup (juce::AudioDeviceManager& manager, Reader reader)
    : deviceManager (manager), read (std::move (reader))
{
    // Read before listening, so the first message compares against what stood at construction.
    last = read();
    deviceManager.addChangeListener (this);
}

StoredDeviceSetup::~StoredDeviceSetup()
{
    deviceManager.removeChangeListener (this);
}

bool StoredDeviceSetup::takeCurrent()
{
    auto current = read();
    // Two nulls count as the same; with false, attribute order counts, so a reordered set-up reads
    // as different.
    const bool same = current == nullptr ? last == nullptr
                                         : last != nullptr && current->isEquivalentTo (last.get(), false);
    last = std::move (current);
    return ! same;
}

void StoredDeviceSetup::adoptCurrent()
{
    if (takeCurrent())
        announceChange();
}

void StoredDeviceSetup::changeListenerCallback (juce::ChangeBroadcaster*)
{
    if (takeCurrent())
        announceEdit();
}

StoredDeviceSetup::ScopedProgramChange::ScopedProgramChange (StoredDeviceSetup& setupToUse)
    : setup (setupToUse)
{
    if (setup.takeCurrent())
        setup.announceEdit();
}

StoredDeviceSetup::ScopedProgramChange::~ScopedProgramChange()
{
    setup.adoptCurrent();
}
} // namespace zq
