#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// Texts that come from files or plug-ins (plug-in names, channel names,
// reasons, paths) are inserted into one-line log messages. A line break in
// such a text would forge a log line of its own, so every such insertion goes
// through here.
struct LogText
{
    // Control characters become visible escapes: "\n", "\r", "\t", "\xNN".
    static juce::String oneLine (const juce::String& text);
};
} // namespace zq
