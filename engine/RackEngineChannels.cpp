#include "engine/RackEngine.h"

#include "engine/ChannelGraph.h"
#include "engine/ChannelMuteProcessor.h"
#include "engine/CpuTopology.h"
#include "engine/EngineEditLock.h"
#include "engine/PeakMeterProcessor.h"
#include "engine/RackChannel.h"
#include "engine/RackStateXml.h"
#include "engine/WorkerPoolLogReporter.h"
#include "platform/FastTicks.h"
#include "services/EntryProblemLog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace zq
{
//==============================================================================
// Channel operations.

int RackEngine::findFreeRun (const std::vector<bool>& used, int width, int available)
{
    if (width <= 0)
        return 0;

    for (int start = 0; start + width <= available; ++start)
    {
        bool free = true;
        for (int j = 0; j < width && free; ++j)
            free = ! used[(size_t) (start + j)];
        if (free)
            return start;
    }
    return -1;
}

void RackEngine::noteHeldForConfigMode (const juce::String& channelName, const juce::String& pluginName)
{
    heldForConfigModeUntold.add (channelName + ": " + pluginName);
}

juce::StringArray RackEngine::takeHeldForConfigMode()
{
    return std::exchange (heldForConfigModeUntold, {});
}

int RackEngine::addChannel (int width)
{
    width = width == 2 ? 2 : 1;

    std::vector<bool> inputsUsed ((size_t) juce::jmax (0, numPhysicalInputs), false);
    std::vector<bool> outputsUsed ((size_t) juce::jmax (0, numPhysicalOutputs), false);

    for (const auto& channel : channels)
    {
        if (channel == nullptr)
            continue;
        for (int j = 0; j < channel->numChannels; ++j)
        {
            const int in = channel->firstInputCh + j;
            const int out = channel->firstOutputCh + j;
            if (channel->firstInputCh >= 0 && in < numPhysicalInputs)
                inputsUsed[(size_t) in] = true;
            if (channel->firstOutputCh >= 0 && out < numPhysicalOutputs)
                outputsUsed[(size_t) out] = true;
        }
    }

    const int firstIn = findFreeRun (inputsUsed, width, numPhysicalInputs);
    const int firstOut = findFreeRun (outputsUsed, width, numPhysicalOutputs);

    if (firstIn < 0 || firstOut < 0)
        EntryProblemLog::write ("RackEngine: no free physical channels for " + juce::String (width)
                                + "-ch channel - creating channel with "
                                + (firstIn < 0 ? juce::String ("no input") : "input " + juce::String (firstIn + 1))
                                + " / "
                                + (firstOut < 0 ? juce::String ("no output") : "output " + juce::String (firstOut + 1)));

    const EngineEditLock sl (*this, "Adding a channel");
    if (! sl.isHeld())
        return -1;

    auto channel = std::make_unique<RackChannel> (*this, width);
    channel->firstInputCh = firstIn;
    channel->firstOutputCh = firstOut;
    for (auto& slot : channel->slots)
        slot.nodeId = 0;

    if (auto* meter = channel->graph->getInputMeter())
        meter->active = firstIn >= 0;
    if (auto* meter = channel->graph->getOutputMeter())
        meter->active = firstOut >= 0;
    // Under Bypass All or Mute All no channel plays before it is switched
    // by hand, stored ones included: their stored flags come after this.
    globalSwitches.holdNewChannel (*channel);

    channels.push_back (std::move (channel));
    rebuildChannelResources (channels.size(), blockSize);
    prepareChannelGraph (*channels.back());
    updateOutputTapInUse();
    announceEdit();

    return (int) channels.size() - 1;
}

bool RackEngine::removeChannel (int index)
{
    std::unique_ptr<RackChannel> removed; // destroyed once the engine lock is released
    {
        if (index < 0 || index >= (int) channels.size())
            return false;
        const EngineEditLock sl (*this, "Removing channel " + juce::String (index + 1));
        if (! sl.isHeld())
            return false;

        updateSidechainsForRemovedChannel (index);
        removed = std::move (channels[(size_t) index]);
        channels.erase (channels.begin() + index);
        rebuildChannelResources (channels.size(), blockSize);
    }
    announceEdit();
    return true;
}

void RackEngine::updateSidechainsForRemovedChannel (int removed)
{
    for (int c = 0; c < (int) channels.size(); ++c)
    {
        if (c == removed || channels[(size_t) c] == nullptr)
            continue;

        const juce::ScopedLock sl (getCallbackLock());
        auto& channel = *channels[(size_t) c];

        for (auto& slot : channel.slots)
        {
            if (slot.scSource == removed)
            {
                slot.scSource = -1;
                slot.scTap = RackChannel::tapOutput;
            }
        }
        updateOutputTapInUse();

        // Later channels move down by one: keep naming the same source.
        for (auto& slot : channel.slots)
            if (slot.scSource > removed)
                --slot.scSource;
    }

    updateOutputTapInUse();
}

bool RackEngine::removeAllChannels()
{
    const bool dropped = dropAllChannels();
    announceChannelListRebuilt();
    return dropped;
}

void RackEngine::announceChannelListRebuilt()
{
    if (! channelListRebuildPending)
        return;
    channelListRebuildPending = false;
    if (onChannelListRebuilt)
        onChannelListRebuilt();
}

bool RackEngine::dropAllChannels()
{
    // Outside the engine lock: the views' work must not hold the audio back.
    channelListRebuildPending = true;
    if (onChannelListReplaced)
        onChannelListReplaced();

    // The channels, and the plug-ins in them, are destroyed once the engine
    // lock is released: a plug-in whose destructor faults or hangs must not
    // leave the audio thread locked out.
    std::vector<std::unique_ptr<RackChannel>> removed;
    {
        // Never destroyed under a block: one stuck inside a plug-in keeps
        // the rack as it is.
        const EngineEditLock sl (*this, "Replacing the rack's channels");
        if (! sl.isHeld())
        {
            announceChannelListRebuilt();
            return false;
        }
        removed.swap (channels);
        rebuildChannelResources (0, blockSize);
        updateOutputTapInUse();
    }

    for (auto& channel : removed)
        channel.reset();
    announceEdit();
    return true;
}

bool RackEngine::isRefusedBlockStillInside() const
{
    return blockStuckAtRefusal.has_value() && *blockStuckAtRefusal == blocksBegun.load (std::memory_order_acquire);
}

void RackEngine::updateOutputTapInUse()
{
    bool inUse = false;
    for (const auto& channel : channels)
    {
        if (channel == nullptr)
            continue;
        for (const auto& slot : channel->slots)
            inUse = inUse || (slot.scSource >= 0 && slot.scTap == RackChannel::tapOutput);
    }
    outputTapInUse.store (inUse);
}

bool RackEngine::wouldCreateFeedbackLoop (int target, int source) const
{
    if (target < 0 || source < 0)
        return false;
    if (target == source)
        return true;

    const int count = (int) channels.size();
    if (target >= count || source >= count)
        return false;

    // Does the source already depend, through output routes, on the target?
    std::vector<bool> visited ((size_t) count, false);
    std::vector<int> stack { source };
    visited[(size_t) source] = true;

    while (! stack.empty())
    {
        const int current = stack.back();
        stack.pop_back();

        if (current == target)
            return true;

        if (channels[(size_t) current] == nullptr)
            continue;

        for (const auto& slot : channels[(size_t) current]->slots)
        {
            const int next = slot.scSource;
            if (slot.scTap == RackChannel::tapOutput && next >= 0 && next < count && ! visited[(size_t) next])
            {
                visited[(size_t) next] = true;
                stack.push_back (next);
            }
        }
    }
    return false;
}

void RackEngine::setMuteEnabled (bool enabled)
{
    if (muteEnabled.exchange (enabled) == enabled)
        return;

    // Each mute flag is the processor's own atomic, which Mute All writes
    // without the engine lock too: the switch answers while a block is stuck
    // inside a plug-in and holds that lock.
    for (auto& channel : channels)
        if (channel != nullptr && channel->graph != nullptr)
            if (auto* mute = channel->graph->getMuteProcessor())
                mute->muted = channel->muted && enabled;
    // Every start begins with it off: a session stores it only as what
    // Mute All gives back.
    announceChange();
}
} // namespace zq
