#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace zq
{
// The rack's fixed-tempo transport: always playing, always 4/4, at the tempo
// that tap tempo last wrote. Every channel graph and every slot plug-in reads
// it, so plug-ins that follow the host tempo follow the tapped one.
class TempoPlayHead : public juce::AudioPlayHead
{
public:
    TempoPlayHead();
    ~TempoPlayHead() override = default;

    juce::Optional<PositionInfo> getPosition() const override;

    // Written with one release store by tap tempo, read with one load per call,
    // so a block sees either the old or the new tempo, never a torn value.
    std::atomic<float> tempoBpm { 120.0f };

private:
    PositionInfo fixedPart; // 4/4 and playing

    JUCE_DECLARE_NON_COPYABLE (TempoPlayHead)
};
} // namespace zq
