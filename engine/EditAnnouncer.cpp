/*
 * Every announcement sends one change message, and an edit moves the edit count only while no
 * ScopedRestore lives; restore scopes nest by counting depth.
 */
#include "engine/EditAnnouncer.h"

namespace zq
{
void EditAnnouncer::announceEdit()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! isRestoring())
        ++editCount;
    sendChangeMessage();
}

void EditAnnouncer::announceChange()
{
    JUCE_ASSERT_MESSAGE_THREAD
    sendChangeMessage();
}

EditAnnouncer::ScopedRestore::ScopedRestore (EditAnnouncer& announcerToUse)
    : announcer (announcerToUse)
{
    ++announcer.restoreDepth;
}

EditAnnouncer::ScopedRestore::~ScopedRestore()
{
    --announcer.restoreDepth;
}
} // namespace zq
