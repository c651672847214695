#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>

namespace zq
{
// The device's own driver thread calls the audio callbacks, so the program
// cannot create it with the settings it wants. Registered as the device's
// first callback, this one sets the thread up on the first block after every
// device start: denormals flushed, pinned to the audio core, time-critical
// priority and the "Pro Audio" multimedia registration. What it found goes to
// the message thread as one record, which writes the "[Diag]" line there; the
// audio thread itself never writes the log. Where the system refuses the
// priority, the message thread asks the desktop's real-time service for the
// callback thread before it writes the line.
class AudioThreadAffinitySetter final : public juce::AudioIODeviceCallback
{
public:
    // What the first block of one device start found and did.
    struct AudioThreadDiagRecord
    {
        int32_t deviceStartCount = 0;
        uint32_t threadId = 0;
        int32_t priorityBefore = 0;
        int32_t priorityAfter = 0;
        bool setPriorityOk = false;
        bool affinitySetOk = false;
        uint64_t requestedAffinity = 0;  // 0 for a core above 63 (no bit fits)
        uint64_t previousAffinity = 0;   // cores 0..63; 0 when the call failed
        bool mmcssRegistered = false;
        uint32_t mmcssError = 0;         // 0 when registered
        bool mmcssPriorityOk = false;
        uint32_t processPriorityClass = 0;
        int32_t audioCore = 0;
    };

    AudioThreadAffinitySetter() = default;
    ~AudioThreadAffinitySetter() override;

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    // The logical processor the callback thread is pinned to; the engine sets
    // it after construction, before the callback is registered.
    void setAudioCore (int core) noexcept { audioCore.store (core, std::memory_order_relaxed); }
    int getAudioCore() const noexcept { return audioCore.load (std::memory_order_relaxed); }

    int getDeviceStartCount() const noexcept { return deviceStartCount.load (std::memory_order_relaxed); }
    // The kernel id of the thread the device called back on at its last
    // start; 0 before the first block.
    uint32_t getCallbackThreadId() const noexcept { return callbackThreadId.load (std::memory_order_relaxed); }

    // The "[Diag] FIRST connection ..." / "[Diag] RECONNECT #n ..." line.
    static juce::String formatDiag (const AudioThreadDiagRecord& record);

private:
    void configureCallbackThread();
    // Message thread, for a callback thread the system refused time-critical
    // scheduling: asks the desktop's real-time service for it by thread id,
    // logs what that did and completes the record with the outcome.
    static void askRealtimeService (AudioThreadDiagRecord& record);
    void leaveProAudioRegistration() noexcept;

    std::atomic<bool> firstCallbackDone { false };
    std::atomic<int32_t> audioCore { 1 };
    std::atomic<int32_t> deviceStartCount { 0 };
    std::atomic<uint32_t> callbackThreadId { 0 };
    // Written by the audio thread on its first block and by the thread that
    // stops the device; the device is stopped while the latter touches it.
    std::atomic<void*> mmcssHandle { nullptr };

    JUCE_DECLARE_NON_COPYABLE (AudioThreadAffinitySetter)
};
} // namespace zq
