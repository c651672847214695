// Dragging a loaded slot onto another: within one channel the two swap,
// across channels the plug-in moves with its state, bypass and sidechain
// route, and with Alt held it is copied. A drag that no slot takes ends in
// the main component, which asks whether to remove the plug-in.

#include "ui/rack/SlotComponent.h"

#include "app/Alerts.h"
#include "app/KeyModifiers.h"
#include "app/LogText.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "ui/rack/PluginWindowList.h"

namespace zq
{
void SlotComponent::mouseDrag (const juce::MouseEvent& event)
{
    if (empty || dragging)
        return;
    const auto travelled = event.getPosition() - mouseDownPosition;
    if (travelled.x * travelled.x + travelled.y * travelled.y < dragStartDistanceSquared)
        return;

    auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this);
    if (container == nullptr)
        return;

    dragging = true;
    dropAccepted = false;
    container->startDragging (juce::var (dragDescription), this, juce::ScaledImage(), false, nullptr,
                              &event.source);
}

bool SlotComponent::isInterestedInDragSource (const SourceDetails& details)
{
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
        if (targetChannel->moveSlot (from, to))
        {
            targetChannel->engine->markSessionEdited();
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
            explainRefusedSwap();
            return;
        }
    }
    else if (isLoadBlockedInLiveMode (sourceChannel->getSlotDescription (from)))
    {
        return;
    }

    const auto xml = sourceChannel->saveSlotToXml (from);
    if (xml == nullptr)
        return;

    closeEditorOf (*targetChannel, to);

    // A move empties the source only once the target has the plug-in: a
    // load that fails must not lose it, nor its settings.
    const auto name = sourceChannel->getSlotPluginName (from);
    const auto sourceNode = sourceChannel->getSlotNode (from);
    const juce::WeakReference<RackChannel> movedFrom (copy ? nullptr : sourceChannel);
    const bool accepted = targetChannel->restoreSlotFromXml (to, *xml, nullptr,
        [name, movedFrom, from, rack = juce::WeakReference<RackEngine> (targetChannel->engine),
         movedNode = sourceNode != nullptr ? sourceNode->nodeID : juce::AudioProcessorGraph::NodeID()]
        (const RackChannel::SlotOutcome& outcome)
        {
            const auto pluginName = outcome.pluginName.isNotEmpty() ? outcome.pluginName : name;
            onLoadFinished (rack.get(), pluginName, outcome.error);
            auto* origin = movedFrom.get();
            if (origin == nullptr)
                return;
            // Only the plug-in that was dragged, if the slot still holds it.
            const auto node = origin->getSlotNode (from);
            if (node == nullptr || node->nodeID != movedNode)
                return;
            if (outcome.loaded())
                origin->unloadSlot (from);
            else
                juce::Logger::writeToLog ("ZQCorvane: '" + LogText::oneLine (pluginName) + "' was not moved: it stays in slot "
                                          + juce::String (from + 1) + " of channel '"
                                          + LogText::oneLine (origin->getDisplayName()) + "'.");
        });
    if (accepted)
        targetChannel->engine->markSessionEdited();
}

void SlotComponent::closeEditorOf (RackChannel& owner, int index)
{
    if (const auto node = owner.getSlotNode (index))
        windowList.closeWindowsForNode (node->nodeID);
}

void SlotComponent::explainRefusedSwap()
{
    Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, TRANS ("Slots not swapped"),
                         TRANS ("A plugin with a sidechain source cannot change places with another plugin of its "
                                "channel. Set its sidechain source to (none) first, or drop it onto an empty slot."));
}
} // namespace zq
