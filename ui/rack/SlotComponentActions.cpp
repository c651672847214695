// What the user can do to one slot: load through the picker, open the
// editor, the context menu with the user default, remove, the sidechain
// source and the bypass. Every action ends in one call on the channel, the
// user-default store or the window list; the slot shows the outcome on its
// next refresh.

#include "ui/rack/SlotComponent.h"

#include "app/Alerts.h"
#include "app/LogText.h"
#include "app/PopupMenus.h"
#include "app/WindowOwnership.h"
#include "engine/PluginUserDefaults.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "scanning/PluginScanManager.h"
#include "ui/rack/PluginPickerDialog.h"
#include "ui/rack/PluginWindowList.h"

namespace zq
{
namespace
{
// Guards every slots[] access and every per-slot call on the channel: only 0 up to numSlots - 1
// pass, so -1 or numSlots is refused.
bool isSlotIndex (int index)
{
    return index >= 0 && index < RackChannel::numSlots;
}

// Null when the channel is gone, has no engine or the engine has no store, so callers need to test
// only one pointer. A null result also means the channel is not dereferenced after it.
PluginUserDefaults* userDefaultsOf (const RackChannel* channel)
{
    return channel != nullptr && channel->engine != nullptr ? channel->engine->userDefaults : nullptr;
}

// Users count slots from one: index 0 shows as "1", index 3 as "4".
juce::String slotNumber (int slotIndex)
{
    return juce::String (slotIndex + 1);
}
} // namespace

//==============================================================================
// Mouse

void SlotComponent::mouseDown (const juce::MouseEvent& event)
{
    // Every press starts from a clean gesture, so a drag or armed click left from an earlier press
    // cannot reach mouseUp.
    dragging = false;
    clickArmed = false;
    mouseDownPosition = event.getPosition();

    // On an empty slot, a right click only asks to remove when a missing plug-in's kept record is
    // there; any other press opens the picker. clickArmed stays false here, and mouseUp also tests
    // empty, so no editor opens.
    if (empty)
    {
        if (event.mods.isRightButtonDown() && missingOwner() != nullptr)
            confirmRemovePlugin();
        else
            openPluginPicker();
        return;
    }
    // The menu path returns before clickArmed is set, so the release of a right click never opens
    // the editor.
    if (event.mods.isRightButtonDown())
    {
        // Modal: this slot may be gone when it returns.
        showSlotMenu();
        return;
    }
    // The button row takes its own clicks; a press beside the buttons there
    // does not open the editor either.
    clickArmed = event.y < buttonRowTop;
}

void SlotComponent::mouseUp (const juce::MouseEvent& event)
{
    // Example: a triple click gives clicks == 3 and opens nothing; a double click opens the editor
    // once, on its second release, after the first release has already opened it.
    const int clicks = event.getNumberOfClicks();
    const bool opens = ! dragging && clickArmed && ! empty && ! event.mods.isRightButtonDown()
                       && (clicks == 1 || clicks == 2);
    // Both flags are cleared whatever happens, so the next press must arm a click again.
    dragging = false;
    clickArmed = false;
    if (opens)
        openEditor();
}

//==============================================================================
// Loading

juce::DialogWindow* SlotComponent::openPluginPicker()
{
    // Without its channel the picker has no title source and nowhere to load, so nothing opens.
    auto* owner = channel.get();
    if (owner == nullptr)
        return nullptr;

    // A missing scan manager is treated like an empty user list.
    const auto types = scanManager != nullptr ? scanManager->getUserListTypes() : juce::Array<juce::PluginDescription>();
    if (types.isEmpty())
    {
        // The notice tells apart a program that has scanned nothing from one whose scans found
        // plug-ins that are not on the user's list.
        const bool anyKnown = scanManager != nullptr && scanManager->getKnownPluginList().getNumTypes() > 0;
        Alerts::showMessage (juce::MessageBoxIconType::InfoIcon, TRANS ("Plugin Manager"),
                             anyKnown ? TRANS ("My list is empty - click Settings, open the Plugins page, select "
                                               "plugins under All plugins and click 'Add to My list >'.")
                                      : TRANS ("No plugins scanned yet - click Settings, open the Plugins page and "
                                               "click 'Scan now'."));
        return nullptr;
    }

    // The catalogue lives as long as the engine, which outlives every view.
    auto latency = [catalogue = scanManager] (const juce::PluginDescription& description) {
        return catalogue != nullptr ? catalogue->getLatencySamples (description) : -1;
    };
    // The picker is modal and may outlive this slot; through the SafePointer a choice made after
    // the slot was deleted is dropped.
    auto picked = [self = juce::Component::SafePointer<SlotComponent> (this)] (const juce::PluginDescription& d) {
        if (self != nullptr)
            self->onPluginPicked (d);
    };

    juce::DialogWindow::LaunchOptions options;
    // The input-based name: the user's channel name may repeat across channels.
    options.dialogTitle = TRANS ("Load into slot") + " " + slotNumber (slotIndex) + " - " + owner->getDefaultName();
    options.dialogBackgroundColour = juce::Colour (PluginPickerDialog::backgroundColour);
    // The dialog takes ownership of the picker content and deletes it with the window.
    options.content.setOwned (new PluginPickerDialog (types, std::move (picked), std::move (latency)));
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = true;
    options.useBottomRightCornerResizer = false;
    auto* dialog = options.create();
    WindowOwnership::tieTo (*dialog, this);
    // The last argument makes JUCE delete the window when it is dismissed, so the returned pointer
    // is only valid until then.
    dialog->enterModalState (true, nullptr, true);
    return dialog;
}

void SlotComponent::onPluginPicked (const juce::PluginDescription& description)
{
    // The Live Mode check comes first; it returns false by itself when the channel is gone, and
    // the next test then stops the load.
    if (isLoadBlockedInLiveMode (description))
        return;
    auto* owner = channel.get();
    if (owner == nullptr)
        return;

    // The completion callback holds only a weak engine reference and a copy of the name, never the
    // slot, so it may run after this component has been deleted.
    owner->loadPluginIntoSlot (
        slotIndex, description,
        [rack = juce::WeakReference<RackEngine> (owner->engine), name = description.name] (const juce::String& error) {
            onLoadFinished (rack.get(), name, error);
        },
        true);
}

void SlotComponent::onLoadFinished (RackEngine* rack, const juce::String& pluginName, const juce::String& error)
{
    // Only a successful load marks the session edited, and only while the engine still exists; a
    // failure leaves the session as it was.
    if (error.isEmpty())
    {
        if (rack != nullptr)
            rack->markSessionEdited();
        return;
    }
    // Both texts come from outside (a plug-in module, the loader): keep them
    // on the one line.
    juce::Logger::writeToLog ("ZQCorvane: failed to load '" + LogText::oneLine (pluginName)
                              + "': " + LogText::oneLine (error));
    // The user chose this plug-in and watches an empty slot: say why.
    Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Plugin not loaded"),
                         TRANS ("This plugin could not be loaded:") + " " + pluginName + "\n\n" + error);
}

bool SlotComponent::isLoadBlockedInLiveMode (const juce::PluginDescription& description)
{
    auto* owner = channel.get();
    if (owner == nullptr)
        return false;

    // An empty warning allows the load. The text "unknown" means the latency has not been measured
    // yet; any other text means the plug-in adds latency. Both block the load.
    const auto warning = owner->getLiveLoadLatencyWarning (slotIndex, description);
    if (warning.isEmpty())
        return false;

    Alerts::showMessage (
        juce::MessageBoxIconType::WarningIcon, TRANS ("Can't load in Live Mode"),
        warning == "unknown"
            ? TRANS ("This plugin's latency isn't known yet. Load it once in Config Mode first (that measures it), "
                     "then it can be loaded in Live.")
            : TRANS ("This plugin adds latency and can't be loaded in Live Mode (it would change the channel "
                     "latency and cut the audio). Switch to Config Mode to load it."));
    // True means the load is refused and the user has already been told.
    return true;
}

//==============================================================================
// Editor

void SlotComponent::openEditor()
{
    auto* owner = channel.get();
    // An empty slot has no node, so the next test returns silently as well.
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    const auto node = owner->getSlotNode (slotIndex);
    if (node == nullptr)
        return;

    // Plug-ins shipped with the program always get the generic editor.
    const bool forceGeneric = PluginScanManager::isInBuiltInFolder (owner->getSlotDescription (slotIndex));
    auto* processor = node->getProcessor();
    // Example: a processor named "Comp" in slot index 2 of a channel shown as "Vocals" gives "Comp
    // -  Vocals / Slot 3". A node without a processor is titled "Plugin". This title uses the
    // display name, not the input-based name.
    const auto title = (processor != nullptr ? processor->getName() : juce::String ("Plugin")) + "  -  "
                       + owner->getDisplayName() + " / Slot " + slotNumber (slotIndex);
    windowList.showWindowFor (node, forceGeneric, title);
}

//==============================================================================
// Context menu

bool SlotComponent::hasUserDefault() const
{
    // Defaults are looked up by the plug-in's description, not by slot, so one saved default
    // serves the plug-in in every slot and channel. Any missing link gives false.
    auto* owner = channel.get();
    auto* defaults = userDefaultsOf (owner);
    return defaults != nullptr && isSlotIndex (slotIndex) && defaults->hasDefault (owner->getSlotDescription (slotIndex));
}

juce::PopupMenu SlotComponent::buildSlotMenu (bool hasDefault) const
{
    // Without a default the reset and remove items are disabled and the save item reads as a first
    // save. The ids come from SlotMenuId.
    juce::PopupMenu menu;
    menu.addItem (openEditorItem, TRANS ("Open Editor"));
    menu.addSeparator();
    menu.addItem (saveDefaultItem, hasDefault ? TRANS ("Update my saved default for this plugin")
                                              : TRANS ("Save current settings as my default for this plugin"));
    menu.addItem (resetToDefaultItem, TRANS ("Reset to my saved default"), hasDefault);
    menu.addItem (resetToFactoryItem, TRANS ("Reset to factory default"));
    menu.addItem (removeDefaultItem, TRANS ("Remove my saved default"), hasDefault);
    menu.addSeparator();
    menu.addItem (removePluginItem, TRANS ("Remove plugin from this slot"));
    return menu;
}

void SlotComponent::showSlotMenu()
{
    const juce::Component::SafePointer<SlotComponent> self (this);
    // PopupMenus::show returns the chosen id synchronously; a dismissed menu gives 0.
    const int chosen = PopupMenus::show (buildSlotMenu (hasUserDefault()));

    // The menu ran a modal loop: a snapshot recalled by MIDI or an auto-save
    // may have rebuilt the columns and deleted this slot meanwhile.
    if (self == nullptr)
        return;
    handleSlotMenuResult (chosen);
}

void SlotComponent::handleSlotMenuResult (int itemId)
{
    // A dismissed menu (0) and any unknown id reach default and do nothing.
    switch (itemId)
    {
        case openEditorItem: openEditor(); break;
        case saveDefaultItem: saveUserDefault(); break;
        case resetToDefaultItem: askToReload (true); break;
        case resetToFactoryItem: askToReload (false); break;
        case removeDefaultItem: askToRemoveUserDefault(); break;
        case removePluginItem: confirmRemovePlugin(); break;
        default: break;
    }
}

// Each silent return below means there is nothing to save: no channel, an empty slot, no hosted
// instance or no user-default store.
void SlotComponent::saveUserDefault()
{
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    const auto description = owner->getSlotDescription (slotIndex);
    const auto node = owner->getSlotNode (slotIndex);
    // Only a hosted plug-in instance can hand over its state; any other processor gives null, and
    // nothing is saved.
    auto* instance = node != nullptr ? dynamic_cast<juce::AudioPluginInstance*> (node->getProcessor()) : nullptr;
    auto* defaults = userDefaultsOf (owner);
    if (description.name.isEmpty() || instance == nullptr || defaults == nullptr)
        return;
    // The state must hold the changes made while the slot was bypassed; a
    // plug-in that faults in the flush is off the slot now, and says so in
    // the log.
    if (! owner->flushSlotParameters (slotIndex))
        return;

    // The editor window's size goes with the state; a window closed by its
    // close button is only hidden and still knows its last size. Without one
    // the size stored before is kept.
    int width = 0, height = 0;
    // Found by node id, so a hidden window of the same node still counts.
    if (auto* window = windowList.findWindowFor (node->nodeID))
    {
        width = juce::jmax (0, window->getWidth());
        height = juce::jmax (0, window->getHeight());
    }

    // saveDefault reports a failed write as false, and the user sees the disk warning.
    if (defaults->saveDefault (description, *instance, width, height))
        Alerts::showMessage (juce::MessageBoxIconType::InfoIcon, TRANS ("Default saved"),
                             TRANS ("Saved as your default for") + " '" + description.name + "'.\n"
                                 + TRANS ("Next time you load this plugin (in any slot, any channel) it will open "
                                          "with these settings."));
    else
        Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Could not save default"),
                             TRANS ("Failed to write the default file to disk."));
}

void SlotComponent::askToReload (bool applyUserDefault)
{
    const auto title = applyUserDefault ? TRANS ("Reset to your saved default?") : TRANS ("Reset to factory default?");
    const auto message = applyUserDefault
                             ? TRANS ("This will reload the plugin and apply your saved default settings. Any changes "
                                      "you made since loading will be lost.")
                             : TRANS ("This will reload the plugin using the manufacturer's factory state, ignoring "
                                      "your saved default. Any changes since loading will be lost.");
    // The reply handler treats 1 as the first button ("Reset"); any other result, or a slot
    // deleted while the question was open, does nothing.
    Alerts::ask (juce::MessageBoxIconType::QuestionIcon, title, message, { TRANS ("Reset"), TRANS ("Cancel") },
                 [self = juce::Component::SafePointer<SlotComponent> (this), applyUserDefault] (int result) {
                     if (result != 1 || self == nullptr)
                         return;
                     // The channel and the plug-in name are read when the user answers, not when
                     // the question was asked.
                     if (auto* owner = self->channel.get())
                         owner->reloadSlot (self->slotIndex, applyUserDefault,
                                            [rack = juce::WeakReference<RackEngine> (owner->engine),
                                             name = owner->getSlotPluginName (self->slotIndex)] (const juce::String& error) {
                                                // A slot emptied meanwhile has nothing to reload: no news.
                                                if (error.isEmpty() || name.isNotEmpty())
                                                    onLoadFinished (rack.get(), name, error);
                                            });
                 });
}

void SlotComponent::askToRemoveUserDefault()
{
    auto* owner = channel.get();
    auto* defaults = userDefaultsOf (owner);
    // userDefaultsOf returns null for a null owner, so owner is non-null past this test.
    if (defaults == nullptr || ! isSlotIndex (slotIndex))
        return;
    const auto description = owner->getSlotDescription (slotIndex);
    // An empty description name means an empty slot: there is no plug-in whose default could be
    // removed.
    if (description.name.isEmpty())
        return;

    Alerts::ask (juce::MessageBoxIconType::WarningIcon, TRANS ("Remove my saved default?"),
                 TRANS ("Future loads of") + " '" + description.name + "' "
                     + TRANS ("will open with the manufacturer's factory settings. This does not change the current "
                              "slot."),
                 { TRANS ("Remove"), TRANS ("Cancel") },
                 [self = juce::Component::SafePointer<SlotComponent> (this), description, defaults] (int result) {
                     if (result == 1 && self != nullptr)
                         defaults->deleteDefault (description);
                 });
}

//==============================================================================
// Removing

void SlotComponent::confirmRemovePlugin()
{
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    auto name = owner->getSlotPluginName (slotIndex);
    // Falls back to the kept name of a missing plug-in, so a slot holding only its record can be
    // removed, as the right click on an empty slot allows.
    if (name.isEmpty())
        name = owner->slots[(size_t) slotIndex].missingName;
    // A slot with neither a loaded nor a missing plug-in asks nothing.
    if (name.isEmpty())
        return;

    // Uses the input-based channel name, like the picker's title.
    const auto message = TRANS ("Remove") + " \"" + name + "\" " + TRANS ("from slot") + " " + slotNumber (slotIndex)
                         + " " + TRANS ("of channel") + " " + owner->getDefaultName() + "?\n\n"
                         + TRANS ("Audio passing through this slot will be unaffected, but the plugin's settings "
                                  "will be lost.");
    Alerts::ask (juce::MessageBoxIconType::WarningIcon, TRANS ("Remove plugin?"), message,
                 { TRANS ("Remove"), TRANS ("Cancel") },
                 [self = juce::Component::SafePointer<SlotComponent> (this)] (int result) {
                     // Result 1 is the "Remove" button; the slot must still exist for the removal
                     // to run.
                     if (result == 1 && self != nullptr)
                         self->onRemovePluginConfirmed();
                 });
}

void SlotComponent::onRemovePluginConfirmed()
{
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    // The editor windows are closed first, while getSlotNode still yields the node and its id.
    if (const auto node = owner->getSlotNode (slotIndex))
        windowList.closeWindowsForNode (node->nodeID);
    // After the unload the session is marked edited so the change counts as unsaved.
    owner->unloadSlot (slotIndex);
    owner->engine->markSessionEdited();
}

//==============================================================================
// Sidechain and bypass

void SlotComponent::onSidechainClicked()
{
    auto* owner = channel.get();
    // The engine is needed for its channel list and to mark the session edited.
    if (owner == nullptr || owner->engine == nullptr)
        return;

    const auto& channels = owner->engine->channels;
    const int ownPosition = owner->getChannelIndex();
    RackChannel::SidechainRoute current;
    // With an out-of-range index, current keeps SidechainRoute's default, and the ticks follow
    // from that.
    if (isSlotIndex (slotIndex))
        current = { owner->slots[(size_t) slotIndex].scSource, owner->slots[(size_t) slotIndex].scTap };

    juce::PopupMenu menu;
    menu.addSectionHeader (TRANS ("Sidechain source"));
    // "(none)" is ticked when the slot has no source channel (a negative index).
    menu.addItem (sidechainNoneItem, TRANS ("(none)"), true, current.sourceChannel < 0);
    menu.addSeparator();
    // The channel's own position is skipped: it cannot key itself. Item ids carry the source
    // index: channel index 2 gives 1002 for its input tap and 2002 for its output tap, listed as
    // "Channel 3".
    for (int i = 0; i < (int) channels.size(); ++i)
    {
        if (i == ownPosition)
            continue;
        juce::PopupMenu taps;
        taps.addItem (sidechainInputItemBase + i, TRANS ("Input (pre-plugins)"), true,
                      current.sourceChannel == i && current.tap == RackChannel::tapInput);
        taps.addItem (sidechainOutputItemBase + i, TRANS ("Output (post-plugins)"), true,
                      current.sourceChannel == i && current.tap == RackChannel::tapOutput);
        menu.addSubMenu (TRANS ("Channel") + " " + juce::String (i + 1) + " (" + channels[(size_t) i]->getDisplayName()
                             + ")",
                         taps);
    }

    // Asynchronous: the result comes later, and the SafePointer drops it if the slot has been
    // deleted.
    PopupMenus::showAsync (menu, juce::PopupMenu::Options().withTargetComponent (&sidechainButton),
                           [self = juce::Component::SafePointer<SlotComponent> (this)] (int result) {
                               if (self != nullptr)
                                   self->onSidechainMenuResult (result);
                           });
}

void SlotComponent::onSidechainMenuResult (int result)
{
    RackChannel::SidechainRoute route;
    // Decodes the ids built in onSidechainClicked: 1002 becomes channel 2's input tap, 2002 its
    // output tap. "(none)" becomes source -1 with the output tap. A dismissed menu (0) changes
    // nothing.
    if (result == sidechainNoneItem)
        route = { -1, RackChannel::tapOutput };
    else if (result >= sidechainInputItemBase && result < sidechainInputItemBase + 1000)
        route = { result - sidechainInputItemBase, RackChannel::tapInput };
    else if (result >= sidechainOutputItemBase && result < sidechainOutputItemBase + 1000)
        route = { result - sidechainOutputItemBase, RackChannel::tapOutput };
    else
        return;

    auto* owner = channel.get();
    if (owner == nullptr)
        return;
    // setSidechainSource returns error text when it refuses the route; empty text means applied,
    // and only then is the session marked edited.
    const auto error = owner->setSidechainSource (slotIndex, route);
    if (error.isNotEmpty())
        Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Sidechain not applied"), error);
    else
        owner->engine->markSessionEdited();
}

void SlotComponent::onBypassToggled (bool bypassed)
{
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    // applySlotBypass is given only the index, so the new state goes into the slot record first.
    owner->slots[(size_t) slotIndex].bypassed = bypassed;
    owner->applySlotBypass (slotIndex);
    owner->engine->markSessionEdited();
}
} // namespace zq
