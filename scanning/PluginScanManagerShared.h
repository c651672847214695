#pragma once

#include <juce_core/juce_core.h>

// What the source files of PluginScanManager share: the names of its entries
// in the settings file.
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
constexpr const char* searchPaths = "vst3SearchPaths";
constexpr const char* builtInFingerprint = "builtInFolderFingerprint";
} // namespace Keys
} // namespace zq::PluginScanManagerShared
