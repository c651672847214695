#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace zq
{
// The id of a host action that a MIDI control can drive: "bypassAll",
// "muteAll", "muteEnable", "tapTempo", "snapshotNext", "snapshotPrev", or
// "channelMute" / "channelBypass" followed by ":" and the engine's channel
// index from 0. The manager treats it as an opaque text.
using MidiLearnAction = juce::String;

// Maps notes and controllers of the enabled MIDI inputs to host actions.
// Learning captures the next note-on or controller message for a pending
// action; every later message that matches a mapping posts the mapping's
// action to the message thread, where onAction carries it out. The list lives
// in the user setting "midiLearnMappings"; a stored list that cannot be read
// is kept under "midiLearnMappingsUnreadable".
//
// handleIncomingMidiMessage runs on the framework's MIDI input thread; every
// other operation belongs to the message thread.
class MidiLearnManager : public juce::MidiInputCallback,
                         public juce::ChangeBroadcaster
{
public:
    struct Mapping
    {
        MidiLearnAction action;
        int type = 0;        // 0 controller, 1 note
        int channel = 0;     // 0 any channel, 1 to 16 that MIDI channel only
        int number = 0;      // controller or note number
        int threshold = 64;  // a controller fires from this value up; unused for notes
    };

    // The action callback. The main component installs it while MIDI may
    // already be arriving, so setting and reading it are made safe across
    // threads; callers assign a function (or nullptr) as to a plain field.
    class ActionCallback
    {
    public:
        using Function = std::function<void (juce::String)>;

        ActionCallback() = default;
        ActionCallback& operator= (Function newFunction);

        Function get() const;
        explicit operator bool() const;

    private:
        mutable std::mutex mutex;
        Function function;

        JUCE_DECLARE_NON_COPYABLE (ActionCallback)
    };

    // The most mappings read from the settings: one for every source a learn
    // can capture (notes and controllers, 16 channels, 128 numbers each).
    static constexpr int maxMappings = 2 * 16 * 128;

    // settings: the user settings file, not owned, may be null (then nothing
    // is read or stored). Reads the stored mappings.
    explicit MidiLearnManager (juce::PropertiesFile* settings);
    ~MidiLearnManager() override;

    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    void loadMappings();
    void saveMappings();

    // replaceIndex -1 (or any index outside the list) appends a new mapping;
    // an index inside the list re-learns that mapping's source.
    void startLearning (const MidiLearnAction& action, int replaceIndex);
    void cancelLearning();
    bool isLearning() const;

    int getNumMappings() const;
    Mapping getMapping (int index) const;
    void removeMapping (int index);
    void clearMappings();

    ActionCallback onAction;

private:
    struct MessageBytes
    {
        int status = 0;
        int data1 = 0;
        int data2 = 0;
    };

    static MessageBytes bytesOf (const juce::MidiMessage& message);
    static bool isCapturable (const MessageBytes& bytes);
    static bool matches (const Mapping& mapping, const MessageBytes& bytes);

    void captureForLearning (const MessageBytes& bytes);
    void dispatchMatchingActions (const MessageBytes& bytes);
    void postSaveAndAnnounce (bool listChanged);
    std::unique_ptr<juce::XmlElement> createMappingsXml() const;

    juce::PropertiesFile* const settings;
    juce::CriticalSection lock;
    juce::Array<Mapping> mappings;
    std::atomic<bool> learning { false };
    MidiLearnAction pendingAction;
    int replaceIndex = -1;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MidiLearnManager)
    JUCE_DECLARE_NON_COPYABLE (MidiLearnManager)
};
} // namespace zq
