/*
 * Finds how many samples of delay a plug-in reports right now. A visitor passed to the instance's
 * extensions asks a VST3 plug-in's audio processor directly. Any other processor falls back to the
 * framework's own figure. refresh() then writes that answer back into the processor, so later
 * readers of getLatencySamples() get the fresh value.
 */
#include "engine/PluginLatency.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <optional>

namespace zq
{
namespace
{
struct Vst3LatencyQuestion final : juce::ExtensionsVisitor
{
    void visitVST3Client (const VST3Client& client) override
    {
        if (auto* component = client.getIComponentPtr())
            if (Steinberg::FUnknownPtr<Steinberg::Vst::IAudioProcessor> audio (component); audio != nullptr)
                answer = (int) audio->getLatencySamples();
    }

    std::optional<int> answer;
};
} // namespace

int PluginLatency::ask (juce::AudioProcessor& processor)
{
    if (auto* instance = dynamic_cast<juce::AudioPluginInstance*> (&processor))
    {
        Vst3LatencyQuestion question;
        instance->getExtensions (question);
        // Only a VST3 client fills the answer; other formats leave it empty and take the fallback
        // below. Either way a negative report is clamped to 0.
        if (question.answer.has_value())
            return juce::jmax (0, *question.answer);
    }
    return juce::jmax (0, processor.getLatencySamples());
}

int PluginLatency::refresh (juce::AudioProcessor& processor)
{
    const int latency = ask (processor);
    // Written only when it differs from the framework's figure, so an unchanged latency calls no
    // setter.
    if (processor.getLatencySamples() != latency)
        processor.setLatencySamples (latency);
    return latency;
}
} // namespace zq
