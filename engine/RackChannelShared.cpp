/*
 * Gives channel log lines single-line plug-in and file text, words a Live Mode load refusal, and
 * tells whether a stored plug-in file is gone.
 */
#include "engine/RackChannelShared.h"

#include "services/AppLog.h"
#include "services/LogText.h"

namespace zq::rackChannelShared
{
juce::String safe (const juce::String& text)
{
    return LogText::oneLine (text);
}

void logLiveRefusal (const juce::String& pluginName, int slot, const juce::String& channelName,
                     const juce::String& refusal)
{
    // Slots are shown counted from one, so slot 0 reads as slot 1.
    log ("[Latency] '" + safe (pluginName) + "' not loaded into slot " + juce::String (slot + 1) + " of channel '"
         + safe (channelName) + "' in Live Mode: " + refusal);
}

bool isMissing (const juce::String& pluginFile)
{
    // Only an absolute path can count as missing; a relative path or an identifier always returns
    // false.
    return juce::File::isAbsolutePath (pluginFile) && ! juce::File (pluginFile).exists();
}
} // namespace zq::rackChannelShared
