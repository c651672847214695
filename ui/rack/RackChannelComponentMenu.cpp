// The channel menu of a column: saving and loading channel presets,
// clearing every slot and the colour tag. The menu is modal; the questions
// and file dialogs are not, and the column may be gone when they answer.

#include "ui/rack/RackChannelComponent.h"

#include "services/Alerts.h"
#include "services/FileChoosers.h"
#include "services/PopupMenus.h"
#include "engine/PerformanceMode.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"
#include "platform/KnownFolders.h"
#include "ui/rack/ChannelPresetFile.h"

namespace zq
{
// The menu's colour rows in order. Row r gets item id firstColourItem + r, so "None" is 100 and
// "Pink" is 108. buildChannelMenu ticks the row whose argb equals the channel's colourTag, so a
// channel whose tag is 0 shows "None" ticked.
const std::array<RackChannelComponent::ChannelColour, 9> RackChannelComponent::channelColours { {
    { "None", 0 },
    { "Red", 0xffe53935 },
    { "Orange", 0xffef6c00 },
    { "Yellow", 0xfffdd835 },
    { "Green", 0xff43a047 },
    { "Cyan", 0xff00acc1 },
    { "Blue", 0xff1e88e5 },
    { "Purple", 0xff8e24aa },
    { "Pink", 0xffec407a },
} };

namespace
{
using SafeColumn = juce::Component::SafePointer<RackChannelComponent>;

// Gives the desktop when it is an existing directory, otherwise a default juce::File.
// choosePresetToSave compares the result with juce::File() to offer no start location at all.
juce::File presetFolder()
{
    const auto desktop = KnownFolders::desktop();
    return desktop.isDirectory() ? desktop : juce::File();
}

// One line per outcome, with slots counted from 1. For example, slot 2 with plug-in "Comp" and
// error "missing" gives "Slot 3: Comp - missing". An empty plug-in name drops the name and the
// dash, and an empty vector gives an empty string.
juce::String slotLines (const std::vector<RackChannel::SlotOutcome>& outcomes)
{
    juce::StringArray lines;
    for (const auto& outcome : outcomes)
        lines.add (TRANS ("Slot") + " " + juce::String (outcome.slot + 1) + ": "
                   + (outcome.pluginName.isNotEmpty() ? outcome.pluginName + " - " : juce::String()) + outcome.error);
    return lines.joinIntoString ("\n");
}

// Collects what became of the loads one preset started and tells the user,
// once all have ended, which slots stayed empty.
struct PresetLoadOutcomes
{
    // Seeded by applyPreset with the failures the restore report already holds; finishOne appends
    // each load that ended without loading.
    std::vector<RackChannel::SlotOutcome> failures;
    // The loads still running. applyPreset sets it after restoreFromXml returns.
    size_t pending = 0;

    // With pending 2, a first call leaves 1 and says nothing; the second reaches 0 and reports.
    // The pending > 0 test keeps the size_t from wrapping below zero, so a call after the count is
    // spent reports nothing more.
    void finishOne (const RackChannel::SlotOutcome& outcome)
    {
        if (! outcome.loaded())
            failures.push_back (outcome);
        if (pending > 0 && --pending == 0)
            reportFailures();
    }

    void reportFailures() const
    {
        // When every slot loaded, the user is told nothing.
        if (failures.empty())
            return;
        Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Some plugins did not load"),
                             TRANS ("These slots of the preset stay empty:") + "\n" + slotLines (failures));
    }
};
} // namespace

//==============================================================================
// The menu

void RackChannelComponent::showChannelMenu()
{
    // A detached column, whose channel is gone, offers no menu.
    if (getChannel() == nullptr)
        return;
    // Taken before the modal loop so the column's survival can be checked after it.
    const SafeColumn self (this);
    // handleChannelMenuResult ignores an id that matches no item, such as 0.
    const int chosen = PopupMenus::show (buildChannelMenu());
    // The modal loop may have rebuilt the rack and deleted this column.
    if (self != nullptr)
        handleChannelMenuResult (chosen);
}

juce::PopupMenu RackChannelComponent::buildChannelMenu() const
{
    auto* shown = getChannel();
    // Without a channel the menu still builds, with an empty name and tag 0, so "None" is ticked.
    const auto name = shown != nullptr ? shown->getDisplayName() : juce::String();
    const auto tag = shown != nullptr ? shown->colourTag : 0u;

    juce::PopupMenu colours;
    for (size_t row = 0; row < channelColours.size(); ++row)
    {
        const auto& colour = channelColours[row];
        juce::PopupMenu::Item item (TRANS (colour.name));
        item.itemID = firstColourItem + (int) row;
        item.isTicked = colour.argb == tag;
        // Only real tags colour their row; "None" keeps the menu's default text colour.
        if (colour.argb != 0)
            item.colour = juce::Colour (colour.argb);
        colours.addItem (std::move (item));
    }

    juce::PopupMenu menu;
    menu.addSectionHeader (TRANS ("Channel:") + " " + name);
    menu.addItem (savePresetItem, TRANS ("Save channel preset..."));
    menu.addItem (loadPresetItem, TRANS ("Load channel preset..."));
    menu.addSeparator();
    menu.addItem (clearAllItem, TRANS ("Clear all plugins from this channel"));
    menu.addSeparator();
    menu.addSubMenu (TRANS ("Channel color"), colours);
    return menu;
}

void RackChannelComponent::handleChannelMenuResult (int itemId)
{
    // The range test on colour ids keeps the channelColours index within its 9 rows; any other id
    // does nothing.
    if (itemId == savePresetItem)
        choosePresetToSave();
    else if (itemId == loadPresetItem)
        choosePresetToLoad();
    else if (itemId == clearAllItem)
        askToClearAll();
    else if (itemId >= firstColourItem && itemId < firstColourItem + (int) channelColours.size())
        setColourTag (channelColours[(size_t) (itemId - firstColourItem)].argb);
}

void RackChannelComponent::setColourTag (juce::uint32 argb)
{
    // A destroyed channel leaves the call without effect.
    if (auto* shown = getChannel())
    {
        shown->colourTag = argb;
        // The tag belongs to the session, so changing it marks the session edited.
        shown->engine->markSessionEdited();
        repaint();
    }
}

//==============================================================================
// Clear all

void RackChannelComponent::askToClearAll()
{
    auto* shown = getChannel();
    if (shown == nullptr)
        return;
    // The question is not modal. The callback holds only a SafePointer and drops the answer if the
    // column has been deleted by then.
    Alerts::ask (juce::MessageBoxIconType::WarningIcon, TRANS ("Clear all plugins?"),
                 TRANS ("Remove every plugin from channel") + " " + shown->getDisplayName() + "? "
                     + TRANS ("Settings will be lost."),
                 { TRANS ("Clear"), TRANS ("Cancel") }, [self = SafeColumn (this)] (int result) {
                     if (self != nullptr)
                         self->onClearAllConfirmed (result);
                 });
}

void RackChannelComponent::onClearAllConfirmed (int result)
{
    // The channel is fetched again at answer time, since it may have been destroyed while the
    // question was open. A result of 1 is the first button, "Clear".
    auto* shown = getChannel();
    if (result != 1 || shown == nullptr)
        return;
    // Each removal is the one a slot's own "Remove" makes, Live Mode
    // included: the channel keeps the removed plug-in's latency as padding.
    for (int slot = 0; slot < RackChannel::numSlots; ++slot)
        shown->unloadSlot (slot);
    // Marked once, after all five slots are unloaded.
    shown->engine->markSessionEdited();
}

//==============================================================================
// Saving a preset

void RackChannelComponent::choosePresetToSave()
{
    auto* shown = getChannel();
    if (shown == nullptr)
        return;
    const auto folder = presetFolder();
    const auto proposed = ChannelPresetFile::proposedFileName (shown->getDisplayName());

    FileChoosers::Request request;
    request.title = TRANS ("Save channel preset");
    // Proposes the channel's name inside the desktop. With no desktop, the dialog gets no start
    // location.
    request.initialLocation = folder == juce::File() ? juce::File() : folder.getChildFile (proposed);
    request.patterns = ChannelPresetFile::pattern;
    request.flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                    | juce::FileBrowserComponent::warnAboutOverwriting;
    // Guarded like every dialog answer here: a deleted column ignores it.
    request.onResult = [self = SafeColumn (this)] (const juce::Array<juce::File>& chosen) {
        if (self != nullptr)
            self->onSavePresetChosen (chosen);
    };
    FileChoosers::launch (fileChooser, std::move (request));
}

void RackChannelComponent::onSavePresetChosen (const juce::Array<juce::File>& chosen)
{
    // A cancelled dialog gives an empty array or an empty path, and nothing is written.
    if (chosen.isEmpty() || chosen.getFirst().getFullPathName().isEmpty())
        return;
    // A name typed without the preset extension gets it added. A name that already carries it
    // leaves file equal to the choice, so no second question is asked.
    const auto file = ChannelPresetFile::withPresetExtension (chosen.getFirst());

    // The dialog checked the name as typed; with the extension added it
    // may name a preset that already exists.
    if (file != chosen.getFirst() && file.exists())
    {
        Alerts::ask (juce::MessageBoxIconType::WarningIcon, TRANS ("Replace preset?"),
                     file.getFileName() + " " + TRANS ("already exists. Do you want to replace it?"),
                     { TRANS ("Replace"), TRANS ("Cancel") }, [self = SafeColumn (this), file] (int result) {
                         // The file is captured by value so it is still there when the answer
                         // comes; 1 is "Replace".
                         if (result == 1 && self != nullptr)
                             self->writePreset (file);
                     });
        return;
    }
    writePreset (file);
}

void RackChannelComponent::writePreset (const juce::File& file)
{
    auto* shown = getChannel();
    if (shown == nullptr)
        return;
    // A null element and a failed write both end in the same message naming the path.
    const auto element = shown->saveToXml();
    if (element == nullptr || ! ChannelPresetFile::write (*element, file))
        Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Could not save preset"),
                             TRANS ("Failed to write to") + " " + file.getFullPathName());
}

//==============================================================================
// Loading a preset

void RackChannelComponent::choosePresetToLoad()
{
    if (getChannel() == nullptr)
        return;
    FileChoosers::Request request;
    request.title = TRANS ("Load channel preset");
    request.initialLocation = presetFolder();
    request.patterns = ChannelPresetFile::pattern;
    // Open mode only, so the answer names an existing file or nothing.
    request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    request.onResult = [self = SafeColumn (this)] (const juce::Array<juce::File>& chosen) {
        if (self != nullptr)
            self->onLoadPresetChosen (chosen);
    };
    FileChoosers::launch (fileChooser, std::move (request));
}

void RackChannelComponent::onLoadPresetChosen (const juce::Array<juce::File>& chosen)
{
    auto* shown = getChannel();
    // Directories and files that vanished after the choice are dropped silently.
    if (shown == nullptr || chosen.isEmpty() || ! chosen.getFirst().existsAsFile())
        return;

    auto read = ChannelPresetFile::read (chosen.getFirst());
    // A file refused for its size gets its own message; every other read that yields no element
    // gets the generic one.
    if (read.problem == ChannelPresetFile::ReadProblem::tooLarge)
    {
        Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Invalid preset file"),
                             TRANS ("The file is too large to be a channel preset."));
        return;
    }
    if (read.element == nullptr)
    {
        Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Invalid preset file"),
                             TRANS ("The file is not a valid channel preset."));
        return;
    }

    // Shared so that the callback can hold the parsed preset by copy until the user answers.
    std::shared_ptr<const juce::XmlElement> preset (std::move (read.element));
    Alerts::ask (juce::MessageBoxIconType::WarningIcon, TRANS ("Load channel preset?"),
                 TRANS ("This will replace all plugins currently loaded in channel") + " " + shown->getDisplayName()
                     + " " + TRANS ("with the contents of the preset."),
                 { TRANS ("Load"), TRANS ("Cancel") }, [self = SafeColumn (this), preset] (int result) {
                     if (self != nullptr)
                         self->onLoadPresetConfirmed (result, *preset);
                 });
}

void RackChannelComponent::onLoadPresetConfirmed (int result, const juce::XmlElement& preset)
{
    auto* shown = getChannel();
    // Rechecked because the channel may be destroyed while the question waits.
    if (result != 1 || shown == nullptr)
        return;

    // The width must match exactly: a stereo preset of width 2 is refused on a channel with 1
    // channel, and the reverse too.
    if (! RackStateXml::hasTag (preset, RackStateXml::channelTag)
        || RackStateXml::widthOf (preset) != shown->numChannels)
    {
        Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Could not load preset"),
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
    // With 3 stored plug-ins all refused, the channel stays as it is. With 1 of 3 refused, loading
    // goes on. A preset storing no plug-ins passes, and its load empties the slots.
    if (! stored.empty() && refused.size() == stored.size())
    {
        Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Could not load preset"),
                             TRANS ("None of the preset's plugins can be loaded here; the channel is unchanged.")
                                 + "\n" + slotLines (refused));
        return;
    }

    // Checked after compatibility, so an incompatible preset never triggers the Live Mode alert.
    if (isPresetLoadBlockedInLiveMode (preset))
        return;
    applyPreset (preset);
}

bool RackChannelComponent::isPresetLoadBlockedInLiveMode (const juce::XmlElement& preset)
{
    auto* shown = getChannel();
    if (shown == nullptr)
        return false;
    // A preset empties all five slots and fills those it names with a
    // plug-in this rack can load: the whole chain counts at once.
    std::vector<RackChannel::SlotChange> changes;
    // Each of the five slots starts as a change to empty (nullopt). Stored plug-ins without a
    // problem then replace that entry at their slot, and slot numbers outside 0..4 are skipped.
    for (int slot = 0; slot < RackChannel::numSlots; ++slot)
        changes.push_back ({ slot, std::nullopt });
    for (const auto& plugin : ChannelPresetFile::storedPlugins (preset, *shown))
        if (plugin.problem.isEmpty() && juce::isPositiveAndBelow (plugin.slot, RackChannel::numSlots))
            changes[(size_t) plugin.slot].incoming = plugin.description;

    // Any warning text means the chain's latency would change in Live Mode; the locked alert is
    // shown and the caller loads nothing.
    if (shown->getLiveChangeLatencyWarning (changes).isEmpty())
        return false;
    PerformanceMode::showLockedAlert (TRANS ("Loading a channel preset"));
    return true;
}

void RackChannelComponent::applyPreset (const juce::XmlElement& preset)
{
    auto* shown = getChannel();
    if (shown == nullptr)
        return;

    // Shared between this function and the per-slot callback, which may run after this function
    // returns.
    auto outcomes = std::make_shared<PresetLoadOutcomes>();
    RackChannel::SlotRestoreReport report;
    const bool applied = shown->restoreFromXml (preset, &report, [outcomes] (const RackChannel::SlotOutcome& outcome) {
        outcomes->finishOne (outcome);
    });
    // A refused restore marks nothing edited and leaves the label alone.
    if (! applied)
    {
        Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Could not load preset"),
                             TRANS ("The preset is incompatible with this channel (maybe mono vs stereo)."));
        return;
    }

    shown->engine->markSessionEdited();
    // Set here because the column's timer keeps only the buttons, meters and latency label in
    // step.
    nameLabel.setText (shown->getDisplayName(), juce::dontSendNotification);
    repaint();

    // Every load ends after restoreFromXml has returned.
    outcomes->failures = report.failures;
    // With no loads still running, no callback will ever reach zero, so the report is made here at
    // once.
    outcomes->pending = report.loadingSlots.size();
    if (outcomes->pending == 0)
        outcomes->reportFailures();
}
} // namespace zq
