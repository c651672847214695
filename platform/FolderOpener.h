#pragma once

#include "platform/Replaceable.h"

#include <juce_core/juce_core.h>

namespace zq::platform
{
// Shows a folder in the desktop's file manager: "xdg-open" with the folder's
// path as its one argument, started directly (no shell, so no character of
// the path is ever interpreted) and left to run on its own.
//
// Tests swap in a fake through ScopedReplacement to see what would have been
// opened without starting a file manager.
class FolderOpener : public Replaceable<FolderOpener>
{
public:
    enum class Outcome
    {
        started,     // the opener runs; whether the file manager shows is its business
        noOpener,    // no "xdg-open" on the PATH: nothing happened
        startFailed, // it was found but could not be started
    };

    FolderOpener() = default;
    virtual ~FolderOpener() = default;

    virtual Outcome open (const juce::File& folder);

    static juce::String describe (Outcome outcome);

private:
    FolderOpener (const FolderOpener&) = delete;
    FolderOpener& operator= (const FolderOpener&) = delete;
};
} // namespace zq::platform
