#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace zq
{
// Checks a plug-in the catalogue does not know before it is loaded: a scanner
// child creates it and runs one block, so that a crash or hang costs the
// child, never this process. It is a class of its own because it has its own
// threads (one job per probe), its own child, its own entries in the settings
// file and its own shutdown; of the catalogue it only asks whether a plug-in
// is in it.
//
// Everything here is called on the message thread unless it says otherwise.
class PreflightValidator
{
public:
    using Callback = std::function<void (bool ok, const juce::String& error)>;
    using IsKnown = std::function<bool (const juce::PluginDescription&)>;

    // settings may be null: the switch and the cache then live in memory
    // alone. isKnownToCatalogue is asked on the message thread only.
    PreflightValidator (juce::PropertiesFile* settings, IsKnown isKnownToCatalogue);

    // Waits for running jobs (and cancels those still running after the
    // wait), then saves the cache.
    ~PreflightValidator();

    // A plug-in passes at once (one turn of the message loop later) while the
    // effective flag is off, when it was loaded earlier in this run, when its
    // file still has the signature it had when it last passed, or when the
    // catalogue knows it. Otherwise a job thread probes it in the one scanner
    // child (created on first use, replaced after a failure). Probes run one
    // at a time. onDone is called exactly once, later, on the message thread;
    // error is empty when ok is true.
    void requestPreflight (const juce::PluginDescription& description, Callback onDone);

    // Remembers that the plug-in was loaded in this run (it passed).
    void markValidatedThisSession (const juce::PluginDescription& description);

    // What a plug-in's file looked like when it passed; equal signatures let
    // it pass again without a probe. For a bundle folder it is the module
    // file inside (the folder's own entry does not change when the module is
    // replaced); {0, 0} when nothing is there. Any thread.
    struct FileSignature
    {
        juce::int64 fileSize = 0;       // bytes
        juce::int64 lastModifiedMs = 0; // last write, ms since 1970-01-01 UTC

        bool operator== (const FileSignature& other) const noexcept
        {
            return fileSize == other.fileSize && lastModifiedMs == other.lastModifiedMs;
        }
        bool operator!= (const FileSignature& other) const noexcept { return ! operator== (other); }
    };

    static FileSignature getFileSignature (const juce::PluginDescription& description);

    // The signatures of plug-ins that passed, under "preflightValidatedCache".
    // Loaded at construction; saved after each pass and at destruction.
    void saveCache();

    // Jobs started and not yet ended. Any thread.
    int getActiveJobs() const noexcept;

    // How long a probe may take from its own send, and how long destruction
    // waits for running jobs before it cancels them. Test seam: the defaults
    // are what the program uses.
    struct Timeouts
    {
        int probeMs = 8000;
        int shutdownWaitMs = 12000;
    };
    static void setTimeouts (Timeouts timeouts);
    static Timeouts getTimeouts();

    // The user's switch, kept in the settings; Live Mode holds the effective
    // flag off. Any thread.
    void setEnabled (bool enabled);
    bool isEnabled() const noexcept { return enabledSetting.load(); }
    bool isEffective() const noexcept { return effective.load(); }

    // Set by the audio engine on every Live/Config change; nothing is saved.
    void setLiveModeLock (bool locked);
    bool isLiveModeLocked() const noexcept { return liveModeLock.load(); }

private:
    using Key = std::string;

    struct State;
    struct Job;

    void loadCache();
    void waitForJobs();
    bool wasValidatedThisSession (const Key& key);
    bool cachedSignatureStillMatches (const juce::PluginDescription& description, const Key& key);
    void startJob (const juce::PluginDescription& description, Callback onDone);
    static void runJob (Job& job);

    juce::PropertiesFile* settings = nullptr;
    IsKnown isKnownToCatalogue;

    // What jobs use lives here, shared with them: a job that is still
    // running when the validator goes finds it intact.
    std::shared_ptr<State> state;

    std::mutex validatedMutex;
    std::unordered_set<Key> validatedThisSession;

    std::mutex saveMutex;

    std::atomic<bool> effective { false };
    std::atomic<bool> enabledSetting { false };
    std::atomic<bool> liveModeLock { false };

    JUCE_DECLARE_WEAK_REFERENCEABLE (PreflightValidator)
    JUCE_DECLARE_NON_COPYABLE (PreflightValidator)
};
} // namespace zq
