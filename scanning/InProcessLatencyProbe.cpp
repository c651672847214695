#include "scanning/InProcessLatencyProbe.h"

#include "platform/ModulePin.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zq
{
// What the waiting thread and the posted job share. The job holds it by
// shared pointer, so it may run (and find itself dropped) after the waiter
// has gone.
struct InProcessLatencyProbe::Job
{
    enum class State
    {
        pending,
        running,
        finished,
        dropped
    };

    std::mutex mutex;
    std::condition_variable changed;
    State state = State::pending;
    Outcome outcome;

    // The job's side: true when it may run, which it then does to the end.
    bool begin()
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (state != State::pending)
            return false;
        state = State::running;
        return true;
    }

    void finish (Outcome result)
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            outcome = std::move (result);
            state = State::finished;
        }
        changed.notify_all();
    }
};

InProcessLatencyProbe::Outcome InProcessLatencyProbe::measure (juce::AudioPluginFormatManager& formats,
                                                               const juce::PluginDescription& description,
                                                               const std::function<bool()>& shouldStop,
                                                               FaultTrap::Translator translate)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
        return {}; // no message thread to run plug-in code on: nothing measured

    if (messageManager->isThisTheMessageThread())
        return measureHere (formats, description, translate);

    auto job = std::make_shared<Job>();
    const bool posted = juce::MessageManager::callAsync ([job, &formats, description, translate] {
        if (job->begin())
            job->finish (measureHere (formats, description, translate));
    });
    if (! posted)
        return {};

    std::unique_lock<std::mutex> lock (job->mutex);
    for (;;)
    {
        if (job->state == Job::State::finished)
            return job->outcome;

        // Given up also while it runs (the message thread may be stopping
        // the scan from a loop nested inside the plug-in's own call): the
        // job touches nothing but its shared state once it has begun.
        if (shouldStop && shouldStop())
        {
            if (job->state == Job::State::pending)
                job->state = Job::State::dropped;
            return {};
        }
        job->changed.wait_for (lock, std::chrono::milliseconds (50));
    }
}

InProcessLatencyProbe::Outcome InProcessLatencyProbe::measureHere (juce::AudioPluginFormatManager& formats,
                                                                   const juce::PluginDescription& description,
                                                                   FaultTrap::Translator translate)
{
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::String error;
    int latency = 0;

    try
    {
        // The framework's host also asks the plug-in for its state while it
        // creates the instance: creation is plug-in code too.
        FaultTrap::run ([&] { instance = formats.createPluginInstance (description, sampleRate, blockSize, error); },
                        translate);

        if (instance == nullptr)
        {
            Outcome failed;
            failed.kind = Outcome::Kind::creationFailed;
            failed.text = error;
            return failed;
        }

        const int inputs = juce::jmin (description.numInputChannels, maxChannels);
        const int outputs = juce::jmin (description.numOutputChannels, maxChannels);
        FaultTrap::run (
            [&] {
                instance->setPlayConfigDetails (inputs, outputs, sampleRate, blockSize);
                instance->prepareToPlay (sampleRate, blockSize);
                latency = instance->getLatencySamples();
                instance->releaseResources();
                instance.reset(); // the plug-in's destructor runs in here, trapped
            },
            translate);
    }
    catch (const std::exception& e)
    {
        quarantine (instance, description);
        const char* text = e.what();
        return crashedWith (text != nullptr ? juce::String::fromUTF8 (text) : juce::String());
    }
    catch (...)
    {
        quarantine (instance, description);
        return crashedWith ("unknown exception");
    }

    Outcome measured;
    measured.kind = Outcome::Kind::measured;
    measured.latency = juce::jmax (0, latency);
    return measured;
}

// The instance is never called or deleted again, and its module stays
// loaded, so that what the plug-in left running keeps its code.
void InProcessLatencyProbe::quarantine (std::unique_ptr<juce::AudioPluginInstance>& instance,
                                        const juce::PluginDescription& description)
{
    (void) instance.release();
    if (juce::File::isAbsolutePath (description.fileOrIdentifier))
        ModulePin::pinModulesFrom (juce::File (description.fileOrIdentifier));
}

InProcessLatencyProbe::Outcome InProcessLatencyProbe::crashedWith (const juce::String& text)
{
    Outcome crashed;
    crashed.kind = Outcome::Kind::crashed;
    crashed.text = text;
    return crashed;
}
} // namespace zq
