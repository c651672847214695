/*
 * Builds and reads the request body sent to a scanner child: a probe carries the mode as a third
 * string, while a scan leaves the mode empty, so its body holds just the format and the file.
 */
#include "scanning/PluginScanRequest.h"

#include "scanning/ScannerProtocol.h"

namespace zq
{
PluginScanRequest PluginScanRequest::scan (const juce::String& formatName, const juce::String& file)
{
    // An empty mode keeps the body to two strings; fromMessage reads that back as "SCAN".
    return { formatName, file, {} };
}

PluginScanRequest PluginScanRequest::probe (const juce::String& formatName, const juce::String& file)
{
    return { formatName, file, ScannerProtocol::probeMode };
}

bool PluginScanRequest::isProbe() const
{
    return mode == ScannerProtocol::probeMode;
}

juce::MemoryBlock PluginScanRequest::toMessage() const
{
    juce::MemoryBlock block;
    {
        juce::MemoryOutputStream out (block, false);
        out.writeString (formatName);
        out.writeString (fileOrIdentifier);
        // Skipping an empty mode keeps a scan's body to the two strings a reader without a mode
        // expects.
        if (mode.isNotEmpty())
            out.writeString (mode);
    }
    return block;
}

PluginScanRequest PluginScanRequest::fromMessage (const juce::MemoryBlock& message)
{
    juce::MemoryInputStream in (message, false);
    PluginScanRequest request;
    request.formatName = in.readString();
    request.fileOrIdentifier = in.readString();
    // The mode is optional, so it is read only when bytes remain after the second string.
    if (! in.isExhausted())
        request.mode = in.readString();
    if (request.mode.isEmpty())
        request.mode = ScannerProtocol::scanMode;
    return request;
}
} // namespace zq
