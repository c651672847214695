#pragma once

#include "engine/ChannelGraph.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>

namespace zq
{
class RackEngine;

// One rack channel: a mono or stereo column fed from one or two physical
// inputs, five insert slots, one or two physical outputs. It holds what the
// user set up and turns every change into a change of its ChannelGraph under
// the right locks (the rack engine's first, then the graph's). Every operation
// runs on the message thread.
class RackChannel
{
public:
    static constexpr int numSlots = ChannelGraph::numSlots;

    // Where a sidechain is taken from the source channel.
    static constexpr int tapInput = 0;  // its input, before its plug-ins
    static constexpr int tapOutput = 1; // its output after its plug-ins

    struct Slot
    {
        int index = 0;
        juce::uint32 nodeId = 0; // the plug-in's graph node; 0 = empty
        bool bypassed = false;   // the user's bypass of this slot
        juce::PluginDescription description;
        int scSource = -1; // sidechain source channel index; -1 = none
        int scTap = tapOutput;
    };

    struct SidechainRoute
    {
        int sourceChannel = -1;
        int tap = tapOutput;
    };

    RackChannel (RackEngine& engine, int numChannels);
    ~RackChannel();

    juce::String getDisplayName() const;
    juce::String getDefaultName() const;
    void setName (const juce::String& newName);

    void setFirstInputChannel (int channel);
    void setFirstOutputChannel (int channel);

    juce::AudioProcessorGraph::Node::Ptr getSlotNode (int slot) const;
    juce::String getSlotPluginName (int slot) const;
    juce::PluginDescription getSlotDescription (int slot) const;

    // Puts a ready (created, set up and prepared) plug-in instance into a
    // slot, replacing what it holds: under the rack engine's lock, then the
    // graph's. The one way an instance enters the graph; the asynchronous load
    // road ends here. False when nothing was inserted (the instance is gone).
    bool insertPluginInstance (int slot, std::unique_ptr<juce::AudioProcessor> instance,
                               const juce::PluginDescription& description);

    void unloadSlot (int slot);
    bool moveSlot (int from, int to);
    void updateMidiInputFlag();

    void setChannelBypassed (bool shouldBeBypassed);
    void applySlotBypass (int slot);
    void setMuted (bool shouldBeMuted);

    // Empty on success, else the reason the route was refused.
    juce::String setSidechainSource (int slot, SidechainRoute route);
    bool validateSidechainRoute (int slot);

    // This channel's position in the engine's list; -1 when it is not there.
    int getChannelIndex() const;

    RackEngine* const engine;
    const int numChannels; // 1 mono, 2 stereo
    std::array<Slot, numSlots> slots;
    int firstInputCh = 0;  // first physical input; -1 = none
    int firstOutputCh = 0; // first physical output; -1 = none
    std::unique_ptr<ChannelGraph> graph;
    std::atomic<bool> channelBypassed { false };
    bool muted = false;
    bool hasMidiPlugin = false;
    juce::String name;
    juce::uint32 colourTag = 0;

private:
    void applyEffectiveBypass (int slot);

    JUCE_DECLARE_WEAK_REFERENCEABLE (RackChannel)
    JUCE_DECLARE_NON_COPYABLE (RackChannel)
};
} // namespace zq
