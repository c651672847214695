#include "engine/TempoPlayHead.h"

namespace zq
{
juce::Optional<juce::AudioPlayHead::PositionInfo> TempoPlayHead::getPosition() const
{
    PositionInfo position;
    position.setTimeSignature (TimeSignature { 4, 4 });
    position.setBpm ((double) tempoBpm.load (std::memory_order_acquire));
    position.setIsPlaying (true);
    return position;
}
} // namespace zq
