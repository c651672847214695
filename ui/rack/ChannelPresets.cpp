/*
 * Drives one column's preset save and load through asynchronous steps: a file dialog, an optional
 * question, then the write or the restore. Each callback holds a SafePointer to the column and,
 * once called, asks the column for its channel again. A column deleted or emptied while a dialog
 * was open therefore makes the step return quietly. Before anything changes, loading checks the
 * tag, the channel width and whether any stored plug-in could load. Applying hands per-slot
 * results to a shared PresetLoadOutcomes, which shows one alert once the last asynchronous load
 * has ended.
 */
#include "ui/rack/ChannelPresets.h"

#include "engine/PerformanceMode.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"
#include "platform/KnownFolders.h"
#include "services/Alerts.h"
#include "services/FileChoosers.h"
#include "services/UiLanguage.h"
#include "ui/rack/ChannelPresetFile.h"
#include "ui/rack/RackChannelComponent.h"

namespace zq
{
namespace
{
using SafeColumn = juce::Component::SafePointer<RackChannelComponent>;

juce::File presetFolder()
{
    const auto desktop = KnownFolders::desktop();
    // Without a desktop folder the default File is returned, which the save request tests for
    // below.
    return desktop.isDirectory() ? desktop : juce::File();
}

juce::String slotLines (const std::vector<RackChannel::SlotOutcome>& outcomes)
{
    juce::StringArray lines;
    // Slots are shown one-based: an outcome for slot 0 reads "Slot 1: ..."; the plug-in name and
    // its dash are left out when the name is empty.
    for (const auto& outcome : outcomes)
        lines.add (TRANS ("Slot") + " " + juce::String (outcome.slot + 1) + ": "
                   + (outcome.pluginName.isNotEmpty() ? outcome.pluginName + " - " : juce::String())
                   + translateLines (outcome.error));
    return lines.joinIntoString ("\n");
}

// Collects what became of the loads one preset started and tells the user,
// once all have ended, which slots stayed empty.
struct PresetLoadOutcomes
{
    std::vector<RackChannel::SlotOutcome> failures;
    // Stays 0 until applyPreset sets it from report.loadingSlots; the pending > 0 guard keeps an
    // extra finishOne from wrapping this unsigned count below zero.
    size_t pending = 0;

    void finishOne (const RackChannel::SlotOutcome& outcome)
    {
        if (! outcome.loaded())
            failures.push_back (outcome);
        // Example: with pending 2 the first finishOne leaves 1, the second reaches 0 and reports,
        // and a third does nothing.
        if (pending > 0 && --pending == 0)
            reportFailures();
    }

    void reportFailures() const
    {
        if (failures.empty())
            return;
        // The last load may end long after the click that asked for them.
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Some plugins did not load"),
                             TRANS ("These slots of the preset stay empty:") + "\n" + slotLines (failures));
    }
};
} // namespace

ChannelPresets::ChannelPresets (RackChannelComponent& owner) : column (owner)
{
}

ChannelPresets::~ChannelPresets() = default;

//==============================================================================
// Saving a preset

void ChannelPresets::choosePresetToSave()
{
    auto* shown = column.getChannel();
    if (shown == nullptr)
        return;
    const auto folder = presetFolder();
    const auto proposed = ChannelPresetFile::proposedFileName (shown->getDisplayName());

    FileChoosers::Request request;
    request.title = TRANS ("Save channel preset");
    // With no desktop folder the dialog gets no starting file, so the proposed name is not offered
    // either.
    request.initialLocation = folder == juce::File() ? juce::File() : folder.getChildFile (proposed);
    request.patterns = ChannelPresetFile::pattern;
    request.flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                    | juce::FileBrowserComponent::warnAboutOverwriting;
    // The dialog answers later, possibly after the column was destroyed; the SafePointer turns the
    // answer into a no-op, and the call goes to the column's own onSavePresetChosen.
    request.onResult = [self = SafeColumn (&column)] (const juce::Array<juce::File>& chosen) {
        if (self != nullptr)
            self->onSavePresetChosen (chosen);
    };
    FileChoosers::launch (fileChooser, std::move (request));
}

void ChannelPresets::onSavePresetChosen (const juce::Array<juce::File>& chosen)
{
    // An empty result, as a cancelled dialog gives, does nothing.
    if (chosen.isEmpty() || chosen.getFirst().getFullPathName().isEmpty())
        return;
    const auto file = ChannelPresetFile::withPresetExtension (chosen.getFirst());

    // The dialog checked the name as typed; with the extension added it
    // may name a preset that already exists.
    if (file != chosen.getFirst() && file.exists())
    {
        // Only result 1 writes; any other answer leaves the existing file as it is.
        Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Replace preset?"),
                               file.getFileName() + " " + TRANS ("already exists. Do you want to replace it?"),
                               { TRANS ("Replace"), TRANS ("Cancel") }, [self = SafeColumn (&column), this, file] (int result) {
                                   // The column owns this: alive as long as it is.
                                   if (result == 1 && self != nullptr)
                                       writePreset (file);
                               });
        return;
    }
    // When the name already carried the extension, the dialog's own overwrite warning has already
    // asked.
    writePreset (file);
}

void ChannelPresets::writePreset (const juce::File& file)
{
    auto* shown = column.getChannel();
    if (shown == nullptr)
        return;
    // The state is taken at write time, not when the dialog opened, so changes made while it was
    // open are saved.
    const auto element = shown->saveToXml();
    const auto written = element != nullptr ? ChannelPresetFile::write (*element, file)
                                            : juce::Result::fail ("the channel gave no state to save");
    if (written.failed())
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Could not save preset"),
                            TRANS ("Failed to write to") + " " + file.getFullPathName() + "\n\n"
                                + written.getErrorMessage());
}

//==============================================================================
// Loading a preset

void ChannelPresets::choosePresetToLoad()
{
    if (column.getChannel() == nullptr)
        return;
    FileChoosers::Request request;
    request.title = TRANS ("Load channel preset");
    request.initialLocation = presetFolder();
    request.patterns = ChannelPresetFile::pattern;
    request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    request.onResult = [self = SafeColumn (&column)] (const juce::Array<juce::File>& chosen) {
        if (self != nullptr)
            self->onLoadPresetChosen (chosen);
    };
    FileChoosers::launch (fileChooser, std::move (request));
}

void ChannelPresets::onLoadPresetChosen (const juce::Array<juce::File>& chosen)
{
    auto* shown = column.getChannel();
    // A chosen path that is not an existing file, such as a folder, is ignored without an alert.
    if (shown == nullptr || chosen.isEmpty() || ! chosen.getFirst().existsAsFile())
        return;

    // The size check comes before parsing, so an oversized file gets its own message and is never
    // parsed.
    auto read = ChannelPresetFile::read (chosen.getFirst());
    if (read.problem == ChannelPresetFile::ReadProblem::tooLarge)
    {
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Invalid preset file"),
                            TRANS ("The file is too large to be a channel preset."));
        return;
    }
    if (read.element == nullptr)
    {
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Invalid preset file"),
                            TRANS ("The file is not a valid channel preset."));
        return;
    }

    // The parsed element moves into a shared_ptr so the question's callback, which runs after this
    // call returns and may be copied, keeps it alive until answered.
    std::shared_ptr<const juce::XmlElement> preset (std::move (read.element));
    Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Load channel preset?"),
                           TRANS ("This will replace all plugins currently loaded in channel") + " " + shown->getDisplayName()
                               + " " + TRANS ("with the contents of the preset."),
                           { TRANS ("Load"), TRANS ("Cancel") }, [self = SafeColumn (&column), preset] (int result) {
                               if (self != nullptr)
                                   self->onLoadPresetConfirmed (result, *preset);
                           });
}

void ChannelPresets::onLoadPresetConfirmed (int result, const juce::XmlElement& preset)
{
    auto* shown = column.getChannel();
    // Result 1 is Load; a cancel, or a channel that went away while the question was open, ends
    // here.
    if (result != 1 || shown == nullptr)
        return;

    // widthOf is compared with the channel's numChannels, so a stereo preset is refused on a mono
    // channel and the other way round before any slot is touched.
    if (! RackStateXml::hasTag (preset, RackStateXml::channelTag)
        || RackStateXml::widthOf (preset) != shown->numChannels)
    {
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Could not load preset"),
                            TRANS ("The preset is incompatible with this channel (maybe mono vs stereo)."));
        return;
    }

    // A preset naming plug-ins of which none could load would only empty
    // the channel: leave it as it is.
    const auto stored = ChannelPresetFile::storedPlugins (preset, *shown);
    std::vector<RackChannel::SlotOutcome> refused;
    for (const auto& plugin : stored)
        if (plugin.problem.isNotEmpty())
            refused.push_back ({ plugin.slot, plugin.pluginName, plugin.problem });
    // Example: three plug-ins with three refused stop here; two refused of three go on to apply. A
    // preset whose slots name no plug-ins passes and is applied.
    if (! stored.empty() && refused.size() == stored.size())
    {
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Could not load preset"),
                            TRANS ("None of the preset's plugins can be loaded here; the channel is unchanged.")
                                + "\n" + slotLines (refused));
        return;
    }

    applyPreset (preset);
}

void ChannelPresets::applyPreset (const juce::XmlElement& preset)
{
    auto* shown = column.getChannel();
    if (shown == nullptr)
        return;

    // Shared because the per-slot callback may fire long after this function returns; every copy
    // of the lambda keeps the tally alive.
    auto outcomes = std::make_shared<PresetLoadOutcomes>();
    RackChannel::SlotRestoreReport report;
    // A preset replaces the chain the audience hears: in Live Mode it comes
    // in whole or not at all.
    const bool applied = shown->restoreFromXml (
        preset, &report, [outcomes] (const RackChannel::SlotOutcome& outcome) { outcomes->finishOne (outcome); },
        RackChannel::LiveChain::wholeChainMustFit);
    // The Live Mode refusal is checked before applied, so it gets the locked alert rather than the
    // incompatibility notice.
    if (report.liveRefusal.isNotEmpty())
    {
        PerformanceMode::showLockedAlert (TRANS ("Loading a channel preset"));
        return;
    }
    if (! applied)
    {
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Could not load preset"),
                            TRANS ("The preset is incompatible with this channel (maybe mono vs stereo)."));
        return;
    }

    // The preset carries a channel name, so the column shows the name again after the restore.
    column.showChannelName();
    column.repaint();

    // Every load ends after restoreFromXml has returned.
    outcomes->failures = report.failures;
    outcomes->pending = report.loadingSlots.size();
    if (outcomes->pending == 0)
        outcomes->reportFailures();
}
} // namespace zq
