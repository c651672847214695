/*
 * Draws and drives one rack column for one RackChannel: its title row, name, bypass and mute
 * buttons, device-channel pickers with meters, a latency and CPU line, and one SlotComponent per
 * insert. The constructor builds the children, fills the pickers from the current audio device,
 * then listens for device changes and starts a timer. Each tick reads the channel's atomics and
 * the graph's meters and updates only the controls whose values moved. Grip drags and Alt-drags of
 * the inserts label start column drags, and the owner handles the drops through its callbacks.
 * After detach() every handler that goes through getChannel() stops acting on the channel.
 */
#include "ui/rack/RackChannelComponent.h"

#include "engine/ChannelGraph.h"
#include "engine/PeakMeterProcessor.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "services/Alerts.h"
#include "services/Clock.h"
#include "services/KeyModifiers.h"
#include "services/PopupMenus.h"
#include "services/WindowActivity.h"
#include "ui/rack/SlotComponent.h"

#include <algorithm>
#include <cmath>

namespace zq
{
namespace
{
// Height each insert slot asks for in resized(); near the bottom of a short column it gets less,
// or nothing.
constexpr int slotHeight = 80;
constexpr int gap = 3;

// Never takes more than the area has left, so once the column runs out of height the rows below
// get zero height at its bottom edge instead of being placed past it.
juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int height)
{
    return area.removeFromTop (juce::jmin (height, area.getHeight()));
}

void skipTop (juce::Rectangle<int>& area, int height)
{
    takeTop (area, height);
}

// Samples to milliseconds with two decimals: 480 samples at 48000 Hz give "10.00". A rate of zero
// or below gives "0.00" instead of dividing by it.
juce::String milliseconds (int samples, double sampleRate)
{
    if (sampleRate <= 0.0)
        return "0.00";
    return juce::String ((double) samples * 1000.0 / sampleRate, 2);
}

// Used both for the text and for the change key in updateLatencyLabel, so a load change that keeps
// the same whole percent rebuilds nothing.
int wholePercent (float percent)
{
    return (int) std::round (percent); // halves away from zero
}
} // namespace

//==============================================================================
// Construction.

RackChannelComponent::RackChannelComponent (RackChannel& channelToShow, PluginScanManager* scans,
                                            PluginWindowList& windows, juce::AudioDeviceManager& devices)
    : channel (&channelToShow), scanManager (scans), windowList (windows), deviceManager (devices)
{
    // The pickers are filled only after createChildren() has added them, and the listener and
    // timer start only once every child exists.
    createChildren();
    refreshDevicePickers();
    deviceManager.addChangeListener (this);
    startTimer (timerIntervalMs);
    setSize (defaultWidth, defaultHeight);
}

RackChannelComponent::~RackChannelComponent()
{
    // Unregisters before the members go, so the device manager cannot call back into a
    // half-destroyed column.
    deviceManager.removeChangeListener (this);
    stopTimer();
}

void RackChannelComponent::createChildren()
{
    auto& shown = *channel;

    nameLabel.setText (shown.getDisplayName(), juce::dontSendNotification);
    nameLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    nameLabel.setJustificationType (juce::Justification::centred);
    // Editing starts on a double click, and losing focus keeps the typed text rather than
    // discarding it.
    nameLabel.setEditable (false, true, false);
    nameLabel.setColour (juce::Label::textColourId, juce::Colour (0xffffffff));
    nameLabel.setColour (juce::Label::backgroundColourId, juce::Colour (0xff252535));
    nameLabel.onTextChange = [this]
    {
        // Compares against the stored name, so the label's own setText calls with no notification
        // cannot loop back into setName.
        if (auto* c = getChannel(); c != nullptr && c->name != nameLabel.getText())
        {
            c->setName (nameLabel.getText());
            // The label shows what was typed, an empty name too.
            retitleEditors();
        }
    };
    // Lets a right click on the name reach mouseDown, which opens the channel menu.
    nameLabel.addMouseListener (this, false);
    addAndMakeVisible (nameLabel);

    // The grip takes the clicks itself, and the listener routes its drags to mouseDrag, where they
    // start a reorder drag.
    grip.setInterceptsMouseClicks (true, false);
    grip.setMouseCursor (juce::MouseCursor::DraggingHandCursor);
    grip.addMouseListener (this, false);
    addAndMakeVisible (grip);

    deleteButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff5a2030));
    deleteButton.setColour (juce::TextButton::textColourOffId, juce::Colour (0xffffffff));
    deleteButton.setTooltip (TRANS ("Delete this channel"));
    deleteButton.onClick = [this]
    {
        if (onDeleteRequested)
            onDeleteRequested();
    };
    addAndMakeVisible (deleteButton);

    bypassButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xffb86b00));
    bypassButton.setColour (juce::TextButton::textColourOnId, juce::Colour (0xffffffff));
    bypassButton.setTooltip (
        TRANS ("Bypass all plugins in this channel.\nTap once to arm (yellow border), tap again to confirm."));
    // Set without firing onToggle, so building the column never writes the bypass flag back to the
    // channel.
    bypassButton.setStateSilently (shown.channelBypassed.load());
    bypassButton.onToggle = [this] (bool on)
    {
        if (auto* c = getChannel())
            c->setChannelBypassed (on);
    };
    addAndMakeVisible (bypassButton);

    muteButton.setClickingTogglesState (true);
    muteButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xffd23030));
    muteButton.setColour (juce::TextButton::textColourOnId, juce::Colour (0xffffffff));
    muteButton.setTooltip (TRANS ("Mute this channel's device output.\nPlugins keep processing; output meter still "
                                  "shows the unmuted signal."));
    muteButton.setToggleState (shown.muted, juce::dontSendNotification);
    // Mute is usable only when the channel has an engine whose muteEnabled flag is set;
    // updateButtons checks this again on every tick.
    muteButton.setEnabled (shown.engine != nullptr && shown.engine->muteEnabled.load());
    muteButton.onClick = [this]
    {
        if (auto* c = getChannel())
            c->setMuted (muteButton.getToggleState());
    };
    addAndMakeVisible (muteButton);

    inputPicker.setTextWhenNothingSelected (TRANS ("Input"));
    addAndMakeVisible (inputPicker);

    // Only a channel of exactly two channels gets two meter bars; any other count shows one, as
    // updateMeters does too.
    const int meterChannels = shown.numChannels == 2 ? 2 : 1;
    inputMeter.numberOfChannels = meterChannels;
    inputMeter.setTooltip (TRANS ("Audio level coming INTO this channel from the device.\nScale: -60..0 dBFS, log. "
                                  "Green < -3 dB, amber -3..-1 dB, red >= -1 dB."));
    addAndMakeVisible (inputMeter);

    outputMeter.numberOfChannels = meterChannels;
    outputMeter.setTooltip (TRANS ("Audio level leaving this channel after all plugins, before it hits the device "
                                   "output.\nScale: -60..0 dBFS, log. Green < -3 dB, amber -3..-1 dB, red >= -1 dB."));
    addAndMakeVisible (outputMeter);

    outputPicker.setTextWhenNothingSelected (TRANS ("Output"));
    addAndMakeVisible (outputPicker);

    insertsLabel.setText (TRANS ("Inserts"), juce::dontSendNotification);
    insertsLabel.setFont (juce::Font (14.0f, juce::Font::bold));
    insertsLabel.setJustificationType (juce::Justification::centred);
    insertsLabel.setColour (juce::Label::textColourId, juce::Colour (0xffd3d3d3));
    insertsLabel.setColour (juce::Label::backgroundColourId, juce::Colour (0xff1a1a26));
    insertsLabel.setTooltip (TRANS ("Alt+drag to copy these inserts onto another channel"));
    insertsLabel.addMouseListener (this, false);
    addAndMakeVisible (insertsLabel);

    for (int i = 0; i < (int) slots.size(); ++i)
    {
        slots[(size_t) i] = std::make_unique<SlotComponent> (i, shown, scanManager, windowList);
        addAndMakeVisible (*slots[(size_t) i]);
    }

    // Placeholder until the first visible tick, whose figures differ from the stored last values
    // and rebuild the label.
    latencyLabel.setText ("0.00 ms", juce::dontSendNotification);
    latencyLabel.setFont (juce::Font (14.0f, juce::Font::bold));
    latencyLabel.setJustificationType (juce::Justification::centred);
    latencyLabel.setColour (juce::Label::textColourId, juce::Colour (0xffffffff));
    latencyLabel.setColour (juce::Label::backgroundColourId, juce::Colour (0xff252535));
    addAndMakeVisible (latencyLabel);
}

RackChannel* RackChannelComponent::getChannel() const
{
    // Still returns null after detach() even though the channel pointer is kept; paint() and
    // fillChannelPicker read `channel` directly instead.
    return detached ? nullptr : channel.get();
}

void RackChannelComponent::detach()
{
    // The flag goes first, so any handler that runs during the rest of this sees no channel. The
    // column is only hidden here, not deleted.
    detached = true;
    deviceManager.removeChangeListener (this);
    stopTimer();
    setVisible (false);
}

//==============================================================================
// Channel pickers.

void RackChannelComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Rebuilds only when the device, the routing or the channel names differ, so broadcasts that
    // change none of these leave the pickers and their selections alone.
    if (currentPickerSource() != pickerSource)
        refreshDevicePickers();
}

juce::StringArray RackChannelComponent::currentPickerSource() const
{
    // Signature of everything the pickers show, for example {"Type/Dev", "0/2", "in", "Mic",
    // "Line", "out", "L", "R"}. The "in" and "out" markers stop a name moving from one list to the
    // other from producing the same array. It is empty when there is no device or the column is
    // detached.
    juce::StringArray source;
    auto* device = deviceManager.getCurrentAudioDevice();
    auto* shown = getChannel();
    if (device == nullptr || shown == nullptr)
        return source;

    source.add (device->getTypeName() + "/" + device->getName());
    source.add (juce::String (shown->firstInputCh) + "/" + juce::String (shown->firstOutputCh));
    source.add ("in");
    source.addArray (device->getInputChannelNames());
    source.add ("out");
    source.addArray (device->getOutputChannelNames());
    return source;
}

void RackChannelComponent::refreshDevicePickers()
{
    pickerSource = currentPickerSource();
    // Handlers are cut off before the boxes are cleared and refilled, so rebuilding cannot be read
    // as the user picking a route.
    inputPicker.onChange = nullptr;
    outputPicker.onChange = nullptr;
    inputPicker.clear (juce::dontSendNotification);
    outputPicker.clear (juce::dontSendNotification);
    inputItemFirstChannels.clear();
    outputItemFirstChannels.clear();

    auto* device = deviceManager.getCurrentAudioDevice();
    auto* shown = getChannel();
    // With no device, or once detached, each box holds one disabled item and keeps no handler.
    if (device == nullptr || shown == nullptr)
    {
        inputPicker.addItem (TRANS ("(no device)"), 1);
        outputPicker.addItem (TRANS ("(no device)"), 1);
        inputPicker.setEnabled (false);
        outputPicker.setEnabled (false);
        return;
    }

    fillChannelPicker (inputPicker, device->getInputChannelNames(), shown->firstInputCh, inputItemFirstChannels);
    fillChannelPicker (outputPicker, device->getOutputChannelNames(), shown->firstOutputCh, outputItemFirstChannels);

    inputPicker.onChange = [this] { onInputPickerChanged(); };
    outputPicker.onChange = [this] { onOutputPickerChanged(); };
    inputPicker.setEnabled (true);
    outputPicker.setEnabled (true);
}

// Item IDs are 1-based positions in itemFirstChannels, so the item at index i routes to
// itemFirstChannels[i]. Index 0 is "(none)", which maps to -1.
void RackChannelComponent::fillChannelPicker (juce::ComboBox& picker, const juce::StringArray& names,
                                              int currentFirst, std::vector<int>& itemFirstChannels)
{
    const bool stereo = channel->numChannels == 2;
    auto addItem = [&] (const juce::String& text, int first)
    {
        itemFirstChannels.push_back (first);
        picker.addItem (text, (int) itemFirstChannels.size());
    };

    addItem (TRANS ("(none)"), -1);

    if (! stereo)
    {
        for (int j = 0; j < names.size(); ++j)
            addItem (juce::String (j + 1) + ": " + names[j], j);
    }
    else
    {
        // Pairs start on odd channel numbers; a channel that reads from an
        // even-numbered one (a session or a snapshot may say so) gets an item
        // of its own, so the picker shows the pair it really reads.
        const bool offPair = currentFirst >= 0 && currentFirst % 2 == 1 && currentFirst + 1 < names.size();
        auto addPair = [&] (int first)
        {
            addItem (juce::String (first + 1) + "-" + juce::String (first + 2) + ": " + names[first] + " / "
                         + names[first + 1],
                     first);
        };
        // Only whole pairs are offered: with 5 device channels k runs 0 and 1, giving "1-2" and
        // "3-4", and channel 5 is left out.
        for (int k = 0; 2 * k + 1 < names.size(); ++k)
        {
            addPair (2 * k);
            // The odd pair goes right after the even pair it overlaps: a channel reading from
            // index 1 sees "1-2", then "2-3", then "3-4".
            if (offPair && currentFirst == 2 * k + 1)
                addPair (currentFirst);
        }
    }

    // Nothing routed selects "(none)". A first channel with no item of its own falls back to its
    // position, clamped to the last item: stereo, first 8, 6 device channels gives min(1 + 4, 3) =
    // "5-6". This only selects; the channel keeps its route.
    int selected = 0;
    if (currentFirst >= 0)
    {
        const auto exact = std::find (itemFirstChannels.begin(), itemFirstChannels.end(), currentFirst);
        if (exact != itemFirstChannels.end())
            selected = (int) std::distance (itemFirstChannels.begin(), exact);
        else
            selected = juce::jmin (1 + (stereo ? currentFirst / 2 : currentFirst), picker.getNumItems() - 1);
    }
    picker.setSelectedItemIndex (selected, juce::dontSendNotification);
}

int RackChannelComponent::firstChannelFor (const std::vector<int>& itemFirstChannels, int itemIndex)
{
    // An index out of range, including -1 for no selection, counts as no channel.
    if (itemIndex < 0 || itemIndex >= (int) itemFirstChannels.size())
        return -1;
    return itemFirstChannels[(size_t) itemIndex];
}

int RackChannelComponent::firstChannelForInputItem (int itemIndex) const
{
    return firstChannelFor (inputItemFirstChannels, itemIndex);
}

int RackChannelComponent::firstChannelForOutputItem (int itemIndex) const
{
    return firstChannelFor (outputItemFirstChannels, itemIndex);
}

void RackChannelComponent::onInputPickerChanged()
{
    if (auto* c = getChannel())
    {
        const int before = c->firstInputCh;
        // Checked before the route changes, because afterwards automaticName would already give
        // the new name and the comparison would fail.
        const bool namedByTheRack = c->name == automaticName (*c);
        c->setFirstInputChannel (firstChannelForInputItem (inputPicker.getSelectedItemIndex()));
        // When the first input is the same afterwards, whether the same item was picked again or
        // the setter kept the old value, nothing is logged or renamed.
        if (c->firstInputCh == before)
            return;
        logRoutePicked ("input", inputPicker, before, c->firstInputCh);
        // A name the rack gave from the inputs would now name other inputs.
        if (namedByTheRack)
        {
            c->setName (automaticName (*c));
            showChannelName();
        }
    }
}

juce::String RackChannelComponent::automaticName (const RackChannel& channel)
{
    // A name the user typed that happens to equal this text also counts as given by the rack and
    // is replaced on the next input change.
    return TRANS ("Channel") + " " + TRANS (channel.getDefaultName());
}

void RackChannelComponent::showChannelName()
{
    auto* c = getChannel();
    if (c == nullptr)
        return;
    // A name being typed is not overwritten, but open editor windows are retitled either way.
    if (! nameLabel.isBeingEdited())
        nameLabel.setText (c->getDisplayName(), juce::dontSendNotification);
    retitleEditors();
}

void RackChannelComponent::retitleEditors()
{
    // Each slot passes the channel's current name on to its open editor window's title.
    for (auto& slot : slots)
        slot->refreshEditorTitle();
}

void RackChannelComponent::onOutputPickerChanged()
{
    if (auto* c = getChannel())
    {
        const int before = c->firstOutputCh;
        c->setFirstOutputChannel (firstChannelForOutputItem (outputPicker.getSelectedItemIndex()));
        // Unlike the input side, a change of output never renames the channel.
        if (c->firstOutputCh != before)
            logRoutePicked ("output", outputPicker, before, c->firstOutputCh);
    }
}

void RackChannelComponent::logRoutePicked (const char* side, const juce::ComboBox& picker, int firstBefore,
                                           int firstAfter) const
{
    // Device channels counted from 1, as the pickers show them; 0 is none.
    const auto* c = getChannel();
    // For example, moving from no channel (-1) to index 2 logs "0 -> 3".
    juce::Logger::writeToLog ("[Routing] Channel \"" + (c != nullptr ? c->getDisplayName() : juce::String())
                              + "\" " + side + " picked: " + juce::String (firstBefore + 1) + " -> "
                              + juce::String (firstAfter + 1) + " (" + picker.getText() + ")");
}

//==============================================================================
// Layout and painting.

void RackChannelComponent::resized()
{
    // Rows are stacked from the top inside a 4 px margin, with 6 px kept for the colour strip that
    // paint() draws at y = 1.
    auto area = getLocalBounds().reduced (4);

    skipTop (area, 6); // room for the colour tag
    auto titleRow = takeTop (area, 22);
    const int rowWidth = titleRow.getWidth();
    // The delete button takes a quarter of the title row, at least 24 px and never more than the
    // row: at a row width of 152 it is 38 px, and after the 3 px gap the grip gets 111.
    deleteButton.setBounds (titleRow.removeFromRight (juce::jmin (rowWidth, juce::jmax (rowWidth / 4, 24))));
    titleRow.removeFromRight (juce::jmin (gap, titleRow.getWidth()));
    grip.setBounds (titleRow);

    skipTop (area, gap);
    nameLabel.setBounds (takeTop (area, 28));
    skipTop (area, gap);

    auto buttonRow = takeTop (area, 30);
    // The two buttons share what is left after the gap: a width of 152 gives 74 each, and the odd
    // pixel stays empty on the right.
    const int half = (buttonRow.getWidth() - gap) / 2;
    bypassButton.setBounds (buttonRow.removeFromLeft (juce::jmin (buttonRow.getWidth(), half)));
    buttonRow.removeFromLeft (juce::jmin (gap, buttonRow.getWidth()));
    muteButton.setBounds (buttonRow.removeFromLeft (juce::jmin (buttonRow.getWidth(), half)));

    skipTop (area, gap);
    inputPicker.setBounds (takeTop (area, 26));
    inputMeter.setBounds (takeTop (area, 10));
    skipTop (area, gap);
    outputPicker.setBounds (takeTop (area, 26));
    outputMeter.setBounds (takeTop (area, 10));
    skipTop (area, gap);
    latencyLabel.setBounds (takeTop (area, 28));
    skipTop (area, gap);
    insertsLabel.setBounds (takeTop (area, 22));
    skipTop (area, gap);

    // Each slot gets up to 80 px plus a gap, in slot order, so the last slots shrink to nothing
    // first when the column is short.
    for (auto& slot : slots)
    {
        slot->setBounds (takeTop (area, slotHeight));
        skipTop (area, gap);
    }
}

void RackChannelComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
    g.setColour (juce::Colour (outlineColour));
    g.drawRect (getLocalBounds(), 1);

    const auto* shown = channel.get();
    // A tag of 0 is the menu's "None" and draws no strip.
    if (shown != nullptr && shown->colourTag != 0)
    {
        g.setColour (juce::Colour (shown->colourTag));
        g.fillRect (1, 1, getWidth() - 2, 5);
    }

    const auto gb = grip.getBounds();
    if (gb.getWidth() > 0 && gb.getHeight() > 0)
    {
        g.setColour (juce::Colour (gripColour));
        g.fillRect (gb);
        g.setColour (juce::Colour (gripBarColour));
        // Three 2 px bars, 4 px apart and centred on the grip, at most 28 px wide and 10 px
        // narrower than a narrow grip.
        const int barWidth = juce::jmin (28, gb.getWidth() - 10);
        const int left = gb.getX() + gb.getWidth() / 2 - barWidth / 2;
        const int centre = gb.getY() + gb.getHeight() / 2;
        for (int top : { centre - 4, centre, centre + 4 })
            g.fillRect (left, top, barWidth, 2);
    }

    if (dragHover)
    {
        g.setColour (juce::Colour (dropMarkerColour));
        // A reorder drag marks the edge the column would land beside; a copy drag outlines the
        // whole column.
        if (reorderDrag)
            g.fillRect (insertAfter ? getWidth() - 4 : 0, 0, 4, getHeight());
        else
            g.drawRect (getLocalBounds(), 3);
    }
}

//==============================================================================
// The 41 ms tick.

void RackChannelComponent::timerCallback()
{
    const auto now = Clock::milliseconds();
    // While isWindowActivityQuiet holds for this time, the tick does nothing, not even the meters'
    // active flags.
    if (isWindowActivityQuiet (now))
        return;

    auto* shown = getChannel();
    if (shown == nullptr)
    {
        // A detached column stops its own timer here too.
        stopTimer();
        return;
    }

    const bool showing = isShowing();
    // Set before the showing test, so hiding the column switches the graph's meters off. A meter
    // is active only while the column is shown and its side is routed to a device channel.
    updateMeterActivity (*shown, showing);
    if (! showing)
        return;

    // Stamped with the current time on each tick in which the column is showing.
    if (shown->engine != nullptr)
        shown->engine->slotTimingRequestMs.store (now);

    updateButtons (*shown);
    updateMeters (*shown);
    updateLatencyLabel (*shown);
}

void RackChannelComponent::updateMeterActivity (RackChannel& shown, bool showing)
{
    if (shown.graph == nullptr)
        return;
    if (auto* meter = shown.graph->getInputMeter())
        meter->active = showing && shown.firstInputCh >= 0;
    if (auto* meter = shown.graph->getOutputMeter())
        meter->active = showing && shown.firstOutputCh >= 0;
}

void RackChannelComponent::updateButtons (RackChannel& shown)
{
    // Each control is written only when it differs from the channel, and without notification, so
    // values changed elsewhere show up without echoing back into the channel.
    const bool bypassed = shown.channelBypassed.load();
    if (bypassed != bypassButton.getState())
        bypassButton.setStateSilently (bypassed);

    if (shown.muted != muteButton.getToggleState())
        muteButton.setToggleState (shown.muted, juce::dontSendNotification);

    const bool muteEnabled = shown.engine != nullptr && shown.engine->muteEnabled.load();
    if (muteButton.isEnabled() != muteEnabled)
        muteButton.setEnabled (muteEnabled);
}

void RackChannelComponent::updateMeters (RackChannel& shown)
{
    // Slots 0 and 1 hold input left and right, 2 and 3 hold output left and right; they stay 0
    // when the graph or a meter is missing.
    std::array<float, 4> levels {};
    if (shown.graph != nullptr)
    {
        if (auto* meter = shown.graph->getInputMeter())
        {
            levels[0] = meter->peak[0].load (std::memory_order_relaxed);
            levels[1] = meter->peak[1].load (std::memory_order_relaxed);
        }
        if (auto* meter = shown.graph->getOutputMeter())
        {
            levels[2] = meter->peak[0].load (std::memory_order_relaxed);
            levels[3] = meter->peak[1].load (std::memory_order_relaxed);
        }
    }

    for (size_t i = 0; i < meterHolds.size(); ++i)
        meterHolds[i] = PeakMeter::nextHold (meterHolds[i], levels[i]);

    if (shown.numChannels == 2)
    {
        inputMeter.setStereoLevels (levels[0], meterHolds[0], levels[1], meterHolds[1]);
        outputMeter.setStereoLevels (levels[2], meterHolds[2], levels[3], meterHolds[3]);
    }
    else
    {
        // Mono columns show only each meter's first channel.
        inputMeter.setLevels (levels[0], meterHolds[0]);
        outputMeter.setLevels (levels[2], meterHolds[2]);
    }
}

RackChannelComponent::Figures RackChannelComponent::readFigures (RackChannel& shown) const
{
    Figures f;
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        f.sampleRate = device->getCurrentSampleRate();
        f.inputLatency = device->getInputLatencyInSamples();
        f.outputLatency = device->getOutputLatencyInSamples();
    }

    if (auto* graph = shown.graph.get())
    {
        for (int i = 0; i < ChannelGraph::numSlots; ++i)
        {
            // Only positive latencies count, so a processor that reports 0 or a negative value
            // adds nothing.
            if (auto node = graph->getSlotNode (i))
                if (auto* processor = node->getProcessor())
                    if (const int latency = processor->getLatencySamples(); latency >= 1)
                        f.pluginLatency += latency;

            // A slot counts as active when its node ID is nonzero. Its loads are added, not
            // averaged: slots at 12.4 % and 7.3 % give a channel average of 19.7 %, shown as 20.
            if (graph->slotNodeIds[(size_t) i].uid != 0)
            {
                ++f.activeSlots;
                f.averagePercent += graph->slotLoadPercent[i].load (std::memory_order_relaxed);
                f.peakPercent += graph->slotPeakLoadPercent[i].load (std::memory_order_relaxed);
            }
        }
        f.padding = graph->paddingDelay;
    }
    return f;
}

void RackChannelComponent::updateLatencyLabel (RackChannel& shown)
{
    const auto figures = readFigures (shown);
    // Packs what the CPU text shows: the slot count from bit 48, the whole average from bit 24,
    // the whole peak shifted by 1, and the low bit set when the peak exceeds 100. Two slots at 20
    // % average and 35 % peak give (2 << 48) ^ (20 << 24) ^ 70.
    const juce::int64 cpuKey = ((juce::int64) figures.activeSlots << 48)
                               ^ ((juce::int64) wholePercent (figures.averagePercent) << 24)
                               ^ ((juce::int64) wholePercent (figures.peakPercent) << 1)
                               ^ (figures.peakPercent > 100.0f ? 1 : 0);

    // When none of these has moved since the last rebuild, the text and tooltip are left as they
    // are.
    if (figures.total() == lastTotalLatency && figures.inputLatency == lastInputLatency
        && figures.outputLatency == lastOutputLatency && cpuKey == lastCpuKey)
        return;

    lastTotalLatency = figures.total();
    lastInputLatency = figures.inputLatency;
    lastOutputLatency = figures.outputLatency;
    lastCpuKey = cpuKey;
    rebuildLatencyLabel (figures);
}

void RackChannelComponent::rebuildLatencyLabel (const Figures& f)
{
    // At 48000 Hz, an input latency of 96 samples reads "In 2.00 ms" and plug-ins totalling 480
    // samples read "Plugins 10.00 ms".
    const auto ms = [&f] (int samples) { return milliseconds (samples, f.sampleRate); };
    const auto average = juce::String (wholePercent (f.averagePercent));
    const auto peak = juce::String (wholePercent (f.peakPercent));

    auto text = ms (f.total()) + " ms";
    if (f.activeSlots > 0)
        text << "   " << average << " %   pk " << peak << " %";
    latencyLabel.setText (text, juce::dontSendNotification);
    latencyLabel.setColour (juce::Label::textColourId, juce::Colour (0xffffffff));

    auto tip = TRANS ("Total") + " " + ms (f.total()) + " ms = " + TRANS ("In") + " " + ms (f.inputLatency)
               + " ms + " + TRANS ("Plugins") + " " + ms (f.pluginLatency) + " ms";
    // The reserve term appears only when the graph has padding, and the CPU line only when a slot
    // is active.
    if (f.padding > 0)
        tip << " + " << TRANS ("Reserve") << " " << ms (f.padding) << " ms";
    tip << " + " << TRANS ("Out") << " " << ms (f.outputLatency) << " ms";
    if (f.activeSlots > 0)
        tip << "\n" << TRANS ("Channel CPU:") << " " << average << " % " << TRANS ("avg") << ", " << peak << " % "
            << TRANS ("peak") << "  (" << f.activeSlots << " " << TRANS ("active slot(s)") << ")";
    latencyLabel.setTooltip (tip);
}

//==============================================================================
// Mouse and the two column drags.

void RackChannelComponent::mouseDown (const juce::MouseEvent& event)
{
    // Only a right click on the name opens the menu; a double click on it still starts editing the
    // label.
    if (event.mods.isRightButtonDown() && event.eventComponent == &nameLabel)
        showChannelMenu();
}

void RackChannelComponent::mouseDrag (const juce::MouseEvent& event)
{
    // A drag fires this over and over; startDragOf ignores every call after the first while a drag
    // is active. Alt is read from the keyboard at that moment, not from the event.
    if (event.eventComponent == &grip)
        startDragOf (reorderDragDescription);
    else if (event.eventComponent == &insertsLabel && KeyModifiers::now().isAltDown())
        startDragOf (copyDragDescription);
}

void RackChannelComponent::startDragOf (const char* description)
{
    auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this);
    if (container == nullptr || container->isDragAndDropActive())
        return;
    // No drag image, and no dragging to other windows. The description string is what drop targets
    // use to tell the two kinds apart.
    container->startDragging (juce::var (description), this, juce::ScaledImage(), false);
}

bool RackChannelComponent::isColumnDrag (const SourceDetails& details)
{
    const auto description = details.description.toString();
    return description == reorderDragDescription || description == copyDragDescription;
}

bool RackChannelComponent::isInterestedInDragSource (const SourceDetails& details)
{
    auto* source = dynamic_cast<RackChannelComponent*> (details.sourceComponent.get());
    // Only another column's reorder or copy drag is accepted; a column never takes its own drag.
    return source != nullptr && source != this && isColumnDrag (details);
}

void RackChannelComponent::itemDragEnter (const SourceDetails& details)
{
    dragHover = true;
    reorderDrag = details.description.toString() == reorderDragDescription;
    // The half is recorded on entry; only reorder drags keep tracking it in itemDragMove.
    insertAfter = details.localPosition.x > getWidth() / 2;
    repaint();
}

void RackChannelComponent::itemDragMove (const SourceDetails& details)
{
    if (! reorderDrag)
        return;
    const bool after = details.localPosition.x > getWidth() / 2;
    if (after != insertAfter)
    {
        insertAfter = after;
        repaint();
    }
}

void RackChannelComponent::itemDragExit (const SourceDetails&)
{
    dragHover = false;
    reorderDrag = false;
    repaint();
}

void RackChannelComponent::itemDropped (const SourceDetails& details)
{
    // Read before the hover state is cleared. The side passed on is "after" only for a reorder
    // drag that had entered through itemDragEnter.
    const bool wasReorder = reorderDrag;
    const bool after = insertAfter;
    dragHover = false;
    reorderDrag = false;
    repaint();

    auto* source = dynamic_cast<RackChannelComponent*> (details.sourceComponent.get());
    if (source == nullptr || source == this)
        return;

    // The owner may rebuild the rack in answer, deleting this column: the
    // callback runs from a copy, and nothing of this column is touched after.
    const auto description = details.description.toString();
    // The kind is decided by the description, not by reorderDrag, so a drop still reaches the
    // right callback.
    if (description == reorderDragDescription)
    {
        if (auto callback = onReorderDrop)
            callback (*source, wasReorder && after);
    }
    else if (description == copyDragDescription)
    {
        if (auto callback = onCopyInsertsDrop)
            callback (*source);
    }
}
//==============================================================================
// The channel menu of a column: channel presets (ChannelPresets), clearing
// every slot and the colour tag. The menu is modal; the questions are not,
// and the column may be gone when they answer.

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
} // namespace

//==============================================================================
// The menu

void RackChannelComponent::showChannelMenu()
{
    // A detached column opens no menu.
    if (getChannel() == nullptr)
        return;
    const SafeColumn self (this);
    const int chosen = PopupMenus::show (buildChannelMenu());
    // The modal loop may have rebuilt the rack and deleted this column.
    if (self != nullptr)
        handleChannelMenuResult (chosen);
}

juce::PopupMenu RackChannelComponent::buildChannelMenu() const
{
    auto* shown = getChannel();
    const auto name = shown != nullptr ? shown->getDisplayName() : juce::String();
    const auto tag = shown != nullptr ? shown->colourTag : 0u;

    juce::PopupMenu colours;
    for (size_t row = 0; row < channelColours.size(); ++row)
    {
        const auto& colour = channelColours[row];
        juce::PopupMenu::Item item (TRANS (colour.name));
        item.itemID = firstColourItem + (int) row;
        // Only the colour equal to the current tag is ticked, so a tag missing from the table
        // ticks none. "None" gets no swatch.
        item.isTicked = colour.argb == tag;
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
    // Any other ID does nothing. Colour IDs map back to their table row by subtracting
    // firstColourItem.
    if (itemId == savePresetItem)
        presets.choosePresetToSave();
    else if (itemId == loadPresetItem)
        presets.choosePresetToLoad();
    else if (itemId == clearAllItem)
        askToClearAll();
    else if (itemId >= firstColourItem && itemId < firstColourItem + (int) channelColours.size())
        setColourTag (channelColours[(size_t) (itemId - firstColourItem)].argb);
}

void RackChannelComponent::setColourTag (juce::uint32 argb)
{
    if (auto* shown = getChannel())
    {
        shown->setColourTag (argb);
        // Redraws the colour strip at the top of the column.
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
    Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Clear all plugins?"),
                           TRANS ("Remove every plugin from channel") + " " + shown->getDisplayName() + "? "
                               + TRANS ("Settings will be lost."),
                           { TRANS ("Clear"), TRANS ("Cancel") }, [self = SafeColumn (this)] (int result) {
                               if (self != nullptr)
                                   self->onClearAllConfirmed (result);
                           });
}

void RackChannelComponent::onClearAllConfirmed (int result)
{
    auto* shown = getChannel();
    // Only a result of 1 clears, and the channel is checked again because the column may have been
    // detached while the question was open.
    if (result != 1 || shown == nullptr)
        return;
    // Each removal is the one a slot's own "Remove" makes, Live Mode
    // included: the channel keeps the removed plug-in's latency as padding.
    for (int slot = 0; slot < RackChannel::numSlots; ++slot)
        shown->unloadSlot (slot);
}
} // namespace zq
