#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>

namespace zq
{
// Hears the user's parameter edits in the rack's plug-ins and turns them into
// one "the session changed" call on the message thread. An edit is a change
// gesture (a knob grabbed in the plug-in's editor or in the generic editor):
// plain value changes also come from the host putting a stored state back,
// from the bypass parameter and from plug-ins' meter outputs, none of which
// the user made. Plug-ins may report from any thread, so the listener only
// raises a flag; a message-thread timer takes it, so a drag of a knob is one
// call.
class PluginEditWatch : private juce::AudioProcessorListener,
                        private juce::Timer
{
public:
    static constexpr int pollIntervalMs = 250;

    explicit PluginEditWatch (std::function<void()> onEdited);
    ~PluginEditWatch() override;

    // Message thread. Watching the same processor twice is harmless.
    void watch (juce::AudioProcessor& processor);
    void unwatch (juce::AudioProcessor& processor);

private:
    void noteChange();
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { noteChange(); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { noteChange(); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void timerCallback() override;

    std::function<void()> onEdited;
    std::atomic<bool> changed { false };

    JUCE_DECLARE_NON_COPYABLE (PluginEditWatch)
};
} // namespace zq
