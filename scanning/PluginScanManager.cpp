#include "scanning/PluginScanManager.h"

#include "app/AppLog.h"
#include "app/LogText.h"
#include "platform/FaultTrap.h"
#include "scanning/InProcessLatencyProbe.h"
#include "scanning/PluginScanRequest.h"
#include "scanning/PluginScannerCoordinator.h"
#include "scanning/ScanResultRecorder.h"
#include "scanning/SubprocessCustomScanner.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <csignal>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace zq
{
namespace
{
namespace Keys
{
constexpr const char* knownPlugins = "knownPlugins";
constexpr const char* knownPluginsUnreadable = "knownPluginsUnreadable";
constexpr const char* latencies = "pluginLatencies";
constexpr const char* timeBypass = "pluginTimeBypass";
constexpr const char* excluded = "excludedPlugins";
constexpr const char* userBlacklist = "userBlacklistedPlugins";
constexpr const char* latencyProbe = "latencyProbeEnabled";
constexpr const char* preflight = "preflightSubprocessEnabled";
constexpr const char* searchPaths = "vst3SearchPaths";
constexpr const char* builtInFingerprint = "builtInFolderFingerprint";
} // namespace Keys

// A path from a description or a setting as a file. Paths that are not
// absolute name nothing we could find again, and the framework would resolve
// them against whatever the working folder happens to be.
juce::File fileForPath (const juce::String& path)
{
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return {};
    return juce::File (path);
}

juce::String lastPathComponent (const juce::String& path)
{
    const auto cut = juce::jmax (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\'));
    return path.substring (cut + 1);
}

bool isUsableTimeBypass (double seconds)
{
    return std::isfinite (seconds) && seconds > 0.0;
}

// A short, one-line picture of a damaged settings entry for the log.
juce::String describeEntry (const juce::XmlElement& entry)
{
    auto text = entry.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    if (text.length() > 160)
        text = text.substring (0, 160) + "...";
    return LogText::oneLine (text);
}
} // namespace

//==============================================================================
PluginScanManager::ScopedSaveBatch::ScopedSaveBatch (PluginScanManager& m) : manager (&m)
{
    manager->batchDepth.fetch_add (1);
}

PluginScanManager::ScopedSaveBatch::~ScopedSaveBatch()
{
    if (manager->batchDepth.fetch_sub (1) == 1 && manager->savePending.exchange (false))
        manager->saveSettings();
}

//==============================================================================
PluginScanManager::PluginScanManager (juce::AudioPluginFormatManager& formats, juce::PropertiesFile* settingsFile)
    : formatManager (formats), settings (settingsFile), preflight (makePreflightState())
{
    loadSettings();
    loadPreflightCache();
    recoverFromProbeCrash();

    // The framework's own scans of the known list run in scanner children too.
    knownList.setCustomScanner (std::make_unique<SubprocessCustomScanner>());
    registerNewBuiltInPlugins();
}

PluginScanManager::~PluginScanManager()
{
    if (scannerThread != nullptr)
    {
        if (scannerThread->stopThread (30000))
        {
            scannerThread.reset();
        }
        else
        {
            juce::Logger::writeToLog ("[WARN] Scanner thread did not stop in 30 s; leaking it to avoid use-after-free on shutdown.");
            (void) scannerThread.release();
        }
        phase = 0;
    }

    stopWarmUp = true;
    if (warmUpThread.joinable())
        warmUpThread.join();

    waitForPreflightJobs();
    saveSettings();
    savePreflightCache();

    // Late completions and jobs find the manager gone from here on.
    masterReference.clear();
}

//==============================================================================
// Loading

void PluginScanManager::loadSettings()
{
    if (settings == nullptr)
        return;

    latencyProbeEnabled = settings->getBoolValue (Keys::latencyProbe, false);
    preflightSetting = settings->getBoolValue (Keys::preflight, false);
    preflightEffective = preflightSetting.load();

    loadKnownList();
    loadRecords();
}

void PluginScanManager::loadKnownList()
{
    const auto text = settings->getValue (Keys::knownPlugins);
    if (text.trim().isEmpty())
        return;

    const auto root = juce::parseXML (text);
    if (root == nullptr)
    {
        // Nothing in it can be read, but the user may still mend it by hand:
        // keep the text where the next save of the catalogue cannot reach it.
        settings->setValue (Keys::knownPluginsUnreadable, text);
        juce::Logger::writeToLog ("[Catalogue] The settings value 'knownPlugins' is not readable XML; starting with "
                                  "an empty plug-in list. Its text is kept under 'knownPluginsUnreadable'.");
        return;
    }

    if (root->getTagName() != "KNOWNPLUGINS")
        juce::Logger::writeToLog ("[Catalogue] 'knownPlugins' starts with <" + LogText::oneLine (root->getTagName())
                                  + "> instead of <KNOWNPLUGINS>; reading its entries anyway.");

    addKnownListEntries (*root);
}

// Reads the known list entry by entry, so that one damaged or hand-edited
// entry costs only itself. (The framework's reader would take entries
// without name or file and drop the whole list on a wrong root tag.)
void PluginScanManager::addKnownListEntries (const juce::XmlElement& root)
{
    juce::Array<juce::PluginDescription> descriptions;
    juce::StringArray blacklisted;

    for (auto* entry : root.getChildIterator())
    {
        const auto tag = entry->getTagName();
        if (tag == "BLACKLISTED")
        {
            const auto file = entry->getStringAttribute ("id");
            if (file.isNotEmpty())
                blacklisted.addIfNotAlreadyThere (file);
            else
                juce::Logger::writeToLog ("[Catalogue] Ignored a blacklist entry without a file in 'knownPlugins': "
                                          + describeEntry (*entry));
            continue;
        }

        juce::PluginDescription description;
        if (tag != "PLUGIN" || ! description.loadFromXml (*entry))
        {
            juce::Logger::writeToLog ("[Catalogue] Ignored an unknown entry in 'knownPlugins': " + describeEntry (*entry));
            continue;
        }

        if (description.name.trim().isEmpty() || description.pluginFormatName.trim().isEmpty()
            || description.fileOrIdentifier.trim().isEmpty())
        {
            juce::Logger::writeToLog ("[Catalogue] Ignored a damaged plug-in entry in 'knownPlugins' (name, format "
                                      "or file missing): " + describeEntry (*entry));
            continue;
        }

        descriptions.add (description);
    }

    // The list puts each new type first; adding from the back keeps the
    // stored order from one start to the next.
    for (int i = descriptions.size(); --i >= 0;)
        knownList.addType (descriptions.getReference (i));

    std::lock_guard<std::mutex> lock (catalogueMutex);
    for (const auto& file : blacklisted)
        knownList.addToBlacklist (file);
}

void PluginScanManager::loadRecords()
{
    const auto latencyXml = settings->getXmlValue (Keys::latencies);
    const auto timeBypassXml = settings->getXmlValue (Keys::timeBypass);
    const auto excludedXml = settings->getXmlValue (Keys::excluded);
    const auto blacklistXml = settings->getXmlValue (Keys::userBlacklist);

    // The reader takes every child whatever its tag; entries without an id
    // are skipped.
    const auto forEachEntry = [] (const std::unique_ptr<juce::XmlElement>& xml, auto&& use) {
        if (xml == nullptr)
            return;
        for (auto* child : xml->getChildIterator())
        {
            const auto id = child->getStringAttribute ("id");
            if (id.isNotEmpty())
                use (id.toStdString(), *child);
        }
    };

    std::lock_guard<std::mutex> lock (recordsMutex);
    forEachEntry (latencyXml, [this] (const Key& key, const juce::XmlElement& e) {
        latencies[key] = e.hasAttribute ("samples") ? e.getStringAttribute ("samples").getIntValue() : -1;
    });
    forEachEntry (timeBypassXml, [this] (const Key& key, const juce::XmlElement& e) {
        const auto seconds = e.getDoubleAttribute ("sec", 0.0);
        if (isUsableTimeBypass (seconds))
            timeBypass[key] = seconds;
    });
    forEachEntry (excludedXml, [this] (const Key& key, const juce::XmlElement&) { excluded.insert (key); });
    forEachEntry (blacklistXml, [this] (const Key& key, const juce::XmlElement& e) {
        userBlacklist[key] = e.getStringAttribute ("reason");
    });
}

//==============================================================================
// Saving

void PluginScanManager::saveSettings()
{
    if (settings == nullptr)
        return;

    std::lock_guard<std::mutex> saving (saveMutex);

    std::unique_ptr<juce::XmlElement> known;
    {
        std::lock_guard<std::mutex> lock (catalogueMutex);
        known = knownList.createXml();
    }
    if (known != nullptr)
        settings->setValue (Keys::knownPlugins, known.get());

    std::lock_guard<std::mutex> lock (recordsMutex);

    juce::XmlElement latencyXml ("Latencies");
    for (const auto& [key, samples] : latencies)
    {
        auto* e = latencyXml.createNewChildElement ("L");
        e->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
        e->setAttribute ("samples", samples);
    }

    juce::XmlElement timeBypassXml ("TimeBypass");
    for (const auto& [key, seconds] : timeBypass)
    {
        auto* e = timeBypassXml.createNewChildElement ("T");
        e->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
        e->setAttribute ("sec", seconds);
    }

    juce::XmlElement excludedXml ("Excluded");
    for (const auto& key : excluded)
        excludedXml.createNewChildElement ("E")->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));

    juce::XmlElement blacklistXml ("UserBlacklist");
    for (const auto& [key, reason] : userBlacklist)
    {
        auto* e = blacklistXml.createNewChildElement ("B");
        e->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
        if (reason.isNotEmpty())
            e->setAttribute ("reason", reason);
    }

    settings->setValue (Keys::latencies, &latencyXml);
    settings->setValue (Keys::timeBypass, &timeBypassXml);
    settings->setValue (Keys::excluded, &excludedXml);
    settings->setValue (Keys::userBlacklist, &blacklistXml);

    // Written now, not after the settings store's own delay.
    settings->saveIfNeeded();
}

// The pending flag is raised before the depth is looked at, so a batch that
// ends on another thread in between either sees the flag and saves, or this
// call sees the depth at 0 and saves; a change is never left unsaved.
void PluginScanManager::saveNowOrWhenBatchEnds()
{
    savePending.store (true);
    if (batchDepth.load() < 1 && savePending.exchange (false))
        saveSettings();
}

//==============================================================================
// Catalogue

juce::Array<juce::PluginDescription> PluginScanManager::getUserListTypes() const
{
    const auto all = knownList.getTypes();
    juce::Array<juce::PluginDescription> result;

    std::lock_guard<std::mutex> lock (recordsMutex);
    for (const auto& description : all)
    {
        const auto key = keyOf (description);
        if (excluded.count (key) == 0 && userBlacklist.count (key) == 0)
            result.add (description);
    }
    return result;
}

int PluginScanManager::removeMissingPlugins()
{
    int removed = 0;
    for (const auto& description : knownList.getTypes())
    {
        const auto file = fileForPath (description.fileOrIdentifier);
        if (file == juce::File() || ! file.exists())
        {
            knownList.removeType (description);
            ++removed;
        }
    }
    if (removed > 0)
        saveSettings();
    return removed;
}

void PluginScanManager::addToBlacklist (const juce::String& fileOrIdentifier)
{
    std::lock_guard<std::mutex> lock (catalogueMutex);
    knownList.addToBlacklist (fileOrIdentifier);
}

juce::StringArray PluginScanManager::getBlacklistedFiles() const
{
    std::lock_guard<std::mutex> lock (catalogueMutex);
    return knownList.getBlacklistedFiles();
}

int PluginScanManager::clearBlacklist()
{
    int count = 0;
    {
        std::lock_guard<std::mutex> lock (catalogueMutex);
        count = knownList.getBlacklistedFiles().size();
        if (count > 0)
            knownList.clearBlacklistedFiles();
    }
    appendScanLog ("Blacklist cleared (" + juce::String (count) + " entries removed)");
    saveSettings();
    return count;
}

//==============================================================================
// Records

juce::String PluginScanManager::getPluginKey (const juce::PluginDescription& description)
{
    return description.createIdentifierString();
}

PluginScanManager::Key PluginScanManager::keyOf (const juce::PluginDescription& description)
{
    return getPluginKey (description).toStdString();
}

int PluginScanManager::getLatencySamples (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    const auto found = latencies.find (key);
    return found != latencies.end() ? found->second : -1;
}

void PluginScanManager::setLatencySamples (const juce::PluginDescription& description, int samples)
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    latencies[key] = samples;
}

double PluginScanManager::getTimeBypassSeconds (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    const auto found = timeBypass.find (key);
    return found != timeBypass.end() ? found->second : 0.0;
}

void PluginScanManager::setTimeBypassSeconds (const juce::PluginDescription& description, double seconds)
{
    const auto key = keyOf (description);
    {
        std::lock_guard<std::mutex> lock (recordsMutex);
        if (isUsableTimeBypass (seconds))
            timeBypass[key] = seconds;
        else
            timeBypass.erase (key);
    }
    saveSettings();
}

bool PluginScanManager::isExcluded (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    return excluded.count (key) > 0;
}

void PluginScanManager::setExcluded (const juce::PluginDescription& description, bool shouldBeExcluded)
{
    const auto key = keyOf (description);
    {
        std::lock_guard<std::mutex> lock (recordsMutex);
        if (shouldBeExcluded)
            excluded.insert (key);
        else
            excluded.erase (key);
    }
    saveNowOrWhenBatchEnds();
}

bool PluginScanManager::isUserBlacklisted (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    return userBlacklist.count (key) > 0;
}

juce::String PluginScanManager::getUserBlacklistReason (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    const auto found = userBlacklist.find (key);
    return found != userBlacklist.end() ? found->second : juce::String();
}

void PluginScanManager::setUserBlacklistedWithReason (const juce::PluginDescription& description, bool blacklisted,
                                                      const juce::String& reason)
{
    const auto key = keyOf (description);
    {
        std::lock_guard<std::mutex> lock (recordsMutex);
        if (blacklisted)
            userBlacklist[key] = reason;
        else
            userBlacklist.erase (key);
    }
    saveNowOrWhenBatchEnds();
}

void PluginScanManager::setUserBlacklisted (const juce::PluginDescription& description, bool blacklisted)
{
    setUserBlacklistedWithReason (description, blacklisted, {});
}

//==============================================================================
// Switches

void PluginScanManager::setLatencyProbeEnabled (bool enabled)
{
    if (latencyProbeEnabled.exchange (enabled) == enabled)
        return;
    if (settings != nullptr)
    {
        settings->setValue (Keys::latencyProbe, enabled);
        settings->saveIfNeeded();
    }
}

void PluginScanManager::setPreflightSubprocessEnabled (bool enabled)
{
    preflightSetting = enabled;
    if (! liveModeLock.load())
        preflightEffective = enabled;
    if (settings != nullptr)
    {
        settings->setValue (Keys::preflight, enabled);
        settings->saveIfNeeded();
    }
}

void PluginScanManager::setLiveModeLock (bool locked)
{
    liveModeLock = locked;
    preflightEffective = locked ? false : preflightSetting.load();
}

//==============================================================================
// Pre-flight validation

namespace
{
constexpr const char* preflightCacheKey = "preflightValidatedCache";
constexpr const char* hostShuttingDown = "host shutting down";

std::atomic<int> probeTimeoutSetting { PluginScanManager::PreflightTimeouts().probeMs };
std::atomic<int> shutdownWaitSetting { PluginScanManager::PreflightTimeouts().shutdownWaitMs };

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

PluginScanManager::FileSignature signatureOf (const juce::File& file)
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
} // namespace

// What pre-flight jobs work with. The manager and its running jobs share it,
// so a job that outlives the manager's wait at shutdown still finds it whole.
struct PluginScanManager::PreflightState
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

struct PluginScanManager::PreflightJob
{
    std::shared_ptr<PreflightState> state;
    juce::WeakReference<PluginScanManager> manager; // resolved only on the message thread
    juce::PluginDescription description;
    int timeoutMs = 0;
    PreflightCallback onDone;
};

namespace
{
// Every answer reaches the caller through the message loop, never from
// inside the request. saveCache stores the cache first, when the manager is
// still there.
void postPreflightOutcome (juce::WeakReference<PluginScanManager> manager, bool saveCache,
                           PluginScanManager::PreflightCallback onDone, bool ok, const juce::String& error)
{
    juce::MessageManager::callAsync ([manager, saveCache, done = std::move (onDone), ok, error]
    {
        if (saveCache)
            if (auto* owner = manager.get())
                owner->savePreflightCache();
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

std::shared_ptr<PluginScanManager::PreflightState> PluginScanManager::makePreflightState()
{
    return std::make_shared<PreflightState>();
}

void PluginScanManager::setPreflightTimeouts (PreflightTimeouts timeouts)
{
    probeTimeoutSetting = timeouts.probeMs;
    shutdownWaitSetting = timeouts.shutdownWaitMs;
}

PluginScanManager::PreflightTimeouts PluginScanManager::getPreflightTimeouts()
{
    return { probeTimeoutSetting.load(), shutdownWaitSetting.load() };
}

int PluginScanManager::getActivePreflightJobs() const noexcept
{
    return preflight->activeJobs.load();
}

void PluginScanManager::requestPreflight (const juce::PluginDescription& description, PreflightCallback onDone)
{
    if (! preflightEffective.load())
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
    if (knownList.getTypeForIdentifierString (getPluginKey (description)) != nullptr)
    {
        markValidatedThisSession (description);
        const auto signature = getFileSignature (description);
        {
            std::lock_guard<std::mutex> lock (preflight->cacheMutex);
            preflight->cache[key] = signature;
        }
        postPreflightOutcome (this, true, std::move (onDone), true, {});
        return;
    }

    startPreflightJob (description, std::move (onDone));
}

bool PluginScanManager::wasValidatedThisSession (const Key& key)
{
    std::lock_guard<std::mutex> lock (validatedMutex);
    return validatedThisSession.count (key) > 0;
}

bool PluginScanManager::cachedSignatureStillMatches (const juce::PluginDescription& description, const Key& key)
{
    std::lock_guard<std::mutex> lock (preflight->cacheMutex);
    const auto cached = preflight->cache.find (key);
    return cached != preflight->cache.end() && cached->second == getFileSignature (description);
}

void PluginScanManager::startPreflightJob (const juce::PluginDescription& description, PreflightCallback onDone)
{
    auto job = std::make_shared<PreflightJob>();
    job->state = preflight;
    job->manager = this;
    job->description = description;
    job->timeoutMs = probeTimeoutSetting.load();
    job->onDone = std::move (onDone);

    preflight->activeJobs.fetch_add (1);
    if (juce::Thread::launch ([job] { runPreflightJob (*job); }))
        return;

    // Without its thread the job never runs: answer for it, or the load it
    // holds would stay pending (and sessions unsavable) for the whole run.
    preflight->activeJobs.fetch_sub (1);
    const juce::String error ("could not start pre-flight job");
    logFailedValidation (description, error);
    postPreflightOutcome (job->manager, false, std::move (job->onDone), false, error);
}

void PluginScanManager::runPreflightJob (PreflightJob& job)
{
    auto& state = *job.state;

    // Covers the job until its outcome is posted, however it is left.
    struct EndOfJob
    {
        PreflightState& state;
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

    postPreflightOutcome (job.manager, ok, std::move (job.onDone), ok, error);
}

void PluginScanManager::markValidatedThisSession (const juce::PluginDescription& description)
{
    const std::lock_guard<std::mutex> lock (validatedMutex);
    validatedThisSession.insert (keyOf (description));
}

PluginScanManager::FileSignature PluginScanManager::getFileSignature (const juce::PluginDescription& description)
{
    const auto file = fileForPath (description.fileOrIdentifier);
    if (file == juce::File())
        return {};

    // A bundle folder's own entry stays as it is when the module inside is
    // replaced: the module is what runs, so it is what is signed.
    if (file.isDirectory())
        return signatureOf (bundleModuleFile (file));
    return signatureOf (file);
}

void PluginScanManager::loadPreflightCache()
{
    if (settings == nullptr || settings->getValue (preflightCacheKey).trim().isEmpty())
        return;

    const auto root = settings->getXmlValue (preflightCacheKey);
    if (root == nullptr)
    {
        juce::Logger::writeToLog ("[Preflight] The settings value 'preflightValidatedCache' is not readable XML; "
                                  "plug-ins outside the catalogue will be validated again.");
        return;
    }

    std::lock_guard<std::mutex> lock (preflight->cacheMutex);
    preflight->cache.clear();
    for (auto* entry : root->getChildIterator())
    {
        const auto id = entry->getStringAttribute ("id");
        if (entry->getTagName() != "V" || id.isEmpty())
            continue;
        // The first entry of a key wins.
        preflight->cache.emplace (id.toStdString(),
                                  FileSignature { readInt64Attribute (*entry, "sz"), readInt64Attribute (*entry, "mt") });
    }
}

void PluginScanManager::savePreflightCache()
{
    if (settings == nullptr)
        return;

    juce::XmlElement root ("Preflight");
    {
        std::lock_guard<std::mutex> lock (preflight->cacheMutex);
        for (const auto& [key, signature] : preflight->cache)
        {
            auto* entry = root.createNewChildElement ("V");
            entry->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
            entry->setAttribute ("sz", juce::String (signature.fileSize));
            entry->setAttribute ("mt", juce::String (signature.lastModifiedMs));
        }
    }

    std::lock_guard<std::mutex> saving (saveMutex);
    settings->setValue (preflightCacheKey, &root);
    settings->saveIfNeeded();
}

// Jobs still running after the wait (several may queue for the one child)
// hold the shared state, not this object: they are told to stop, and the
// child of the running one is ended so that its probe stops at once.
void PluginScanManager::waitForPreflightJobs()
{
    const auto waitMs = (juce::uint32) juce::jmax (0, shutdownWaitSetting.load());
    const auto start = juce::Time::getMillisecondCounter();
    while (preflight->activeJobs.load() > 0 && juce::Time::getMillisecondCounter() - start < waitMs)
        juce::Thread::sleep (10);

    if (preflight->activeJobs.load() > 0)
        preflight->cancelAndEndChild();
}

//==============================================================================
// Paths

juce::StringArray PluginScanManager::getDefaultSearchPaths()
{
    return { juce::File ("~/.vst3").getFullPathName(),
             juce::File ("/usr/lib/vst3").getFullPathName(),
             juce::File ("/usr/local/lib/vst3").getFullPathName() };
}

juce::File PluginScanManager::getBuiltInPluginsFolder()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
        .getParentDirectory()
        .getChildFile ("Plugins");
}

bool PluginScanManager::isInBuiltInFolder (const juce::PluginDescription& description)
{
    const auto folder = getBuiltInPluginsFolder();
    if (folder.getFullPathName().isEmpty() || ! folder.exists())
        return false;

    const auto file = fileForPath (description.fileOrIdentifier);
    if (file == juce::File())
        return false;
    return file.isAChildOf (folder) || file.getFullPathName().equalsIgnoreCase (folder.getFullPathName());
}

juce::StringArray PluginScanManager::getSearchPaths() const
{
    juce::StringArray paths;
    const auto builtIn = getBuiltInPluginsFolder();
    const auto builtInPath = builtIn.getFullPathName();
    if (builtIn.isDirectory())
        paths.add (builtInPath);

    const auto configured = settings != nullptr ? settings->getValue (Keys::searchPaths) : juce::String();
    if (configured.isNotEmpty())
    {
        for (auto line : juce::StringArray::fromLines (configured))
        {
            line = line.trim();
            const auto folder = fileForPath (line);
            if (folder != juce::File() && ! folder.getFullPathName().equalsIgnoreCase (builtInPath))
                paths.add (folder.getFullPathName());
        }
        if (! paths.isEmpty())
            return paths;
    }

    for (const auto& path : getDefaultSearchPaths())
        if (! path.equalsIgnoreCase (builtInPath))
            paths.add (path);
    return paths;
}

juce::StringArray PluginScanManager::findPluginFiles (const juce::StringArray& folders)
{
    juce::StringArray entries;
    for (const auto& path : folders)
    {
        const auto folder = fileForPath (path);
        if (! folder.isDirectory())
            continue;
        // A link loop under a plug-in folder must not make the search endless.
        for (const auto& found : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*.vst3",
                                                        juce::File::FollowSymlinks::noCycles))
            entries.add (found.getFullPathName());
    }
    return entries;
}

//==============================================================================
// Scan log and status

void PluginScanManager::appendScanLog (const juce::String& line)
{
    // Lines carry names and paths from plug-ins and the disk; none may break
    // into a second log line.
    const auto safeLine = LogText::oneLine (line);
    juce::Logger::writeToLog (safeLine);

    std::lock_guard<std::mutex> lock (logMutex);
    scanLog.add (safeLine);
    if (scanLog.size() > maxScanLogLines)
        scanLog.removeRange (0, scanLog.size() - maxScanLogLines);
}

juce::StringArray PluginScanManager::getScanLog() const
{
    std::lock_guard<std::mutex> lock (logMutex);
    return scanLog;
}

void PluginScanManager::setCurrentScanItem (const juce::String& item)
{
    std::lock_guard<std::mutex> lock (statusMutex);
    currentScanItem = item;
}

juce::String PluginScanManager::getCurrentScanItem() const
{
    std::lock_guard<std::mutex> lock (statusMutex);
    return currentScanItem;
}

void PluginScanManager::dumpDiagnostics()
{
    appendScanLog ({});
    appendScanLog ("===================== DIAGNOSE BEGIN =====================");

    const auto paths = getSearchPaths();
    appendScanLog ("Search paths (" + juce::String (paths.size()) + "):");
    for (int i = 0; i < paths.size(); ++i)
        appendScanLog ("  [" + juce::String (i) + "] " + paths[i] + "  (exists="
                       + (fileForPath (paths[i]).isDirectory() ? "yes" : "no") + ")");

    const auto entries = findPluginFiles (paths);
    appendScanLog ({});
    appendScanLog (".vst3 entries on disk: " + juce::String (entries.size()));
    for (const auto& entry : entries)
        appendScanLog ("  " + entry);

    const auto blacklist = getBlacklistedFiles();
    appendScanLog ({});
    appendScanLog ("Blacklist (" + juce::String (blacklist.size()) + " entries):");
    for (const auto& file : blacklist)
        appendScanLog ("  " + file);

    const auto types = knownList.getTypes();
    appendScanLog ({});
    appendScanLog ("Known plugin types (" + juce::String (types.size()) + "):");
    for (const auto& type : types)
        appendScanLog ("  " + juce::String (isExcluded (type) ? "[excluded] " : "[included]  ")
                       + type.manufacturerName + " / " + type.name + "    file=" + type.fileOrIdentifier);

    appendScanLog ({});
    appendScanLog ("Per-file status:");
    for (const auto& entry : entries)
    {
        juce::String status;
        if (blacklist.contains (entry))
        {
            status = "BLACKLISTED";
        }
        else
        {
            int registered = 0;
            for (const auto& type : types)
            {
                const auto fileName = lastPathComponent (type.fileOrIdentifier);
                if (type.fileOrIdentifier.equalsIgnoreCase (entry) || fileName.isEmpty()
                    || entry.containsIgnoreCase (fileName))
                    ++registered;
            }
            status = registered == 0 ? juce::String ("UNSEEN by the scanner")
                                     : "OK (" + juce::String (registered) + " plugin type(s) registered)";
        }
        appendScanLog ("  " + entry + "  ->  " + status);
    }

    appendScanLog ("====================== DIAGNOSE END ======================");
    appendScanLog ({});
}

//==============================================================================
// Scanning

void PluginScanManager::startScan (const juce::StringArray& paths, std::function<void (ScanProgress)> onFinished,
                                   bool onlyNew)
{
    if (scannerThread != nullptr)
        return;

    auto* format = formatManager.getNumFormats() > 0 ? formatManager.getFormat (0) : nullptr;
    if (format == nullptr)
    {
        if (onFinished)
            onFinished ({ knownList.getNumTypes(), 0, 0, 0, 0 });
        return;
    }

    cleanUpKnownList();
    {
        std::lock_guard<std::mutex> lock (logMutex);
        scanLog.clear();
    }

    // The completion travels through the message queue; a manager destroyed
    // meanwhile (which stops the scan first) must not be reached by it.
    scanFinishedCallback = std::move (onFinished);
    const juce::WeakReference<PluginScanManager> manager (this);
    auto completion = [manager] (ScanProgress progress) {
        if (auto* alive = manager.get())
            alive->finishScan (progress);
    };

    scannerThread = std::make_unique<ScannerThread> (*this, format, paths, std::move (completion), onlyNew);
    scannerThread->startThread();
}

void PluginScanManager::finishScan (ScanProgress progress)
{
    scannerThread.reset(); // waits until the thread has left run
    saveSettings();

    auto onFinished = std::move (scanFinishedCallback);
    scanFinishedCallback = nullptr;
    if (onFinished)
        onFinished (progress);
}

int PluginScanManager::cleanUpKnownList()
{
    // Folders of other hosts, whose plug-ins are not meant for a live rack.
    static const char* const otherHostPatterns[] = { "\\Steinberg\\", "/Steinberg/", "\\Cubase", "/Cubase",
                                                     "\\Nuendo",      "/Nuendo",     "\\Studio One\\",
                                                     "/Studio One/",  "\\Cakewalk\\", "/Cakewalk/" };
    int removed = 0;
    for (const auto& description : knownList.getTypes())
    {
        juce::String reason;
        if (description.isInstrument)
        {
            reason = "VSTi";
        }
        else
        {
            for (const auto* pattern : otherHostPatterns)
            {
                if (description.fileOrIdentifier.containsIgnoreCase (pattern))
                {
                    reason = pattern;
                    break;
                }
            }
        }

        if (reason.isEmpty())
            continue;

        appendScanLog ("  cleanup: removing " + description.name + " (" + reason + ")");
        knownList.removeType (description);
        addToBlacklist (description.fileOrIdentifier);
        ++removed;
    }

    if (removed > 0)
        appendScanLog ("  cleanup removed " + juce::String (removed) + " plugin(s)");
    return removed;
}

bool PluginScanManager::isFileBlacklisted (const juce::String& fileOrIdentifier) const
{
    std::lock_guard<std::mutex> lock (catalogueMutex);
    return knownList.getBlacklistedFiles().contains (fileOrIdentifier);
}

void PluginScanManager::translateScannerException (std::uint32_t code)
{
    throw std::runtime_error (("SEH 0x" + juce::String::toHexString ((juce::int64) code).toUpperCase().paddedLeft ('0', 8))
                                  .toStdString());
}

//==============================================================================
// Built-in plug-ins folder

juce::String PluginScanManager::computeBuiltInFolderFingerprint()
{
    const auto folder = getBuiltInPluginsFolder();
    if (! folder.isDirectory())
        return {};

    juce::StringArray lines;
    const auto entries = folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles,
                                                false, "*.vst3");
    for (const auto& entry : entries)
    {
        // A folder has no size of its own; attributes that cannot be read
        // give 0 for both.
        const juce::int64 size = entry.isDirectory() ? 0 : entry.getSize();
        const juce::int64 writtenMs = entry.exists() ? entry.getLastModificationTime().toMilliseconds() : 0;
        lines.add (entry.getFileName() + "|" + juce::String (size) + "|" + juce::String (writtenMs));
    }
    lines.sort (true);
    return lines.joinIntoString ("\n");
}

void PluginScanManager::registerNewBuiltInPlugins()
{
    const auto folder = getBuiltInPluginsFolder();
    if (! folder.isDirectory())
        return;

    const auto fingerprint = computeBuiltInFolderFingerprint();
    const auto stored = settings != nullptr ? settings->getValue (Keys::builtInFingerprint) : juce::String();
    if (fingerprint.isNotEmpty() && fingerprint == stored)
        return;

    const auto entries = findPluginFiles ({ folder.getFullPathName() });
    const auto known = knownList.getTypes();
    const auto isKnown = [&known] (const juce::String& entry) {
        for (const auto& description : known)
            if (description.fileOrIdentifier.equalsIgnoreCase (entry))
                return true;
        return false;
    };

    bool anyNew = false;
    for (const auto& entry : entries)
        anyNew = anyNew || ! isKnown (entry);

    if (! anyNew)
    {
        if (fingerprint.isNotEmpty())
            storeBuiltInFingerprint (fingerprint);
        return;
    }

    appendScanLog ("Built-in plugins folder has " + juce::String (entries.size())
                   + " file(s); registering at startup...");
    const juce::WeakReference<PluginScanManager> manager (this);
    startScan (
        { folder.getFullPathName() },
        [manager, fingerprint] (ScanProgress progress) { onBuiltInScanFinished (manager, fingerprint, progress); },
        true);
}

void PluginScanManager::onBuiltInScanFinished (juce::WeakReference<PluginScanManager> manager,
                                               const juce::String& fingerprint, ScanProgress progress)
{
    juce::Logger::writeToLog ("Built-in scan done: " + juce::String (progress.newPlugins)
                              + " new built-in plugin(s) added.");
    if (auto* alive = manager.get())
        alive->storeBuiltInFingerprint (fingerprint);
}

void PluginScanManager::storeBuiltInFingerprint (const juce::String& fingerprint)
{
    if (settings == nullptr)
        return;
    settings->setValue (Keys::builtInFingerprint, fingerprint);
    settings->saveIfNeeded();
}

//==============================================================================
// Probe crash recovery

juce::File PluginScanManager::getProbeDeadMansFile()
{
    return getLogsFolder().getChildFile ("probe-deadmansfile.txt");
}

// A dead-man file at start-up means the previous run died while it measured
// that plug-in in its own process. It goes off My list, and its file on the
// known list's blacklist, so that no later scan measures it in-process again.
void PluginScanManager::recoverFromProbeCrash()
{
    const auto deadMansFile = getProbeDeadMansFile();
    if (deadMansFile.getFullPathName().isEmpty() || ! deadMansFile.existsAsFile())
        return;

    const auto key = deadMansFile.loadFileAsString().trim();
    if (key.isNotEmpty())
    {
        appendScanLog ("RECOVERY: previous run crashed while probing '" + key + "' - auto-excluding it");
        {
            std::lock_guard<std::mutex> lock (recordsMutex);
            excluded.insert (key.toStdString());
        }

        for (const auto& description : knownList.getTypes())
        {
            if (getPluginKey (description) == key)
            {
                addToBlacklist (description.fileOrIdentifier);
                appendScanLog ("RECOVERY: blacklisted its file, it will not be probed in-process again: "
                               + description.fileOrIdentifier);
            }
        }
    }

    deadMansFile.deleteFile();
    saveSettings();
}

//==============================================================================
// File-cache warm-up

struct PluginScanManager::WarmUpJob
{
    PluginScanManager* manager;
    juce::StringArray paths;
};

namespace
{
constexpr int warmUpChunkBytes = 1 << 20;
constexpr juce::int64 warmUpMaxFileBytes = juce::int64 (64) << 20;

void readThroughFileCache (const juce::File& file, std::vector<char>& buffer, const std::atomic<bool>& stop)
{
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        return;

    juce::int64 bytesRead = 0;
    while (bytesRead < stream.getTotalLength() && ! stop.load())
    {
        const auto count = stream.read (buffer.data(), warmUpChunkBytes);
        if (count <= 0)
            return; // a read error, or a file that shrank
        bytesRead += count;
    }
}
} // namespace

void PluginScanManager::startFileCacheWarmUp()
{
    if (warmUpThread.joinable())
        return; // it ran (or runs) already: once per manager

    juce::StringArray paths;
    for (const auto& description : getUserListTypes())
        if (description.fileOrIdentifier.isNotEmpty() && ! paths.contains (description.fileOrIdentifier))
            paths.add (description.fileOrIdentifier);

    if (paths.isEmpty())
        return;

    stopWarmUp = false;
    warmUpThread = std::thread (&PluginScanManager::fileCacheWarmUpThreadMain,
                                std::make_unique<WarmUpJob> (WarmUpJob { this, paths }));
}

void PluginScanManager::fileCacheWarmUpThreadMain (std::unique_ptr<WarmUpJob> job)
{
    const auto& stop = job->manager->stopWarmUp;

    // Well away from start-up, and quick to leave when the manager goes.
    for (int i = 0; i < 40; ++i)
    {
        if (stop.load())
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    std::vector<char> buffer ((size_t) warmUpChunkBytes);

    for (const auto& path : job->paths)
    {
        if (stop.load())
            return;

        const auto file = fileForPath (path);
        if (file.existsAsFile())
        {
            if (file.getSize() <= warmUpMaxFileBytes)
                readThroughFileCache (file, buffer, stop);
        }
        else if (file.isDirectory())
        {
            // A bundle: every file in it, at any depth.
            for (const auto& inner : file.findChildFiles (juce::File::findFiles, true, "*",
                                                          juce::File::FollowSymlinks::noCycles))
            {
                if (stop.load())
                    return;
                if (! inner.isDirectory() && inner.getSize() <= warmUpMaxFileBytes)
                    readThroughFileCache (inner, buffer, stop);
            }
        }
    }
}

//==============================================================================
// The scan thread

namespace
{
// Once per thread: the fault handlers and this thread's alternate signal
// stack, so that even a stack overflow here reaches the crash report.
void prepareScanThreadForFaults()
{
    thread_local bool prepared = false;
    if (prepared)
        return;
    FaultTrap::prepareThisThread();
    prepared = true;
}

constexpr int highLatencyWarningSamples = 2400; // 50 ms at 48 kHz
} // namespace

PluginScanManager::ScannerThread::ScannerThread (PluginScanManager& scanOwner, juce::AudioPluginFormat* scanFormat,
                                                 const juce::StringArray& paths,
                                                 std::function<void (ScanProgress)> onDone, bool newOnly)
    : juce::Thread (scannerThreadName),
      owner (scanOwner),
      format (scanFormat),
      searchPaths (paths),
      completion (std::move (onDone)),
      onlyNew (newOnly),
      knownAtStart (scanOwner.knownList.getNumTypes())
{
}

PluginScanManager::ScannerThread::~ScannerThread()
{
    stopThread (-1);
}

void PluginScanManager::ScannerThread::run()
{
    prepareScanThreadForFaults();

    ScanProgress result;
    {
        // Every exclusion and blacklist entry of the scan reaches the
        // settings file once, when the batch closes.
        ScopedSaveBatch batch (owner);

        try
        {
            scanFiles();

            if (! threadShouldExit() && owner.isLatencyProbeEnabled())
            {
                measureLatencies();
            }
            else if (! owner.isLatencyProbeEnabled())
            {
                owner.appendScanLog ("=== Phase 2 skipped (latency probe disabled) ===");
                owner.appendScanLog ("  Latencies will be measured live when each plugin is loaded.");
            }
        }
        catch (const std::exception& e)
        {
            owner.appendScanLog ("  [ERROR] scan ended early: " + juce::String::fromUTF8 (e.what()));
        }
        catch (...)
        {
            owner.appendScanLog ("  [ERROR] scan ended early (unknown exception)");
        }

        result = summarise();

        // The completion deletes this thread object on the message thread,
        // after run has returned.
        juce::MessageManager::callAsync ([done = completion, result] {
            if (done)
                done (result);
        });
    }
}

void PluginScanManager::ScannerThread::scanFiles()
{
    owner.phase = 1;
    owner.progress = 0.0f;
    owner.setCurrentScanItem ({});

    owner.appendScanLog (onlyNew ? "=== Phase 1: scanning (NEW ONLY, parallel) ==="
                                 : "=== Phase 1: scanning (parallel) ===");
    for (const auto& path : searchPaths)
        owner.appendScanLog ("  Search path: " + path);

    const auto files = findPluginFiles (searchPaths);
    owner.appendScanLog ("  Files on disk: " + juce::String (files.size()));

    const auto toScan = filesToScan (files);
    const int workers = ParallelSubprocessScanPool::workerCountForConcurrency (std::thread::hardware_concurrency());
    owner.appendScanLog ("  " + juce::String (toScan.size()) + " files to scan (" + juce::String (0)
                         + " pre-blacklisted), " + juce::String (workers) + " parallel workers");

    recorder = std::make_unique<ScanResultRecorder> (owner, ScanResultRecorder::keysOfKnownTypes (owner));

    // No child process is started when there is nothing to scan; the pool's
    // children end with it, before any plug-in is measured in this process.
    if (! toScan.isEmpty() && ! threadShouldExit())
    {
        ParallelSubprocessScanPool pool (workers);
        pool.setLogSink ([this] (const juce::String& line) { owner.appendScanLog (line); });
        pool.run (
            format->getName(), toScan, [this] (const ParallelSubprocessScanPool::Result& r) { handlePoolResult (r); },
            [this] { return shouldPoolStop(); },
            [this] (int done, int total, const juce::String& file) { onPoolProgress (done, total, file); });
    }

    owner.progress = 1.0f;
    owner.appendScanLog ("  Phase 1 done: " + juce::String (recorder->getOkCount()) + " ok, "
                         + juce::String (recorder->getFailedCount()) + " failed, "
                         + juce::String (recorder->getInstrumentsSkippedCount()) + " VSTi skipped");
}

juce::StringArray PluginScanManager::ScannerThread::filesToScan (const juce::StringArray& files)
{
    if (! onlyNew)
        return files;

    std::unordered_set<std::string> known;
    for (const auto& description : owner.knownList.getTypes())
        known.insert (description.fileOrIdentifier.toStdString());
    for (const auto& file : owner.getBlacklistedFiles())
        known.insert (file.toStdString());
    owner.appendScanLog ("  " + juce::String ((int) known.size()) + " entries already known (will be skipped)");

    juce::StringArray toScan;
    for (const auto& file : files)
        if (known.count (file.toStdString()) == 0)
            toScan.add (file);
    return toScan;
}

void PluginScanManager::ScannerThread::handlePoolResult (const ParallelSubprocessScanPool::Result& result)
{
    recorder->record (result);
}

void PluginScanManager::ScannerThread::onPoolProgress (int done, int total, const juce::String& file)
{
    owner.setCurrentScanItem (file);
    owner.progress = total < 1 ? 0.0f : (float) done / (float) total;
}

bool PluginScanManager::ScannerThread::shouldPoolStop()
{
    return threadShouldExit();
}

void PluginScanManager::ScannerThread::measureLatencies()
{
    owner.phase = 2;
    owner.progress = 0.0f;
    owner.setCurrentScanItem ({});

    // From here plug-in code runs in this process. What the file scan found
    // is written now, so that a plug-in that takes the process down loses
    // nothing and the next start can find the file it came from.
    owner.saveSettings();

    owner.appendScanLog ("=== Phase 2: probing latencies ===");
    const auto chosen = choosePluginsToProbe();
    owner.appendScanLog ("  " + juce::String (chosen.size()) + " plugin(s) need a latency probe");

    bool stopped = false;
    for (int i = 0; i < chosen.size() && ! stopped && ! threadShouldExit(); ++i)
    {
        owner.setCurrentScanItem (chosen.getReference (i).name);
        owner.progress = (float) i / (float) juce::jmax (1, chosen.size());
        measureOne (chosen.getReference (i), stopped);
    }

    owner.progress = 1.0f;
}

juce::Array<juce::PluginDescription> PluginScanManager::ScannerThread::choosePluginsToProbe()
{
    juce::Array<juce::PluginDescription> chosen;
    for (const auto& description : owner.knownList.getTypes())
    {
        if (owner.getLatencySamples (description) >= 0)
            continue;

        if (description.fileOrIdentifier.containsIgnoreCase ("WaveShell"))
        {
            owner.setLatencySamples (description, 0);
            owner.appendScanLog ("  skip probe '" + description.name + "' (WaveShell - measured live on load)");
            continue;
        }

        // A plug-in that crashed a probe (caught, or by killing the process)
        // has its file blacklisted; one the user blacklisted is never loaded.
        // Neither runs in this process again.
        if (owner.isUserBlacklisted (description))
        {
            owner.appendScanLog ("  skip probe '" + description.name + "' (user blacklisted)");
            continue;
        }
        if (owner.isFileBlacklisted (description.fileOrIdentifier))
        {
            owner.appendScanLog ("  skip probe '" + description.name + "' (file blacklisted)");
            continue;
        }

        chosen.add (description);
    }
    return chosen;
}

void PluginScanManager::ScannerThread::measureOne (const juce::PluginDescription& description, bool& stopped)
{
    // The dead-man file names the plug-in for as long as its code runs here:
    // if it takes the process down, the next start knows which one it was.
    const auto deadMansFile = getProbeDeadMansFile();
    deadMansFile.getParentDirectory().createDirectory();
    if (! deadMansFile.replaceWithText (getPluginKey (description), false, false, nullptr))
    {
        owner.appendScanLog ("  [WARN] cannot write " + deadMansFile.getFullPathName()
                             + "; latency probes skipped (latencies are measured live on load)");
        stopped = true;
        return;
    }

    const auto latency = probeLatency (description);
    deadMansFile.deleteFile();

    if (! latency.has_value())
    {
        stopped = true; // told to stop: nothing is recorded for this one
        return;
    }

    owner.setLatencySamples (description, *latency);
    if (*latency < 0)
    {
        ++counts.measurementFailures;
        return;
    }

    owner.appendScanLog ("  probe '" + description.name + "' latency = " + juce::String (*latency) + " samples");
    ++counts.measured;
    if (*latency > highLatencyWarningSamples)
        owner.appendScanLog ("  [WARN] high latency (>50ms): " + description.name + " (" + juce::String (*latency)
                             + " samples)");
}

std::optional<int> PluginScanManager::ScannerThread::probeLatency (const juce::PluginDescription& description)
{
    using Kind = InProcessLatencyProbe::Outcome::Kind;
    const auto outcome = InProcessLatencyProbe::measure (owner.formatManager, description,
                                                         [this] { return threadShouldExit(); },
                                                         &PluginScanManager::translateScannerException);
    switch (outcome.kind)
    {
        case Kind::measured:
            return outcome.latency;

        case Kind::creationFailed:
            owner.appendScanLog ("  probe FAILED '" + description.name + "': " + outcome.text);
            return -1;

        case Kind::crashed:
            reportCrashedProbe (description, outcome.text);
            return -1;

        case Kind::abandoned:
            break;
    }
    return std::nullopt;
}

void PluginScanManager::ScannerThread::reportCrashedProbe (const juce::PluginDescription& description,
                                                           const juce::String& text)
{
    owner.appendScanLog ("  probe CRASHED '" + description.name + "' (" + text + ") - auto-excluded");
    owner.setExcluded (description, true);
    owner.addToBlacklist (description.fileOrIdentifier);
}

PluginScanManager::ScanProgress PluginScanManager::ScannerThread::summarise()
{
    ScanProgress result;
    result.knownTotal = owner.knownList.getNumTypes();
    result.newPlugins = juce::jmax (0, result.knownTotal - knownAtStart);
    result.failedScans = recorder != nullptr ? recorder->getFailedCount() : 0;
    result.latenciesMeasured = counts.measured;
    result.latencyFailures = counts.measurementFailures;

    owner.appendScanLog ("=== Done: " + juce::String (result.knownTotal) + " known (" + juce::String (result.newPlugins)
                         + " new, " + juce::String (result.failedScans) + " failed scan), latencies: "
                         + juce::String (result.latenciesMeasured) + " ok, " + juce::String (result.latencyFailures)
                         + " failed ===");
    owner.phase = 0;
    owner.setCurrentScanItem ({});
    return result;
}
} // namespace zq
