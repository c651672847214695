#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <vector>

namespace zq
{
// Hears the user's edits inside the rack's plug-ins and turns them into one
// "a plug-in changed" call on the message thread. An edit is a change
// gesture (a knob grabbed in the plug-in's editor or in the generic editor),
// a change of state that no parameter holds, which the plug-in reports
// itself, or a program, preset or parameter value that reads differently
// from what the watch last saw of the plug-in.
//
// Reports of a program or a value alone prove nothing: the framework reports
// every restart a plug-in asks for as a program change (a preset chosen, but
// also a latency change), and a plug-in tells back a state the host just
// gave it, often later and from its own thread. So they only make the watch
// look again; the host's putting a state back is taken as seen, and the
// bypass parameter and meter outputs are not looked at.
//
// Plug-ins report from any thread, the audio thread included, so the
// listener only raises flags; a message-thread timer takes them, so a drag
// of a knob is one call.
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

    // Takes the flags raised since the timer last did, at once: an edit made
    // just before a question about unsaved changes is counted by it.
    // Message thread.
    void takeReports();

    // The host gave the plug-in a state of its own: what the plug-in now
    // holds, and tells of later, is no edit. Message thread.
    void acceptCurrentState (juce::AudioProcessor& processor);

    // While one lives, what the plug-ins report is the host's own doing (a
    // state handed over, a parameter flush, a device start that prepares
    // them again) and no edit. Any thread; scopes nest.
    class ScopedHostCall
    {
    public:
        explicit ScopedHostCall (PluginEditWatch& watchToUse);
        ~ScopedHostCall();

    private:
        PluginEditWatch& watch;

        JUCE_DECLARE_NON_COPYABLE (ScopedHostCall)
    };

private:
    // What the watch last saw of a plug-in: its program and the values of
    // the parameters a preset sets (not its bypass, not its meters).
    struct Picture
    {
        int program = 0;
        std::vector<float> values;
        bool operator== (const Picture& other) const;
    };
    static Picture pictureOf (juce::AudioProcessor& processor);

    void raise (std::atomic<bool>& flag);
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { raise (reported); }
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { raise (edited); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { raise (edited); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override;
    void timerCallback() override;
    // True when a watched plug-in reads differently from its picture; every
    // picture is taken anew.
    bool anyPictureChanged();

    std::function<void()> onEdited;
    std::atomic<bool> edited { false };
    std::atomic<bool> reported { false };
    std::atomic<int> hostCalls { 0 };
    std::map<juce::AudioProcessor*, Picture> pictures; // message thread only

    JUCE_DECLARE_NON_COPYABLE (PluginEditWatch)
};
} // namespace zq
