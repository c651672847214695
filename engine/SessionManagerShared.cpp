/*
 * Two helpers the session manager's files share: a path turned into one log line, and a stored
 * path accepted only when absolute.
 */
#include "engine/SessionManagerShared.h"

#include "services/LogText.h"

namespace zq::sessionManagerShared
{
juce::String pathText (const juce::File& file)
{
    return LogText::oneLine (file.getFullPathName());
}

juce::File fileFromStoredPath (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}
} // namespace zq::sessionManagerShared
