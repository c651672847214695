#include "engine/AudioThreadAffinitySetter.h"

#include "services/LogText.h"
#include "platform/ProcessControl.h"
#include "platform/ThreadControl.h"

namespace zq
{
using platform::ThreadControl;

namespace
{
juce::String hex (uint64_t value)
{
    return juce::String::toHexString ((juce::int64) value);
}
} // namespace

AudioThreadAffinitySetter::~AudioThreadAffinitySetter()
{
    leaveProAudioRegistration();
}

void AudioThreadAffinitySetter::audioDeviceIOCallbackWithContext (const float* const*, int,
                                                                  float* const* outputChannelData, int numOutputChannels,
                                                                  int numSamples,
                                                                  const juce::AudioIODeviceCallbackContext&)
{
    // As the first callback this one is handed the device's real outputs; the
    // player and the heartbeat are mixed in after it.
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (outputChannelData[channel] != nullptr && numSamples > 0)
            juce::FloatVectorOperations::clear (outputChannelData[channel], numSamples);

    if (firstCallbackDone.exchange (true, std::memory_order_acq_rel))
        return;

    configureCallbackThread();
}

void AudioThreadAffinitySetter::configureCallbackThread()
{
    juce::FloatVectorOperations::disableDenormalisedNumberSupport();

    auto& control = ThreadControl::get();
    AudioThreadDiagRecord record;
    record.threadId = ThreadControl::currentThreadId();
    callbackThreadId.store (record.threadId, std::memory_order_relaxed);
    record.priorityBefore = control.getCurrentThreadPriority();

    // The real core is pinned, also above 63; only the log's mask is limited
    // to processors 0 to 63.
    const int core = audioCore.load (std::memory_order_relaxed);
    record.audioCore = core;
    record.requestedAffinity = ThreadControl::maskOfCore (core);
    const auto affinity = control.pinCurrentThreadToCore (core);
    record.affinitySetOk = affinity.ok;
    record.previousAffinity = affinity.previousMask;

    record.setPriorityOk = control.setCurrentThreadTimeCritical().ok;
    record.priorityAfter = control.getCurrentThreadPriority();

    if (auto* previous = mmcssHandle.exchange (nullptr, std::memory_order_acq_rel))
        control.revertProAudioTask (previous);

    const auto registration = control.registerProAudioTask();
    mmcssHandle.store (registration.handle, std::memory_order_release);
    record.mmcssRegistered = registration.handle != nullptr;
    if (record.mmcssRegistered)
        record.mmcssPriorityOk = control.setProAudioPriority (registration.handle, ThreadControl::ProAudioPriority::critical);
    else
        record.mmcssError = registration.error;

    record.processPriorityClass = platform::ProcessControl::get().getPriorityClass();
    record.deviceStartCount = deviceStartCount.load (std::memory_order_acquire);

    // The one allocation on the audio thread here, once per device start.
    // Asking the desktop's real-time service is a bus round trip, which this
    // thread must never wait for: the message thread asks it by thread id.
    juce::MessageManager::callAsync ([record]() mutable {
        if (! record.setPriorityOk)
            askRealtimeService (record);
        juce::Logger::writeToLog (formatDiag (record));
    });
}

void AudioThreadAffinitySetter::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // A restarted driver may call back on a new thread: configure again.
    firstCallbackDone.store (false, std::memory_order_release);
    const int starts = deviceStartCount.fetch_add (1, std::memory_order_acq_rel) + 1;

    juce::String line = starts > 1 ? "[Diag] device start (RECONNECT #" + juce::String (starts - 1) + ")"
                                   : juce::String ("[Diag] device start (FIRST)");
    line << " name='" << (device != nullptr ? LogText::oneLine (device->getName()) : juce::String ("(null)")) << "'"
         << " sr=" << (device != nullptr ? device->getCurrentSampleRate() : 0.0)
         << " buf=" << (device != nullptr ? device->getCurrentBufferSizeSamples() : 0);

    // Not a real-time thread (normally the message thread): written at once.
    juce::Logger::writeToLog (line);
}

void AudioThreadAffinitySetter::audioDeviceStopped()
{
    firstCallbackDone.store (false, std::memory_order_release);
    leaveProAudioRegistration();
}

void AudioThreadAffinitySetter::leaveProAudioRegistration() noexcept
{
    if (auto* handle = mmcssHandle.exchange (nullptr, std::memory_order_acq_rel))
        ThreadControl::get().revertProAudioTask (handle);
}

void AudioThreadAffinitySetter::askRealtimeService (AudioThreadDiagRecord& record)
{
    auto& control = ThreadControl::get();
    const auto grant = control.requestTimeCriticalFromService (record.threadId);
    juce::Logger::writeToLog (platform::RealtimeKit::describe (record.threadId, grant));

    if (grant.realtime)
    {
        // What the "Pro Audio" registration stands for here is real-time
        // scheduling, which the thread now has.
        record.setPriorityOk = true;
        record.priorityAfter = control.getPriorityOfThreadId (record.threadId);
        record.mmcssRegistered = true;
        record.mmcssError = 0;
        record.mmcssPriorityOk = true;
    }
    else if (! record.mmcssRegistered)
    {
        record.mmcssError = (uint32_t) grant.error;
    }
}

juce::String AudioThreadAffinitySetter::formatDiag (const AudioThreadDiagRecord& record)
{
    juce::String line = record.deviceStartCount > 1 ? "[Diag] RECONNECT #" + juce::String (record.deviceStartCount - 1)
                                                    : juce::String ("[Diag] FIRST connection");
    line << " threadId=" << (juce::int64) record.threadId
         << " priorityBefore=" << record.priorityBefore
         << " priorityAfter=" << record.priorityAfter
         << " setPriOk=" << (record.setPriorityOk ? 1 : 0)
         << " pinnedToCore=" << record.audioCore
         << " affinitySetOk=" << (record.affinitySetOk ? 1 : 0)
         << " prevAffinity=0x" << hex (record.previousAffinity);

    // A processor above 63 has no bit in a 64-bit mask: name it instead.
    if (record.audioCore >= 0 && record.audioCore < 64)
        line << " requestedAffinity=0x" << hex (record.requestedAffinity);
    else
        line << " requestedAffinity=cpu" << record.audioCore;

    // In Linux's words: real-time scheduling and the process's nice value.
    line << " realtime=" << (record.mmcssRegistered ? "SCHED_FIFO" : "refused");
    if (record.mmcssRegistered)
        line << " rtPriorityOk=" << (record.mmcssPriorityOk ? 1 : 0);
    else
        line << " rtError=" << (juce::int64) record.mmcssError;

    line << " processNice="
         << platform::ProcessControl::niceValueOf ((platform::ProcessControl::PriorityClass) record.processPriorityClass);
    return line;
}
} // namespace zq
