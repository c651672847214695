#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// One request to a scanner child: which format to use, which plug-in file,
// and whether to scan it (list its types) or probe it (create it and run one
// block). On the wire it is a sequence of NUL-terminated UTF-8 strings:
// format name, file or identifier, and optionally the mode.
struct PluginScanRequest
{
    juce::String formatName;
    juce::String fileOrIdentifier;
    juce::String mode; // "PROBE" probes; "SCAN", empty or anything else scans

    static PluginScanRequest scan (const juce::String& formatName, const juce::String& file);
    static PluginScanRequest probe (const juce::String& formatName, const juce::String& file);

    // Only the exact text "PROBE" selects a probe; "probe" is a scan.
    bool isProbe() const;

    // The message body. An empty mode writes only the two first strings.
    juce::MemoryBlock toMessage() const;

    // Reads a message body. The mode is read only when bytes remain after the
    // second string, and an empty mode reads as "SCAN"; anything after the
    // third string is ignored.
    static PluginScanRequest fromMessage (const juce::MemoryBlock& message);
};
} // namespace zq
