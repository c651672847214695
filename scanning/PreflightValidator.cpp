#include "scanning/PreflightValidator.h"

#include "services/LogText.h"
#include "services/SettingsFileWriter.h"
#include "services/StoredXml.h"
#include "services/XmlChildAppender.h"
#include "scanning/PluginScanManager.h"
#include "scanning/PluginScanRequest.h"
#include "scanning/PluginScannerCoordinator.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace zq
{
namespace
{
constexpr const char* enabledKey = "preflightSubprocessEnabled";

constexpr const char* preflightCacheKey = "preflightValidatedCache";
constexpr const char* hostShuttingDown = "host shutting down";

std::atomic<int> probeTimeoutSetting { PreflightValidator::Timeouts().probeMs };
std::atomic<int> shutdownWaitSetting { PreflightValidator::Timeouts().shutdownWaitMs };

// A child process by a handle that names it alone: once the child has been
// reaped its pid may go to another process, the handle never does.
class ChildProcessHandle
{
public:
    ChildProcessHandle() = default;
    ~ChildProcessHandle() { release(); }

    // Called while the child is known not to be reaped yet.
    void watch (pid_t pid)
    {
        if (pid == watchedPid)
            return;
        release();
        watchedPid = pid;
        if (pid > 0)
            descriptor = (int) syscall (SYS_pidfd_open, pid, 0);
    }

    void kill() const
    {
        if (descriptor >= 0)
            syscall (SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0);
    }

private:
    void release()
    {
        if (descriptor >= 0)
            close (descriptor);
        descriptor = -1;
        watchedPid = -1;
    }

    pid_t watchedPid = -1;
    int descriptor = -1;

    JUCE_DECLARE_NON_COPYABLE (ChildProcessHandle)
};

PreflightValidator::FileSignature signatureOf (const juce::File& file)
{
    struct stat info {};
    if (file == juce::File() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return {};
    return { (juce::int64) info.st_size,
             (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) info.st_mtim.tv_nsec / 1000000 };
}

// Where the framework's VST3 host loads a bundle's code from.
juce::File bundleModuleFile (const juce::File& bundle)
{
    utsname system {};
    if (uname (&system) != 0)
        return {};
    return bundle.getChildFile ("Contents")
        .getChildFile (juce::String (system.machine) + "-linux")
        .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

juce::int64 readInt64Attribute (const juce::XmlElement& element, const char* name)
{
    return element.getStringAttribute (name).getLargeIntValue();
}

std::string keyOf (const juce::PluginDescription& description)
{
    return PluginScanManager::getPluginKey (description).toStdString();
}
} // namespace

// What jobs work with. The validator and its running jobs share it, so a job
// that outlives the validator's wait at shutdown still finds it whole.
struct PreflightValidator::State
{
    // Held by one job for its whole probe, so that probes run one at a time
    // through the one child.
    std::mutex probeMutex;
    std::unique_ptr<PluginScannerCoordinator> coordinator;

    std::mutex cacheMutex;
    std::unordered_map<Key, FileSignature> cache;

    std::atomic<int> activeJobs { 0 };

    // The probing job's stop question, asked while it waits for the child: it
    // alone changes the coordinator, so the child seen here is not reaped
    // yet. Once shutdown has cancelled the jobs, a child that shows up here
    // is ended at once.
    bool watchChildAndCheckCancelled()
    {
        const auto pid = coordinator != nullptr ? coordinator->getChildPid() : (pid_t) -1;
        std::lock_guard<std::mutex> lock (childMutex);
        child.watch (pid);
        if (cancelled)
            child.kill();
        return cancelled;
    }

    bool isCancelled()
    {
        std::lock_guard<std::mutex> lock (childMutex);
        return cancelled;
    }

    void cancelAndEndChild()
    {
        std::lock_guard<std::mutex> lock (childMutex);
        cancelled = true;
        child.kill();
    }

private:
    std::mutex childMutex;
    bool cancelled = false;
    ChildProcessHandle child;
};

struct PreflightValidator::Job
{
    std::shared_ptr<State> state;
    juce::WeakReference<PreflightValidator> validator; // resolved only on the message thread
    juce::PluginDescription description;
    int timeoutMs = 0;
    Callback onDone;
};

namespace
{
// Every answer reaches the caller through the message loop, never from
// inside the request. saveCache stores the cache first, when the validator
// is still there.
void postPreflightOutcome (juce::WeakReference<PreflightValidator> validator, bool saveCache,
                           PreflightValidator::Callback onDone, bool ok, const juce::String& error)
{
    juce::MessageManager::callAsync ([validator, saveCache, done = std::move (onDone), ok, error]
    {
        if (saveCache)
            if (auto* owner = validator.get())
                owner->saveCache();
        if (done)
            done (ok, error);
    });
}

void logFailedValidation (const juce::PluginDescription& description, const juce::String& error)
{
    juce::Logger::writeToLog ("[Preflight] '" + LogText::oneLine (description.name) + "' FAILED validation: "
                              + LogText::oneLine (error));
}

void readProbeOutcome (PluginScannerCoordinator::Exchange& exchange, bool& ok, juce::String& error)
{
    using Outcome = PluginScannerCoordinator::Outcome;
    switch (exchange.outcome)
    {
        case Outcome::replied:
        {
            const auto* reply = exchange.reply.get();
            if (reply == nullptr || reply->getTagName() != "PROBE")
            {
                error = "malformed probe response";
                return;
            }
            ok = reply->getBoolAttribute ("ok", false);
            if (! ok)
            {
                error = reply->getStringAttribute ("err");
                if (error.isEmpty())
                    error = "unspecified probe failure";
            }
            return;
        }
        case Outcome::linkLost: error = "subprocess died during plugin instantiation"; return;
        case Outcome::timedOut: error = "subprocess timed out (plugin probably crashed during init)"; return;
        case Outcome::noChild: error = "could not send to subprocess"; return;
        case Outcome::stopped: error = hostShuttingDown; return;
    }
}
} // namespace

//==============================================================================
PreflightValidator::PreflightValidator (juce::PropertiesFile* settingsFile, IsKnown isKnown)
    : settings (settingsFile), isKnownToCatalogue (std::move (isKnown)), state (std::make_shared<State>())
{
    if (settings != nullptr)
    {
        enabledSetting = settings->getBoolValue (enabledKey, false);
        effective = enabledSetting.load();
    }
    loadCache();
}

PreflightValidator::~PreflightValidator()
{
    waitForJobs();
    saveCache();

    // Late outcomes find the validator gone from here on.
    masterReference.clear();
}

void PreflightValidator::setTimeouts (Timeouts timeouts)
{
    probeTimeoutSetting = timeouts.probeMs;
    shutdownWaitSetting = timeouts.shutdownWaitMs;
}

PreflightValidator::Timeouts PreflightValidator::getTimeouts()
{
    return { probeTimeoutSetting.load(), shutdownWaitSetting.load() };
}

int PreflightValidator::getActiveJobs() const noexcept
{
    return state->activeJobs.load();
}

//==============================================================================
// Switches

void PreflightValidator::setEnabled (bool enabled)
{
    enabledSetting = enabled;
    if (! liveModeLock.load())
        effective = enabled;
    if (settings != nullptr)
    {
        settings->setValue (enabledKey, enabled);
        SettingsFileWriter::saveIfNeeded (*settings);
    }
}

void PreflightValidator::setLiveModeLock (bool locked)
{
    liveModeLock = locked;
    effective = locked ? false : enabledSetting.load();
}

//==============================================================================
// Requests and jobs

void PreflightValidator::requestPreflight (const juce::PluginDescription& description, Callback onDone)
{
    if (! effective.load())
    {
        postPreflightOutcome ({}, false, std::move (onDone), true, {});
        return;
    }

    const auto key = keyOf (description);
    if (wasValidatedThisSession (key))
    {
        postPreflightOutcome ({}, false, std::move (onDone), true, {});
        return;
    }

    if (cachedSignatureStillMatches (description, key))
    {
        markValidatedThisSession (description);
        postPreflightOutcome ({}, false, std::move (onDone), true, {});
        return;
    }

    // Whatever its file looks like: a plug-in the catalogue knows was put
    // there by a scan in a child process.
    if (isKnownToCatalogue != nullptr && isKnownToCatalogue (description))
    {
        markValidatedThisSession (description);
        const auto signature = getFileSignature (description);
        {
            std::lock_guard<std::mutex> lock (state->cacheMutex);
            state->cache[key] = signature;
        }
        postPreflightOutcome (this, true, std::move (onDone), true, {});
        return;
    }

    startJob (description, std::move (onDone));
}

bool PreflightValidator::wasValidatedThisSession (const Key& key)
{
    std::lock_guard<std::mutex> lock (validatedMutex);
    return validatedThisSession.count (key) > 0;
}

bool PreflightValidator::cachedSignatureStillMatches (const juce::PluginDescription& description, const Key& key)
{
    std::lock_guard<std::mutex> lock (state->cacheMutex);
    const auto cached = state->cache.find (key);
    return cached != state->cache.end() && cached->second == getFileSignature (description);
}

void PreflightValidator::startJob (const juce::PluginDescription& description, Callback onDone)
{
    auto job = std::make_shared<Job>();
    job->state = state;
    job->validator = this;
    job->description = description;
    job->timeoutMs = probeTimeoutSetting.load();
    job->onDone = std::move (onDone);

    state->activeJobs.fetch_add (1);
    if (juce::Thread::launch ([job] { runJob (*job); }))
        return;

    // Without its thread the job never runs: answer for it, or the load it
    // holds would stay pending (and sessions unsavable) for the whole run.
    state->activeJobs.fetch_sub (1);
    const juce::String error ("could not start pre-flight job");
    logFailedValidation (description, error);
    postPreflightOutcome (job->validator, false, std::move (job->onDone), false, error);
}

void PreflightValidator::runJob (Job& job)
{
    auto& state = *job.state;

    // Covers the job until its outcome is posted, however it is left.
    struct EndOfJob
    {
        State& state;
        ~EndOfJob() { state.activeJobs.fetch_sub (1); }
    } endOfJob { state };

    bool ok = false;
    juce::String error;
    {
        std::lock_guard<std::mutex> probing (state.probeMutex);
        if (state.isCancelled())
        {
            error = hostShuttingDown;
        }
        else
        {
            // The time-out counts from this job's own send, not from the wait
            // for the child or for the probes queued before it.
            const auto request = PluginScanRequest::probe (job.description.pluginFormatName,
                                                           job.description.fileOrIdentifier).toMessage();
            auto exchange = PluginScannerCoordinator::exchange (state.coordinator, request, job.timeoutMs,
                                                                [&state] { return state.watchChildAndCheckCancelled(); });
            if (state.isCancelled())
                error = hostShuttingDown;
            else
                readProbeOutcome (exchange, ok, error);
        }
    }

    if (ok)
    {
        const auto signature = getFileSignature (job.description);
        std::lock_guard<std::mutex> lock (state.cacheMutex);
        state.cache[keyOf (job.description)] = signature;
    }
    else if (error != hostShuttingDown)
    {
        logFailedValidation (job.description, error);
    }

    postPreflightOutcome (job.validator, ok, std::move (job.onDone), ok, error);
}

void PreflightValidator::markValidatedThisSession (const juce::PluginDescription& description)
{
    const std::lock_guard<std::mutex> lock (validatedMutex);
    validatedThisSession.insert (keyOf (description));
}

PreflightValidator::FileSignature PreflightValidator::getFileSignature (const juce::PluginDescription& description)
{
    const auto file = PluginScanManager::fileForPath (description.fileOrIdentifier);
    if (file == juce::File())
        return {};

    // A bundle folder's own entry stays as it is when the module inside is
    // replaced: the module is what runs, so it is what is signed.
    if (file.isDirectory())
        return signatureOf (bundleModuleFile (file));
    return signatureOf (file);
}

//==============================================================================
// The cache

void PreflightValidator::loadCache()
{
    if (settings == nullptr || settings->getValue (preflightCacheKey).trim().isEmpty())
        return;

    const auto root = StoredXml::parseText (settings->getValue (preflightCacheKey), "settings value '" + juce::String (preflightCacheKey) + "'");
    if (root == nullptr)
    {
        juce::Logger::writeToLog ("[Preflight] The settings value 'preflightValidatedCache' is not readable XML; "
                                  "plug-ins outside the catalogue will be validated again.");
        return;
    }

    std::lock_guard<std::mutex> lock (state->cacheMutex);
    state->cache.clear();
    for (auto* entry : root->getChildIterator())
    {
        const auto id = entry->getStringAttribute ("id");
        if (entry->getTagName() != "V" || id.isEmpty())
            continue;
        // The first entry of a key wins.
        state->cache.emplace (id.toStdString(),
                                  FileSignature { readInt64Attribute (*entry, "sz"), readInt64Attribute (*entry, "mt") });
    }
}

void PreflightValidator::saveCache()
{
    if (settings == nullptr)
        return;

    juce::XmlElement root ("Preflight");
    {
        XmlChildAppender entries (root);
        std::lock_guard<std::mutex> lock (state->cacheMutex);
        for (const auto& [key, signature] : state->cache)
        {
            auto* entry = entries.createNewChildElement ("V");
            entry->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
            entry->setAttribute ("sz", juce::String (signature.fileSize));
            entry->setAttribute ("mt", juce::String (signature.lastModifiedMs));
        }
    }

    std::lock_guard<std::mutex> saving (saveMutex);
    settings->setValue (preflightCacheKey, &root);
    SettingsFileWriter::saveIfNeeded (*settings);
}

// Jobs still running after the wait (several may queue for the one child)
// hold the shared state, not this object: they are told to stop, and the
// child of the running one is ended so that its probe stops at once.
void PreflightValidator::waitForJobs()
{
    const auto waitMs = (juce::uint32) juce::jmax (0, shutdownWaitSetting.load());
    const auto start = juce::Time::getMillisecondCounter();
    while (state->activeJobs.load() > 0 && juce::Time::getMillisecondCounter() - start < waitMs)
        juce::Thread::sleep (10);

    if (state->activeJobs.load() > 0)
        state->cancelAndEndChild();
}
} // namespace zq
