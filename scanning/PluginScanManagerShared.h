#pragma once

#include <juce_core/juce_core.h>

// What the source files of PluginScanManager share: the names of its entries
// in the settings file, and how a stored path becomes a file.
namespace zq::PluginScanManagerShared
{
namespace Keys
{
constexpr const char* knownPlugins = "knownPlugins";
constexpr const char* knownPluginsUnreadable = "knownPluginsUnreadable";
constexpr const char* latencies = "pluginLatencies";
constexpr const char* timeBypass = "pluginTimeBypass";
constexpr const char* excluded = "excludedPlugins";
constexpr const char* userBlacklist = "userBlacklistedPlugins";
constexpr const char* latencyProbe = "latencyProbeEnabled";
constexpr const char* preflight = "preflightSubprocessEnabled";
constexpr const char* searchPaths = "vst3SearchPaths";
constexpr const char* builtInFingerprint = "builtInFolderFingerprint";
} // namespace Keys

// A path from a description or a setting as a file. Paths that are not
// absolute name nothing we could find again, and the framework would resolve
// them against whatever the working folder happens to be.
inline juce::File fileForPath (const juce::String& path)
{
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return {};
    return juce::File (path);
}
} // namespace zq::PluginScanManagerShared
