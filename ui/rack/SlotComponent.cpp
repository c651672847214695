/*
 * Shows one plug-in slot of a channel and turns the user's clicks, menus, dialogs and drags into
 * calls on that channel. A timer calls refresh, which reads the slot's node, its record and the
 * graph's load figures, compares them with cached values, and re-lays out the slot only when
 * something shown has changed. The channel pointer can turn null at any time, so every method
 * fetches it again and stops when it is gone. Work that waits on a dialog, menu or load holds only
 * a SafePointer to the slot and an AskedPlugin snapshot; stillHolds checks that snapshot against
 * the slot before anything is changed.
 */
#include "ui/rack/SlotComponent.h"

#include "engine/ChannelGraph.h"
#include "engine/PluginUserDefaults.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "scanning/PluginScanManager.h"
#include "services/Alerts.h"
#include "services/Clock.h"
#include "services/KeyModifiers.h"
#include "services/LogText.h"
#include "services/PopupMenus.h"
#include "services/UiLanguage.h"
#include "services/WindowActivity.h"
#include "services/WindowOwnership.h"
#include "ui/rack/PluginPickerDialog.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/widgets/FittedText.h"

#include <cmath>

namespace zq
{
namespace
{
// Guards every index into the slot arrays: an index outside 0 to numSlots - 1 reads as an empty,
// unbypassed slot rather than reading past the array.
bool isSlotIndex (int index)
{
    return index >= 0 && index < RackChannel::numSlots;
}

// A figure taken to the nearest whole number, halves away from zero. Kept
// within a range that any int holds; a non-finite figure reads as 0.
int wholeNumber (double value)
{
    // NaN and the infinities are turned away first, because lround has no defined result for them.
    if (! std::isfinite (value))
        return 0;
    // The value is clamped before rounding so that the long result fits an int. For example, 3.5e9
    // becomes 1000000000, 2.5 becomes 3 and -2.5 becomes -3.
    return (int) std::lround (juce::jlimit (-1.0e9, 1.0e9, value));
}
} // namespace

// All four children are added hidden except the name label, and refresh decides which ones show.
// The channel is taken by address and can later read as null.
SlotComponent::SlotComponent (int index, RackChannel& owner, PluginScanManager* catalogue, PluginWindowList& list)
    : slotIndex (index), channel (&owner), scanManager (catalogue), windowList (list)
{
    nameLabel.setJustificationType (juce::Justification::centred);
    nameLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    // showMissingName divides the label's inner width by this 0.55, so changing it changes how
    // much of a missing name fits.
    nameLabel.setMinimumHorizontalScale (0.55f);
    // The label passes its clicks through, so a click on the name reaches this slot's own
    // mouseDown and mouseUp.
    nameLabel.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (nameLabel);

    statisticsLabel.setJustificationType (juce::Justification::centred);
    statisticsLabel.setFont (juce::Font (13.0f, juce::Font::bold));
    statisticsLabel.setColour (juce::Label::textColourId, juce::Colour (statisticsColour));
    statisticsLabel.setInterceptsMouseClicks (false, false);
    addChildComponent (statisticsLabel);

    cpuBar.setTooltip (TRANS ("CPU usage of this plugin.\nBar = average, vertical tick = recent peak."));
    cpuBar.setInterceptsMouseClicks (false, false);
    addChildComponent (cpuBar);

    bypassButton.setColour (juce::TextButton::buttonOnColourId, juce::Colours::orange.darker (0.4f));
    bypassButton.setTooltip (TRANS ("Bypass this slot.\nTap once to arm (yellow border), tap again to confirm."));
    // The button reports only a confirmed second tap. The model is written here, and refresh later
    // feeds the model's state back to the button.
    bypassButton.onToggle = [this] (bool bypassed) { onBypassToggled (bypassed); };
    addChildComponent (bypassButton);

    // A click must not light the button. Its toggle state shows only the channel's route, and
    // refresh sets it on each tick.
    sidechainButton.setClickingTogglesState (false);
    sidechainButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (sidechainOnColour));
    sidechainButton.setTooltip (TRANS ("Sidechain source.\nPick which channel feeds this plugin's key input."));
    sidechainButton.onClick = [this] { onSidechainClicked(); };
    addChildComponent (sidechainButton);

    setMouseCursor (juce::MouseCursor::PointingHandCursor);

    // Runs before setSize so that empty, the name and the button visibility are known when setSize
    // triggers the first layout.
    refresh();
    setSize (150, 80);
    startTimer (timerIntervalMs);
}

SlotComponent::~SlotComponent()
{
    stopTimer();
}

RackChannel* SlotComponent::getChannel() const
{
    // Null once the channel is gone, so callers must check the result.
    return channel.get();
}

juce::String SlotComponent::statisticsText (int latencySamples, double sampleRate, float averagePercent,
                                            float peakPercent)
{
    // For example, 256 samples at 48000 Hz give 5.333 ms, shown to two decimals. With an average
    // of 12.6 and a peak of 40.2 the text reads "5.33 ms   13 %   pk 40 %".
    const auto milliseconds = latencySamples * 1000.0 / sampleRate;
    return juce::String (milliseconds, 2) + " ms   " + juce::String (wholeNumber (averagePercent)) + " %   pk "
           + juce::String (wholeNumber (peakPercent)) + " %";
}

void SlotComponent::timerCallback()
{
    auto* owner = channel.get();
    // Checked before anything else, so a slot whose channel has vanished stops its timer even
    // while it is hidden or the quiet check holds.
    if (owner == nullptr)
    {
        // The channel is gone for good: show an empty slot and stop asking.
        stopTimer();
        // With no channel, readIsEmpty returns true, so this last refresh clears the name, the
        // figures and the buttons.
        refresh();
        return;
    }

    const auto now = Clock::milliseconds();
    // While this check holds for the current time, the tick does nothing: it neither stamps the
    // engine nor refreshes.
    if (isWindowActivityQuiet (now))
        return;
    // Hidden slots skip the stamp as well, so the engine's stamp only moves while some slot is
    // actually on screen.
    if (! isVisible() || ! isShowing())
        return;

    if (owner->engine != nullptr)
        owner->engine->slotTimingRequestMs.store (now, std::memory_order_relaxed);
    refresh();
}

void SlotComponent::refresh()
{
    // Every value is read up front and compared with the cached state before anything is updated.
    const bool emptyNow = readIsEmpty();
    auto* owner = channel.get();
    // The missing record is consulted only for an empty slot, so a slot with a live node always
    // shows that node's name.
    const auto* missing = emptyNow ? missingOwner() : nullptr;
    const auto name = missing != nullptr ? missing->slots[(size_t) slotIndex].missingName
                      : owner != nullptr && isSlotIndex (slotIndex) ? owner->getSlotPluginName (slotIndex)
                                                                    : juce::String();
    const bool bypassed = readSlotBypassed();
    // An empty slot skips reading the figures and uses default Figures, whose latency also resets
    // lastLatency.
    const auto figures = emptyNow ? Figures {} : readFigures();

    // CPU figures alone never count as a change: showStatistics updates the label and the bar
    // directly without a new layout. Name, emptiness, bypass or latency changes do trigger one.
    const bool changed = emptyNow != empty || name != lastName || bypassed != bypassButton.getState()
                         || figures.latencySamples != lastLatency;
    empty = emptyNow;
    lastName = name;
    lastLatency = figures.latencySamples;

    if (missing != nullptr)
    {
        // Not an empty slot: its plug-in and settings are kept for when the
        // file is back.
        const auto& record = missing->slots[(size_t) slotIndex];
        // Uses the label's current bounds. resized fits the name again whenever those bounds
        // change.
        showMissingName (record.missingName);
        nameLabel.setColour (juce::Label::textColourId, juce::Colour (missingNameColour));
        // A plug-in held after a fault gets a retry hint in its tooltip. Any other missing plug-in
        // is told apart by whether it waits for Config Mode.
        if (record.heldAfterFault)
            setTooltip (translateLines (record.missingReason) + "\n"
                        + TRANS ("Right-click to try it again with its settings, or to remove it."));
        else
            setTooltip (TRANS ("This plugin could not be loaded:") + "\n" + translateLines (record.missingReason) + "\n"
                        + (record.heldForConfigMode
                               ? TRANS ("Its settings are kept: it loads by itself when you switch to Config Mode; "
                                        "right-click to remove it.")
                               : TRANS ("Its settings stay in the session. Rescan (Plugin Manager) or reopen the "
                                        "session once its file is back; right-click to remove it.")));
    }
    else
    {
        nameLabel.setText (empty ? TRANS ("[empty slot]") : name, juce::dontSendNotification);
        nameLabel.setColour (juce::Label::textColourId, juce::Colour (empty ? emptyNameColour : loadedNameColour));
        setTooltip ({});
    }

    if (empty)
        showEmptyStatistics();
    else
        showStatistics (figures);

    bypassButton.setVisible (! empty);
    // Only a real change in the model reaches the button. Because setStateSilently cancels an arm
    // only on a change, an armed bypass survives ticks that bring no change.
    if (bypassed != bypassButton.getState())
        bypassButton.setStateSilently (bypassed);

    // A sidechain button that appears or disappears changes the row layout, so its previous
    // visibility is kept for the change test below.
    const bool capable = isSidechainCapable();
    const bool wasShown = sidechainShown;
    sidechainShown = capable;
    sidechainButton.setVisible (capable);
    // Runs before the toggle line below, so isEnabled there already reflects this tick. A slot
    // that cannot take a sidechain passes false here.
    showKeyHeard (capable && isSidechainHeard());
    // A disabled button, one whose plug-in refused the key, never lights, even when a route is
    // stored.
    sidechainButton.setToggleState (sidechainButton.isEnabled() && isSidechainSourceSet(), juce::dontSendNotification);

    if (changed || capable != wasShown)
    {
        // resized rebuilds the button row and fits a missing name again before the repaint.
        resized();
        repaint();
    }
}

void SlotComponent::showEmptyStatistics()
{
    // Idempotent: after the first call on an empty slot, further ticks return at once.
    if (statisticsHidden)
        return;
    statisticsLabel.setVisible (false);
    cpuBar.setVisible (false);
    statisticsHidden = true;
    // The keys are reset to a value that no real figure packs to, so the next loaded slot writes
    // its text even if its figures match the last ones shown.
    lastMillisecondsKey = INT_MIN;
    lastStatisticsKey = INT_MIN;
}

void SlotComponent::showStatistics (const Figures& figures)
{
    const auto milliseconds = figures.latencySamples * 1000.0 / figures.sampleRate;
    // The text is keyed on hundredths of a millisecond: 5.333 ms becomes 533, so only a change
    // that shows in the two decimals rewrites the label.
    const int millisecondsKey = wholeNumber (milliseconds * 100.0);
    const int wholeAverage = wholeNumber (figures.averagePercent);
    const int wholePeak = wholeNumber (figures.peakPercent);
    // The colour follows the exact peak: 100.4 % shows as 100 but is over.
    const bool over = figures.peakPercent > 100.0f;
    // Packs three values into one key: bit 20 is the overload flag, bits 10 to 19 hold the whole
    // peak, and bits 0 to 9 hold the whole average. For example, average 13 and peak 40 without
    // overload give 40 << 10 | 13 = 40973.
    const int statisticsKey = (over ? 1 << 20 : 0) | ((wholePeak & 1023) << 10) | (wholeAverage & 1023);

    // The label is rewritten only when it was hidden or when either key moved, so most ticks skip
    // setText.
    if (statisticsHidden || millisecondsKey != lastMillisecondsKey || statisticsKey != lastStatisticsKey)
    {
        statisticsLabel.setText (statisticsText (figures.latencySamples, figures.sampleRate, figures.averagePercent,
                                                 figures.peakPercent),
                                 juce::dontSendNotification);
        statisticsLabel.setColour (juce::Label::textColourId, juce::Colour (over ? overloadColour : statisticsColour));
        statisticsLabel.setVisible (true);
        lastMillisecondsKey = millisecondsKey;
        lastStatisticsKey = statisticsKey;
        statisticsHidden = false;
    }

    // The bar is updated on every tick with the exact values, because it shows more than the
    // rounded text does.
    cpuBar.setValues (figures.averagePercent, figures.peakPercent);
    cpuBar.setVisible (true);
}

const RackChannel* SlotComponent::missingOwner() const
{
    const auto* owner = channel.get();
    // Returns the channel only when this slot's record marks its plug-in as missing, and null
    // otherwise.
    if (owner == nullptr || ! isSlotIndex (slotIndex) || ! owner->slots[(size_t) slotIndex].isMissing())
        return nullptr;
    return owner;
}

bool SlotComponent::readIsEmpty() const
{
    auto* owner = channel.get();
    // No channel, a bad index or no graph all read as empty. Otherwise a node uid of 0 means no
    // plug-in node sits in the slot.
    if (owner == nullptr || ! isSlotIndex (slotIndex) || owner->graph == nullptr)
        return true;
    return owner->graph->slotNodeIds[(size_t) slotIndex].uid == 0;
}

SlotComponent::Figures SlotComponent::readFigures() const
{
    Figures figures;
    auto* owner = channel.get();
    // Returns default Figures when there is no channel, node or processor, so refresh shows zero
    // figures rather than failing.
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return figures;

    const auto node = owner->getSlotNode (slotIndex);
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    if (processor == nullptr)
        return figures;

    // A negative latency reported by a plug-in is shown as 0.
    figures.latencySamples = juce::jmax (0, processor->getLatencySamples());
    // A non-positive rate from the processor is ignored, and the Figures default stays for the
    // milliseconds division.
    if (processor->getSampleRate() > 0.0)
        figures.sampleRate = processor->getSampleRate();
    if (owner->graph != nullptr)
    {
        // Written by the audio threads; a stale value shows for one tick.
        figures.averagePercent = owner->graph->slotLoadPercent[slotIndex].load (std::memory_order_relaxed);
        figures.peakPercent = owner->graph->slotPeakLoadPercent[slotIndex].load (std::memory_order_relaxed);
    }
    return figures;
}

bool SlotComponent::readSlotBypassed() const
{
    auto* owner = channel.get();
    return owner != nullptr && isSlotIndex (slotIndex) && owner->slots[(size_t) slotIndex].bypassed;
}

bool SlotComponent::isSidechainCapable() const
{
    // Reads the cached empty flag, so it gives a correct answer only after refresh has stored the
    // current emptiness.
    if (empty)
        return false;
    const auto node = channel != nullptr ? channel->getSlotNode (slotIndex) : nullptr;
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    // Whether the processor takes a sidechain input at all; isSidechainHeard below asks whether it
    // can actually hear one.
    return processor != nullptr && ChannelGraph::takesSidechainInput (*processor);
}

bool SlotComponent::isSidechainHeard() const
{
    const auto node = channel != nullptr ? channel->getSlotNode (slotIndex) : nullptr;
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    return processor != nullptr && ChannelGraph::hearsSidechainInput (*processor);
}

// A plug-in that refused every layout with its key on cannot hear a route:
// its button is greyed and says why, and never shows a route as set.
void SlotComponent::showKeyHeard (bool heard)
{
    // Returns early when nothing changed, so the tooltip is not reset on every tick.
    if (sidechainButton.isEnabled() == heard)
        return;
    sidechainButton.setEnabled (heard);
    sidechainButton.setTooltip (heard ? TRANS ("Sidechain source.\nPick which channel feeds this plugin's key input.")
                                      : TRANS (keyRefusedTooltip));
}

bool SlotComponent::isSidechainSourceSet() const
{
    auto* owner = channel.get();
    // A source index of 0 or more means a route is set; onSidechainMenuResult stores -1 for none.
    return owner != nullptr && isSlotIndex (slotIndex) && owner->slots[(size_t) slotIndex].scSource >= 0;
}

void SlotComponent::paint (juce::Graphics& g)
{
    // A bypassed slot fills like any loaded one: bypass shows on its button.
    g.fillAll (juce::Colour (empty ? emptyFillColour : loadedFillColour));
    g.setColour (juce::Colour (outlineColour));
    g.drawRect (getLocalBounds(), 1);

    // The drop ring is drawn 2 px inside the outline while another slot's drag hovers here.
    if (dragHover)
    {
        g.setColour (juce::Colour (dropHoverColour));
        g.drawRoundedRectangle (getLocalBounds().reduced (2).toFloat(), 4.0f, 3.5f);
    }
}

// One line, as a loaded plug-in's name: the name gives way before the
// marker does, so a long name still says it is missing. The label may
// squeeze its text, as it does a loaded name, before the name is cut.
void SlotComponent::showMissingName (const juce::String& name)
{
    // The room for the text is the label's inner width divided by its minimum scale, since the
    // label may squeeze text to 0.55 of its width. For example, 140 px inside gives about 254.5,
    // and after the floor and the minus one, 253 px of unsqueezed text.
    const float room = (float) nameLabel.getBorderSize().subtractedFrom (nameLabel.getLocalBounds()).getWidth()
                       / nameLabel.getMinimumHorizontalScale();
    nameLabel.setText (FittedText::nameBetween (nameLabel.getFont(), std::floor (room) - 1.0f, {}, name,
                                                " " + TRANS ("(missing)")),
                       juce::dontSendNotification);
}

// With the default 150 x 80 size, the area is 146 x 76 from y = 2. The name takes 2 to 26, the
// figures 28 to 44, the bar 46 to 52, and the button row starts at 54 and ends at 78.
void SlotComponent::resized()
{
    auto area = getLocalBounds().reduced (2);
    nameLabel.setBounds (area.removeFromTop (24));
    // Fitted again here because the text that fits depends on the width the label was just given.
    if (const auto* missing = empty ? missingOwner() : nullptr)
        showMissingName (missing->slots[(size_t) slotIndex].missingName);
    area.removeFromTop (2);
    statisticsLabel.setBounds (area.removeFromTop (16));
    area.removeFromTop (2);
    cpuBar.setBounds (area.removeFromTop (6));
    area.removeFromTop (2);

    // Stored even for an empty slot. mouseDown compares a press against it to keep clicks in the
    // button row from opening the editor.
    buttonRowTop = area.getY();
    if (empty)
        return;

    auto row = area.removeFromTop (24);
    if (sidechainShown)
    {
        // With a 146 px row, the sidechain button gets (146 - 2) / 2 = 72 px, there is a 2 px gap,
        // and bypass takes the remaining 72. Without sidechain, bypass takes the whole row.
        sidechainButton.setBounds (row.removeFromLeft ((row.getWidth() - 2) / 2));
        row.removeFromLeft (2);
    }
    bypassButton.setBounds (row);
}
//==============================================================================
// What the user can do to one slot: load through the picker, open the
// editor, the context menu with the user default, remove, the sidechain
// source and the bypass. Every action ends in one call on the channel, the
// user-default store or the window list; the slot shows the outcome on its
// next refresh.

namespace
{
PluginUserDefaults* userDefaultsOf (const RackChannel* channel)
{
    // Null when there is no channel or no engine; each caller checks the result before use.
    return channel != nullptr && channel->engine != nullptr ? channel->engine->userDefaults : nullptr;
}

juce::String slotNumber (int slotIndex)
{
    // Slots are numbered from 1 in every text the user sees.
    return juce::String (slotIndex + 1);
}
} // namespace

//==============================================================================
// Mouse

void SlotComponent::mouseDown (const juce::MouseEvent& event)
{
    // Both flags are cleared on each press, so a drag or armed click from an earlier gesture never
    // carries over.
    dragging = false;
    clickArmed = false;
    mouseDownPosition = event.getPosition();

    if (empty)
    {
        // Only a missing plug-in has a right-click action on an empty slot. Any other press on an
        // empty slot, including a left click on a missing one, opens the picker.
        if (event.mods.isRightButtonDown() && missingOwner() != nullptr)
        {
            // A plug-in held after a fault may be retried; any other missing plug-in can only be
            // removed.
            if (missingOwner()->slots[(size_t) slotIndex].heldAfterFault)
                askToRetryOrRemoveHeld();
            else
                confirmRemovePlugin();
        }
        else
            openPluginPicker();
        return;
    }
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
    // Only a single or double click opens the editor. A press that turned into a drag, started in
    // the button row, or used the right button does not.
    const int clicks = event.getNumberOfClicks();
    const bool opens = ! dragging && clickArmed && ! empty && ! event.mods.isRightButtonDown()
                       && (clicks == 1 || clicks == 2);
    dragging = false;
    clickArmed = false;
    if (opens)
        openEditor();
}

//==============================================================================
// Loading

juce::DialogWindow* SlotComponent::openPluginPicker()
{
    // Returns the open dialog, or null when nothing was opened because there is no channel or the
    // user's list is empty.
    auto* owner = channel.get();
    if (owner == nullptr)
        return nullptr;

    const auto types = scanManager != nullptr ? scanManager->getUserListTypes() : juce::Array<juce::PluginDescription>();
    if (types.isEmpty())
    {
        // The notice tells apart a list that is simply empty from a catalogue with no scanned
        // plug-ins at all.
        const bool anyKnown = scanManager != nullptr && scanManager->getKnownPluginList().getNumTypes() > 0;
        Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Plugin Manager"),
                            anyKnown ? TRANS ("My list is empty - click Settings, open the Plugins page, select "
                                              "plugins under All plugins and click 'Add to My list >'.")
                                     : TRANS ("No plugins scanned yet - click Settings, open the Plugins page and "
                                              "click 'Scan now'."));
        return nullptr;
    }

    // The catalogue lives as long as the engine, which outlives every view.
    auto latency = [catalogue = scanManager] (const juce::PluginDescription& description) {
        // -1 stands for an unknown latency when there is no catalogue.
        return catalogue != nullptr ? catalogue->getLatencySamples (description) : -1;
    };
    // A pick made after this slot was deleted is dropped.
    auto picked = [self = juce::Component::SafePointer<SlotComponent> (this)] (const juce::PluginDescription& d) {
        if (self != nullptr)
            self->onPluginPicked (d);
    };

    juce::DialogWindow::LaunchOptions options;
    // The input-based name: the user's channel name may repeat across channels.
    options.dialogTitle = TRANS ("Load into slot") + " " + slotNumber (slotIndex) + " - " + owner->getDefaultName();
    options.dialogBackgroundColour = juce::Colour (PluginPickerDialog::backgroundColour);
    // The dialog owns the picker content and deletes it with itself.
    options.content.setOwned (new PluginPickerDialog (types, std::move (picked), std::move (latency)));
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = true;
    options.useBottomRightCornerResizer = false;
    auto* dialog = options.create();
    WindowOwnership::tieTo (*dialog, this);
    // The last argument makes the dialog delete itself when it is dismissed, so the returned
    // pointer is only good while the dialog is open.
    dialog->enterModalState (true, nullptr, true);
    return dialog;
}

void SlotComponent::onPluginPicked (const juce::PluginDescription& description)
{
    auto* owner = channel.get();
    if (owner == nullptr)
        return;

    // The completion captures only the plug-in's name, not this slot, so it can run after the slot
    // is gone.
    owner->loadPluginIntoSlot (
        slotIndex, description, [name = description.name] (const juce::String& error) { onLoadFinished (name, error); },
        true);
}

void SlotComponent::onLoadFinished (const juce::String& pluginName, const juce::String& error)
{
    // An empty error means the load succeeded, and nothing is logged or shown.
    if (error.isEmpty())
        return;
    // Both texts come from outside (a plug-in module, the loader): keep them
    // on the one line.
    juce::Logger::writeToLog ("ZQCorvane: failed to load '" + LogText::oneLine (pluginName)
                              + "': " + LogText::oneLine (error));
    // A Live Mode refusal is logged like any other failure but gets its own titled notice.
    if (RackChannel::isLiveModeRefusal (error))
    {
        explainLiveModeRefusal (error);
        return;
    }
    // The user chose this plug-in and watches an empty slot: say why. The
    // load ends some time after the click, maybe in the middle of the show,
    // so it is said in a notice that blocks nothing.
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Plugin not loaded"),
                         TRANS ("This plugin could not be loaded:") + " " + pluginName + "\n\n" + translateLines (error));
}

void SlotComponent::explainLiveModeRefusal (const juce::String& refusal)
{
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Can't load in Live Mode"),
                         translateLines (refusal));
}

//==============================================================================
// Editor

void SlotComponent::openEditor()
{
    auto* owner = channel.get();
    // Does nothing for a slot without a live node, including a slot whose plug-in is missing.
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    const auto node = owner->getSlotNode (slotIndex);
    if (node == nullptr)
        return;

    // Plug-ins shipped with the program always get the generic editor.
    const bool forceGeneric = PluginScanManager::isInBuiltInFolder (owner->getSlotDescription (slotIndex));
    // The title is built from the channel's display name and the slot number.
    windowList.showWindowFor (node, forceGeneric, editorTitle (*owner, *node));
}

void SlotComponent::refreshEditorTitle()
{
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    // Only renames a window that is already open; it never opens one.
    if (const auto node = owner->getSlotNode (slotIndex))
        if (auto* window = windowList.findWindowFor (node->nodeID))
            window->setName (editorTitle (*owner, *node));
}

juce::String SlotComponent::editorTitle (const RackChannel& owner, const juce::AudioProcessorGraph::Node& node) const
{
    auto* processor = node.getProcessor();
    // For example, processor "Reverb" in slot 1 of channel "Vox" gives "Reverb  -  Vox / Slot 1".
    // A node without a processor shows "Plugin".
    return (processor != nullptr ? processor->getName() : juce::String ("Plugin")) + "  -  " + owner.getDisplayName()
           + " / Slot " + slotNumber (slotIndex);
}

//==============================================================================
// Context menu

bool SlotComponent::hasUserDefault() const
{
    auto* owner = channel.get();
    auto* defaults = userDefaultsOf (owner);
    // Keyed on the slot's plug-in description; false when there is no channel, no engine or no
    // defaults store.
    return defaults != nullptr && isSlotIndex (slotIndex) && defaults->hasDefault (owner->getSlotDescription (slotIndex));
}

juce::PopupMenu SlotComponent::buildSlotMenu (bool hasDefault) const
{
    juce::PopupMenu menu;
    menu.addItem (openEditorItem, TRANS ("Open Editor"));
    menu.addSeparator();
    // The save item's wording depends on whether a default already exists, and the reset and
    // remove items are greyed out without one.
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
    // PopupMenus::show returns only after the menu has closed.
    const int chosen = PopupMenus::show (buildSlotMenu (hasUserDefault()));

    // The menu ran a modal loop: a snapshot recalled by MIDI or an auto-save
    // may have rebuilt the columns and deleted this slot meanwhile.
    if (self == nullptr)
        return;
    handleSlotMenuResult (chosen);
}

void SlotComponent::handleSlotMenuResult (int itemId)
{
    // A dismissed menu returns 0 and falls through to default without doing anything.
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

void SlotComponent::saveUserDefault()
{
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    const auto description = owner->getSlotDescription (slotIndex);
    const auto node = owner->getSlotNode (slotIndex);
    auto* instance = node != nullptr ? dynamic_cast<juce::AudioPluginInstance*> (node->getProcessor()) : nullptr;
    auto* defaults = userDefaultsOf (owner);
    // An empty description name means no plug-in is in the slot. The instance needs a node, so
    // node is non-null past this check.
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
    if (auto* window = windowList.findWindowFor (node->nodeID))
    {
        width = juce::jmax (0, window->getWidth());
        height = juce::jmax (0, window->getHeight());
    }

    // A width and height of 0 reach saveDefault when no editor window exists.
    if (defaults->saveDefault (description, *instance, width, height))
        Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Default saved"),
                            TRANS ("Saved as your default for") + " '" + description.name + "'.\n"
                                + TRANS ("Next time you load this plugin (in any slot, any channel) it will open "
                                         "with these settings."));
    else
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Could not save default"),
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
    // Taken before the question is asked, so the answer applies only to the plug-in the user saw
    // then.
    const auto asked = askedPlugin();
    Alerts::askBeforeLoss (juce::MessageBoxIconType::QuestionIcon, title, message, { TRANS ("Reset"), TRANS ("Cancel") },
                           [self = juce::Component::SafePointer<SlotComponent> (this), asked, applyUserDefault] (int result) {
                               // Result 1 is the first button, "Reset"; Cancel or closing the box
                               // does nothing.
                               if (result == 1 && self != nullptr)
                                   self->onReloadConfirmed (asked, applyUserDefault);
                           });
}

void SlotComponent::onReloadConfirmed (const AskedPlugin& asked, bool applyUserDefault)
{
    // A slot emptied while its menu was open has nothing to reset.
    auto* owner = channel.get();
    // A node of 0 means the snapshot held no live plug-in, for example an empty or missing slot,
    // so there is nothing to reload.
    if (owner == nullptr || asked.node == 0)
        return;
    if (! stillHolds (asked))
    {
        explainSlotChanged (TRANS ("Plugin not reset"), asked, TRANS ("Nothing was reset."));
        return;
    }

    // The slot may change again before the fresh instance is ready: the
    // channel then leaves it as it is.
    owner->reloadSlot (slotIndex, applyUserDefault,
                       [asked] (const juce::String& error) {
                           // The channel reports a slot that changed during the reload with this
                           // value. Any other error, or an empty one on success, goes to
                           // onLoadFinished.
                           if (error == RackChannel::reloadTargetGone)
                               explainSlotChanged (TRANS ("Plugin not reset"), asked, TRANS ("Nothing was reset."));
                           else
                               onLoadFinished (asked.name, error);
                       });
}

SlotComponent::AskedPlugin SlotComponent::askedPlugin() const
{
    // For a live plug-in the snapshot holds the node uid; for a missing one it holds the record's
    // element. When neither applies it keeps only the slot and channel name, with an empty plug-in
    // name.
    AskedPlugin asked;
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return asked;
    const auto& record = owner->slots[(size_t) slotIndex];
    asked.slot = slotIndex;
    asked.channelName = owner->getDefaultName();
    if (const auto node = owner->getSlotNode (slotIndex))
    {
        asked.node = node->nodeID.uid;
        asked.name = owner->getSlotPluginName (slotIndex);
    }
    else if (record.isMissing())
    {
        asked.missing = record.missingElement;
        asked.name = record.missingName;
    }
    return asked;
}

// A node id is never given out twice within a channel's graph, and a missing
// plug-in's record is replaced, never changed: either tells one plug-in from
// any that came into the slot later.
bool SlotComponent::stillHolds (const AskedPlugin& asked) const
{
    // Compared against a fresh snapshot. For example, node 17 asked and node 17 now gives true,
    // while a reload that gave the slot a new id gives false. A snapshot with neither a node nor a
    // missing element always gives false.
    const auto now = askedPlugin();
    return asked.node != 0 ? now.node == asked.node : asked.missing != nullptr && now.missing == asked.missing;
}

void SlotComponent::explainSlotChanged (const juce::String& title, const AskedPlugin& asked,
                                        const juce::String& nothingDone)
{
    // Names the slot and channel taken in the snapshot, so the notice speaks of what the user was
    // asked about.
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, title,
                        "\"" + asked.name + "\" " + TRANS ("is no longer in slot") + " " + slotNumber (asked.slot) + " "
                            + TRANS ("of channel") + " " + asked.channelName + ": "
                            + TRANS ("the slot changed in the meantime.") + " " + nothingDone);
}

void SlotComponent::askToRemoveUserDefault()
{
    auto* owner = channel.get();
    auto* defaults = userDefaultsOf (owner);
    // No defaults store or a bad index ends here; an empty description below means no plug-in in
    // the slot.
    if (defaults == nullptr || ! isSlotIndex (slotIndex))
        return;
    const auto description = owner->getSlotDescription (slotIndex);
    if (description.name.isEmpty())
        return;

    Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Remove my saved default?"),
                           TRANS ("Future loads of") + " '" + description.name + "' "
                               + TRANS ("will open with the manufacturer's factory settings. This does not change the current "
                                        "slot."),
                           { TRANS ("Remove"), TRANS ("Cancel") },
                           [self = juce::Component::SafePointer<SlotComponent> (this), description, defaults] (int result) {
                               // The description is captured by value, so the default removed is
                               // the one named in the question even if the slot changes first.
                               if (result == 1 && self != nullptr)
                                   defaults->deleteDefault (description);
                           });
}

//==============================================================================
// Removing

void SlotComponent::confirmRemovePlugin()
{
    auto* owner = channel.get();
    const auto asked = askedPlugin();
    // An empty name means the slot held neither a live nor a missing plug-in, so there is nothing
    // to ask about.
    if (owner == nullptr || asked.name.isEmpty())
        return;

    const auto message = TRANS ("Remove") + " \"" + asked.name + "\" " + TRANS ("from slot") + " " + slotNumber (slotIndex)
                         + " " + TRANS ("of channel") + " " + owner->getDisplayName() + "?\n\n"
                         + TRANS ("Audio passing through this slot will be unaffected, but the plugin's settings "
                                  "will be lost.");
    Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Remove plugin?"), message,
                           { TRANS ("Remove"), TRANS ("Cancel") },
                           [self = juce::Component::SafePointer<SlotComponent> (this), asked] (int result) {
                               // The confirmation checks the snapshot again through
                               // onRemovePluginConfirmed before anything is unloaded.
                               if (result == 1 && self != nullptr)
                                   self->onRemovePluginConfirmed (asked);
                           });
}

void SlotComponent::showHeldAfterFaultNotice (const RackChannel& channel, int slot)
{
    if (! isSlotIndex (slot))
        return;
    // Reads the record of the channel and slot passed in, not this component's own.
    const auto& record = channel.slots[(size_t) slot];
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Plugin faulted on its settings"),
                        "\"" + record.missingName + "\" " + TRANS ("in slot") + " " + slotNumber (slot) + " "
                            + TRANS ("of channel") + " " + channel.getDisplayName() + ":\n"
                            + translateLines (record.missingReason) + "\n\n"
                            + TRANS ("Right-click the slot to try it again with its settings, or to remove it."));
}

void SlotComponent::askToRetryOrRemoveHeld()
{
    auto* owner = channel.get();
    const auto asked = askedPlugin();
    // Asks only about a missing record; a live or empty slot returns without a question.
    if (owner == nullptr || asked.missing == nullptr)
        return;

    Alerts::ask (juce::MessageBoxIconType::WarningIcon, TRANS ("Plugin faulted on its settings"),
                 "\"" + asked.name + "\" " + TRANS ("in slot") + " " + slotNumber (slotIndex) + " " + TRANS ("of channel")
                     + " " + owner->getDisplayName() + ":\n"
                     + translateLines (owner->slots[(size_t) slotIndex].missingReason) + "\n\n"
                     + TRANS ("Try it again with its settings? If it faults again, it stays held as it is. Removing "
                              "it loses its settings."),
                 { TRANS ("Try again"), TRANS ("Remove"), TRANS ("Cancel") },
                 [self = juce::Component::SafePointer<SlotComponent> (this), asked] (int result) {
                     if (self == nullptr)
                         return;
                     // Result 1 is "Try again" and result 2 is "Remove"; Cancel or closing the box
                     // does nothing.
                     if (result == 1)
                         self->onRetryHeldConfirmed (asked);
                     else if (result == 2)
                         self->onRemovePluginConfirmed (asked);
                 });
}

void SlotComponent::onRetryHeldConfirmed (const AskedPlugin& asked)
{
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    if (! stillHolds (asked))
    {
        explainSlotChanged (TRANS ("Plugin not loaded"), asked, TRANS ("Nothing was loaded."));
        return;
    }
    // retryHeldSlot fills error on failure, and the usual load-failure path reports it.
    if (juce::String error; ! owner->retryHeldSlot (slotIndex, error))
        onLoadFinished (asked.name, error);
}

void SlotComponent::onRemovePluginConfirmed (const AskedPlugin& asked)
{
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    if (! stillHolds (asked))
    {
        explainSlotChanged (TRANS ("Plugin not removed"), asked, TRANS ("Nothing was removed."));
        return;
    }
    if (const auto node = owner->getSlotNode (slotIndex))
        windowList.closeWindowsForNode (node->nodeID);
    owner->unloadSlot (slotIndex);
}

//==============================================================================
// Sidechain and bypass

void SlotComponent::onSidechainClicked()
{
    auto* owner = channel.get();
    if (owner == nullptr || owner->engine == nullptr)
        return;

    const auto& channels = owner->engine->channels;
    // The own channel is left out of the list below, so a slot can never pick its own channel as
    // source.
    const int ownPosition = owner->getChannelIndex();
    RackChannel::SidechainRoute current;
    if (isSlotIndex (slotIndex))
        current = { owner->slots[(size_t) slotIndex].scSource, owner->slots[(size_t) slotIndex].scTap };

    juce::PopupMenu menu;
    menu.addSectionHeader (TRANS ("Sidechain source"));
    // The none item is ticked when no source is set.
    menu.addItem (sidechainNoneItem, TRANS ("(none)"), true, current.sourceChannel < 0);
    menu.addSeparator();
    for (int i = 0; i < (int) channels.size(); ++i)
    {
        if (i == ownPosition)
            continue;
        juce::PopupMenu taps;
        // Item ids encode the choice: for example, channel 3's input tap is sidechainInputItemBase
        // + 3.
        taps.addItem (sidechainInputItemBase + i, TRANS ("Input (pre-plugins)"), true,
                      current.sourceChannel == i && current.tap == RackChannel::tapInput);
        taps.addItem (sidechainOutputItemBase + i, TRANS ("Output (post-plugins)"), true,
                      current.sourceChannel == i && current.tap == RackChannel::tapOutput);
        menu.addSubMenu (TRANS ("Channel") + " " + juce::String (i + 1) + " (" + channels[(size_t) i]->getDisplayName()
                             + ")",
                         taps);
    }

    // Shown asynchronously; a choice that arrives after this slot is deleted is dropped.
    PopupMenus::showAsync (menu, juce::PopupMenu::Options().withTargetComponent (&sidechainButton),
                           [self = juce::Component::SafePointer<SlotComponent> (this)] (int result) {
                               if (self != nullptr)
                                   self->onSidechainMenuResult (result);
                           });
}

void SlotComponent::onSidechainMenuResult (int result)
{
    RackChannel::SidechainRoute route;
    // None maps to channel -1 with the output tap. For example, sidechainOutputItemBase + 2 maps
    // to channel 2 with the output tap. The 1000-wide ranges bound the channel index, and anything
    // else, such as 0 for a dismissed menu, changes nothing.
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
    // An empty error means the route was applied; refresh shows it on the next tick.
    const auto error = owner->setSidechainSource (slotIndex, route);
    if (error.isNotEmpty())
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Sidechain not applied"),
                            translateLines (error));
}

void SlotComponent::onBypassToggled (bool bypassed)
{
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return;
    // The only write of the bypass. refresh then reads it back through readSlotBypassed.
    owner->setSlotBypassed (slotIndex, bypassed);
}
//==============================================================================
// Dragging a loaded slot onto another: within one channel the two swap,
// across channels the plug-in moves with its state, bypass and sidechain
// route, and with Alt held it is copied. A drag that no slot takes ends in
// the main component, which asks whether to remove the plug-in.

void SlotComponent::mouseDrag (const juce::MouseEvent& event)
{
    // Starts at most one drag per press, and only from a loaded slot.
    if (empty || dragging)
        return;
    const auto travelled = event.getPosition() - mouseDownPosition;
    // Squared distance, no square root: a move of (3, 4) has travelled 25.
    if (travelled.x * travelled.x + travelled.y * travelled.y < dragStartDistanceSquared)
        return;

    auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this);
    if (container == nullptr)
        return;

    dragging = true;
    // Cleared here so that only a target's takeDropFrom can mark this drag as landed.
    dropAccepted = false;
    container->startDragging (juce::var (dragDescription), this, juce::ScaledImage(), false, nullptr,
                              &event.source);
}

bool SlotComponent::isInterestedInDragSource (const SourceDetails& details)
{
    // Only another slot's drag is of interest; a slot ignores its own drag and any other source.
    auto* source = dynamic_cast<SlotComponent*> (details.sourceComponent.get());
    return source != nullptr && source != this;
}

void SlotComponent::itemDragEnter (const SourceDetails&)
{
    dragHover = true;
    repaint();
}

void SlotComponent::itemDragExit (const SourceDetails&)
{
    dragHover = false;
    repaint();
}

void SlotComponent::itemDropped (const SourceDetails& details)
{
    dragHover = false;
    repaint();

    // Hover is cleared first, so the ring goes away even when the drop is turned down.
    auto* source = dynamic_cast<SlotComponent*> (details.sourceComponent.get());
    if (source == nullptr || source == this)
        return;
    // Alt as it is now: the user may press or let go of it during the drag.
    takeDropFrom (*source, KeyModifiers::now().isAltDown());
}

void SlotComponent::takeDropFrom (SlotComponent& source, bool copy)
{
    // Whatever follows, the drag has landed on a slot: no removal question.
    source.dropAccepted = true;

    auto* sourceChannel = source.channel.get();
    auto* targetChannel = channel.get();
    if (sourceChannel == nullptr || targetChannel == nullptr || &source == this)
        return;

    const int from = source.slotIndex;
    const int to = slotIndex;
    if (! copy && sourceChannel == targetChannel)
    {
        // On a successful swap both slots refresh at once instead of waiting for the next tick.
        if (targetChannel->moveSlot (from, to))
        {
            source.refresh();
            refresh();
            return;
        }
        // The channel keeps routes with slot positions and will not swap a
        // routed slot. Reloading the source over the target would destroy
        // the target's plug-in without a word: refuse, and say why, unless
        // the target is empty and nothing would be lost.
        if (targetChannel->getSlotNode (to) != nullptr)
        {
            // Reached only when the swap was refused and the target holds a plug-in. With an empty
            // target the code falls through and loads the plug-in there.
            explainRefusedSwap();
            return;
        }
    }

    const auto xml = sourceChannel->saveSlotToXml (from);
    // Without a saved state there is nothing to load, and both slots stay as they are.
    if (xml == nullptr)
        return;

    // A move empties the source only once the target has the plug-in: a
    // load that fails must not lose it, nor its settings.
    const auto name = sourceChannel->getSlotPluginName (from);
    const auto sourceNode = sourceChannel->getSlotNode (from);
    // Null for a copy, so the completion never empties the source. As a weak reference it also
    // skips a source channel that was deleted.
    const juce::WeakReference<RackChannel> movedFrom (copy ? nullptr : sourceChannel);
    RackChannel::SlotRestoreReport refused;
    const bool accepted = targetChannel->restoreSlotFromXml (to, *xml, &refused,
        [name, movedFrom, from,
         movedNode = sourceNode != nullptr ? sourceNode->nodeID : juce::AudioProcessorGraph::NodeID()]
        (const RackChannel::SlotOutcome& outcome)
        {
            // Falls back to the name taken before the drag when the outcome carries none.
            const auto pluginName = outcome.pluginName.isNotEmpty() ? outcome.pluginName : name;
            onLoadFinished (pluginName, outcome.error);
            auto* origin = movedFrom.get();
            if (origin == nullptr)
                return;
            // Only the plug-in that was dragged, if the slot still holds it.
            const auto node = origin->getSlotNode (from);
            // The source slot must still hold the very node that was dragged, compared by node id.
            if (node == nullptr || node->nodeID != movedNode)
                return;
            // The source is emptied only after a successful load; a failed one leaves it in place
            // and logs why.
            if (outcome.loaded())
                origin->unloadSlot (from);
            else
                juce::Logger::writeToLog ("ZQCorvane: '" + LogText::oneLine (pluginName) + "' was not moved: it stays in slot "
                                          + juce::String (from + 1) + " of channel '"
                                          + LogText::oneLine (origin->getDisplayName()) + "'.");
        });
    if (! accepted)
    {
        // Of the refused loads, only Live Mode refusals are shown to the user.
        for (const auto& failure : refused.failures)
            if (RackChannel::isLiveModeRefusal (failure.error))
                explainLiveModeRefusal (failure.error);
        return;
    }

    // The plug-in the target holds goes (its replacement is on its way):
    // its editor with it.
    closeEditorOf (*targetChannel, to);
}

void SlotComponent::closeEditorOf (RackChannel& owner, int index)
{
    // Does nothing when the slot holds no node.
    if (const auto node = owner.getSlotNode (index))
        windowList.closeWindowsForNode (node->nodeID);
}

void SlotComponent::explainRefusedSwap()
{
    // Shown when the channel refuses to swap a slot with a route onto a loaded slot of the same
    // channel.
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Slots not swapped"),
                        TRANS ("A plugin with a sidechain source cannot change places with another plugin of its "
                               "channel. Set its sidechain source to (none) first, or drop it onto an empty slot."));
}
} // namespace zq
