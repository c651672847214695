#include "ui/settings/LiveModeSummary.h"

#include "services/Alerts.h"

#include <iterator>

namespace zq
{
namespace
{
// Each line names a lock the code holds while the mode is Live: the latency
// weighing of every load (the load road), of presets and chain copies as a
// whole, and of channel removal; the scan lock, which also stops a running
// scan; the MIDI Learn page and dialog, the plug-in manager, the Stability
// and Audio pages, the Diagnostics page's test signal, the snapshot bar's
// menu and its drag, the snapshot manager's refusal of a recall that would
// rebuild the rack, the pre-flight switch and the auto-save timer.
const char* const lockedLines[] = {
    "Loading a plugin, a channel preset or a copied chain that would add latency to a channel (or whose latency "
    "isn't known yet)",
    "Removing a channel that holds a plugin with latency",
    "MIDI Learn of new mappings (removing mappings stays possible)",
    "Plugin scanning (a scan still running is stopped) and changes to the plugin lists",
    "The Stability page (pre-flight validation, NaN protection, auto-save, sessions folder, language)",
    "The audio device, its sample rate, its channels and its test tone (the buffer size stays changeable)",
    "The Diagnostics page's test signal (the inputs play)",
    "Renaming, removing and reordering snapshots",
    "Recalling a snapshot whose channels differ from the rack's (in number, or in mono and stereo): Space and MIDI "
    "step past it",
    "Pre-flight validation is off, auto-save writes nothing",
};

const char* const availableLines[] = {
    "Snapshot capture, update and recall",
    "Bypass, mute and plugin parameters",
    "Adding channels; loading plugins that add no latency",
};

juce::String bulleted (const juce::String& heading, const char* const* lines, size_t count)
{
    juce::StringArray block { heading };
    for (size_t i = 0; i < count; ++i)
        block.add ("  - " + juce::translate (lines[i]));
    return block.joinIntoString ("\n");
}
} // namespace

juce::String LiveModeSummary::list()
{
    return bulleted (TRANS ("Live Mode locks:"), lockedLines, std::size (lockedLines)) + "\n\n"
           + bulleted (TRANS ("Still available in Live Mode:"), availableLines, std::size (availableLines));
}

void LiveModeSummary::askToEnter (int loadsUnderWay, std::function<void (bool)> onAnswer)
{
    auto message = list() + "\n\n";
    if (loadsUnderWay > 0)
        message << TRANS ("Plugins still loading: %count%. Those that would add latency to their channel will wait "
                          "for Config Mode, and a notice will name them.")
                       .replace ("%count%", juce::String (loadsUnderWay))
                << "\n\n";
    Alerts::ask (juce::MessageBoxIconType::WarningIcon, TRANS ("Switch to Live Mode?"),
                 message + TRANS ("Continue?"), { TRANS ("Enter Live Mode"), TRANS ("Cancel") },
                 [onAnswer = std::move (onAnswer)] (int result) { onAnswer (result == 1); });
}
} // namespace zq
