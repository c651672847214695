#include "ui/rack/SlotComponent.h"

#include "app/Clock.h"
#include "app/FittedText.h"
#include "app/WindowActivity.h"
#include "engine/ChannelGraph.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"

#include <cmath>

namespace zq
{
namespace
{
bool isSlotIndex (int index)
{
    return index >= 0 && index < RackChannel::numSlots;
}

// A figure taken to the nearest whole number, halves away from zero. Kept
// within a range that any int holds; a non-finite figure reads as 0.
int wholeNumber (double value)
{
    if (! std::isfinite (value))
        return 0;
    return (int) std::lround (juce::jlimit (-1.0e9, 1.0e9, value));
}
} // namespace

SlotComponent::SlotComponent (int index, RackChannel& owner, PluginScanManager* catalogue, PluginWindowList& list)
    : slotIndex (index), channel (&owner), scanManager (catalogue), windowList (list)
{
    nameLabel.setJustificationType (juce::Justification::centred);
    nameLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    nameLabel.setMinimumHorizontalScale (0.55f);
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
    bypassButton.onToggle = [this] (bool bypassed) { onBypassToggled (bypassed); };
    addChildComponent (bypassButton);

    sidechainButton.setClickingTogglesState (false);
    sidechainButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (sidechainOnColour));
    sidechainButton.setTooltip (TRANS ("Sidechain source.\nPick which channel feeds this plugin's key input."));
    sidechainButton.onClick = [this] { onSidechainClicked(); };
    addChildComponent (sidechainButton);

    setMouseCursor (juce::MouseCursor::PointingHandCursor);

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
    return channel.get();
}

juce::String SlotComponent::statisticsText (int latencySamples, double sampleRate, float averagePercent,
                                            float peakPercent)
{
    const auto milliseconds = latencySamples * 1000.0 / sampleRate;
    return juce::String (milliseconds, 2) + " ms   " + juce::String (wholeNumber (averagePercent)) + " %   pk "
           + juce::String (wholeNumber (peakPercent)) + " %";
}

void SlotComponent::timerCallback()
{
    auto* owner = channel.get();
    if (owner == nullptr)
    {
        // The channel is gone for good: show an empty slot and stop asking.
        stopTimer();
        refresh();
        return;
    }

    const auto now = Clock::milliseconds();
    if (isWindowActivityQuiet (now))
        return;
    if (! isVisible() || ! isShowing())
        return;

    if (owner->engine != nullptr)
        owner->engine->slotTimingRequestMs.store (now, std::memory_order_relaxed);
    refresh();
}

void SlotComponent::refresh()
{
    const bool emptyNow = readIsEmpty();
    auto* owner = channel.get();
    const auto* missing = emptyNow ? missingOwner() : nullptr;
    const auto name = missing != nullptr ? missing->slots[(size_t) slotIndex].missingName
                      : owner != nullptr && isSlotIndex (slotIndex) ? owner->getSlotPluginName (slotIndex)
                                                                    : juce::String();
    const bool bypassed = readSlotBypassed();
    const auto figures = emptyNow ? Figures {} : readFigures();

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
        showMissingName (record.missingName);
        nameLabel.setColour (juce::Label::textColourId, juce::Colour (missingNameColour));
        setTooltip (TRANS ("This plugin could not be loaded:") + " " + record.missingReason + "\n"
                    + TRANS ("Its settings stay in the session. Rescan (Plugin Manager) or reopen the session once "
                             "its file is back; right-click to remove it."));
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
    if (bypassed != bypassButton.getState())
        bypassButton.setStateSilently (bypassed);

    const bool capable = isSidechainCapable();
    const bool wasShown = sidechainShown;
    sidechainShown = capable;
    sidechainButton.setVisible (capable);
    sidechainButton.setToggleState (capable && isSidechainSourceSet(), juce::dontSendNotification);

    if (changed || capable != wasShown)
    {
        resized();
        repaint();
    }
}

void SlotComponent::showEmptyStatistics()
{
    if (statisticsHidden)
        return;
    statisticsLabel.setVisible (false);
    cpuBar.setVisible (false);
    statisticsHidden = true;
    lastMillisecondsKey = INT_MIN;
    lastStatisticsKey = INT_MIN;
}

void SlotComponent::showStatistics (const Figures& figures)
{
    const auto milliseconds = figures.latencySamples * 1000.0 / figures.sampleRate;
    const int millisecondsKey = wholeNumber (milliseconds * 100.0);
    const int wholeAverage = wholeNumber (figures.averagePercent);
    const int wholePeak = wholeNumber (figures.peakPercent);
    // The colour follows the exact peak: 100.4 % shows as 100 but is over.
    const bool over = figures.peakPercent > 100.0f;
    const int statisticsKey = (over ? 1 << 20 : 0) | ((wholePeak & 1023) << 10) | (wholeAverage & 1023);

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

    cpuBar.setValues (figures.averagePercent, figures.peakPercent);
    cpuBar.setVisible (true);
}

const RackChannel* SlotComponent::missingOwner() const
{
    const auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex) || ! owner->slots[(size_t) slotIndex].isMissing())
        return nullptr;
    return owner;
}

bool SlotComponent::readIsEmpty() const
{
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex) || owner->graph == nullptr)
        return true;
    return owner->graph->slotNodeIds[(size_t) slotIndex].uid == 0;
}

SlotComponent::Figures SlotComponent::readFigures() const
{
    Figures figures;
    auto* owner = channel.get();
    if (owner == nullptr || ! isSlotIndex (slotIndex))
        return figures;

    const auto node = owner->getSlotNode (slotIndex);
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    if (processor == nullptr)
        return figures;

    figures.latencySamples = juce::jmax (0, processor->getLatencySamples());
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
    if (empty)
        return false;
    const auto node = channel != nullptr ? channel->getSlotNode (slotIndex) : nullptr;
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    return processor != nullptr && ChannelGraph::takesSidechainInput (*processor);
}

bool SlotComponent::isSidechainSourceSet() const
{
    auto* owner = channel.get();
    return owner != nullptr && isSlotIndex (slotIndex) && owner->slots[(size_t) slotIndex].scSource >= 0;
}

void SlotComponent::paint (juce::Graphics& g)
{
    // A bypassed slot fills like any loaded one: bypass shows on its button.
    g.fillAll (juce::Colour (empty ? emptyFillColour : loadedFillColour));
    g.setColour (juce::Colour (outlineColour));
    g.drawRect (getLocalBounds(), 1);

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
    const float room = (float) nameLabel.getBorderSize().subtractedFrom (nameLabel.getLocalBounds()).getWidth()
                       / nameLabel.getMinimumHorizontalScale();
    nameLabel.setText (FittedText::nameBetween (nameLabel.getFont(), std::floor (room) - 1.0f, {}, name,
                                                " " + TRANS ("(missing)")),
                       juce::dontSendNotification);
}

void SlotComponent::resized()
{
    auto area = getLocalBounds().reduced (2);
    nameLabel.setBounds (area.removeFromTop (24));
    if (const auto* missing = empty ? missingOwner() : nullptr)
        showMissingName (missing->slots[(size_t) slotIndex].missingName);
    area.removeFromTop (2);
    statisticsLabel.setBounds (area.removeFromTop (16));
    area.removeFromTop (2);
    cpuBar.setBounds (area.removeFromTop (6));
    area.removeFromTop (2);

    buttonRowTop = area.getY();
    if (empty)
        return;

    auto row = area.removeFromTop (24);
    if (sidechainShown)
    {
        sidechainButton.setBounds (row.removeFromLeft ((row.getWidth() - 2) / 2));
        row.removeFromLeft (2);
    }
    bypassButton.setBounds (row);
}
} // namespace zq
