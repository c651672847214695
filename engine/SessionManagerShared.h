#pragma once

#include <juce_core/juce_core.h>

// What several of the session manager's rooms (creating, opening, saving,
// recovery, the user settings) write into their log lines and read from a
// stored path.
namespace zq::sessionManagerShared
{
// A file's full path, made safe for one log line.
juce::String pathText (const juce::File& file);

// A path from the settings or a hand-edited file: only an absolute one names
// a place (a relative one would depend on the working folder).
juce::File fileFromStoredPath (const juce::String& path);
} // namespace zq::sessionManagerShared
