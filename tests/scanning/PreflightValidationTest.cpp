// Pre-flight validation: a plug-in outside the catalogue is probed in the one
// pre-flight scanner child before its first load; one that passed passes
// again from the validated set, and after a restart from the cache while its
// module is unchanged; one that crashes or hangs the child is refused with a
// log line; shutdown never leaves a job on a destroyed catalogue.

#include "ScannerTestSupport.h"

#include "harness/CapturedLog.h"
#include "harness/InChildProcess.h"
#include "scanning/PluginScanManager.h"

#include <sys/resource.h>
#include <sys/stat.h>

namespace zq::test
{
namespace
{
struct Answer
{
    int calls = 0;
    bool ok = false;
    juce::String error;
};

// Runs the message loop until every answer has come, then a little longer:
// a second call, were there one, would arrive in that time.
void waitForAnswers (const std::vector<std::shared_ptr<Answer>>& answers, int timeoutMs = 60000)
{
    const auto start = juce::Time::getMillisecondCounter();
    const auto allAnswered = [&]
    {
        for (const auto& a : answers)
            if (a->calls == 0)
                return false;
        return true;
    };
    while (! allAnswered() && juce::Time::getMillisecondCounter() - start < (juce::uint32) timeoutMs)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
}

std::shared_ptr<Answer> ask (PluginScanManager& catalogue, const juce::PluginDescription& description)
{
    auto answer = std::make_shared<Answer>();
    catalogue.requestPreflight (description, [answer] (bool ok, const juce::String& error)
    {
        ++answer->calls;
        answer->ok = ok;
        answer->error = error;
    });
    EXPECT_EQ (answer->calls, 0) << "never from inside the request";
    return answer;
}

Answer askAndWait (PluginScanManager& catalogue, const juce::PluginDescription& description)
{
    auto answer = ask (catalogue, description);
    waitForAnswers ({ answer });
    EXPECT_EQ (answer->calls, 1);
    return *answer;
}

juce::File moduleOf (const juce::String& bundle)
{
    const juce::File folder (bundle);
    return folder.getChildFile ("Contents/x86_64-linux").getChildFile (folder.getFileNameWithoutExtension() + ".so");
}

// The bundle copy's own fault text, read by its module at each fault point;
// it lies beside the module but is not the module.
void setBundleFault (const juce::String& bundle, const juce::String& fault)
{
    ASSERT_TRUE (moduleOf (bundle).getSiblingFile ("zq-test-fault.txt").replaceWithText (fault));
}

juce::String failureLine (const juce::String& name, const juce::String& error)
{
    return "[Preflight] '" + name + "' FAILED validation: " + error;
}

class PreflightValidation : public ScannerTest
{
protected:
    PreflightValidation()
    {
        formats.addFormat (new juce::VST3PluginFormat());
        PluginScanManager::setPreflightTimeouts ({});
    }

    ~PreflightValidation() override { PluginScanManager::setPreflightTimeouts ({}); }

    // A new catalogue on the same settings file: what a restart sees.
    std::unique_ptr<PluginScanManager> openCatalogue (bool preflightOn = true)
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = -1;
        settings = std::make_unique<juce::PropertiesFile> (settingsFile, options);
        auto catalogue = std::make_unique<PluginScanManager> (formats, settings.get());
        catalogue->setPreflightSubprocessEnabled (preflightOn);
        return catalogue;
    }

    // A kit plug-in's description for a copy or link of its bundle: a
    // plug-in no scan has put into the catalogue.
    static juce::PluginDescription describeAt (const juce::String& productName, const juce::String& bundle)
    {
        static std::map<juce::String, juce::PluginDescription> kit;
        auto found = kit.find (productName);
        if (found == kit.end())
            found = kit.emplace (productName, describeTestPlugin (productName)).first;
        auto description = found->second;
        description.fileOrIdentifier = bundle;
        return description;
    }

    // The cache as the settings file holds it: key -> "sz/mt".
    std::map<juce::String, juce::String> storedCache() const
    {
        std::map<juce::String, juce::String> entries;
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile file (settingsFile, options);
        if (auto xml = file.getXmlValue ("preflightValidatedCache"))
            for (auto* v : xml->getChildIterator())
                entries[v->getStringAttribute ("id")] = v->getStringAttribute ("sz") + "/" + v->getStringAttribute ("mt");
        return entries;
    }

    static juce::String signatureText (const juce::PluginDescription& description)
    {
        const auto s = PluginScanManager::getFileSignature (description);
        return juce::String (s.fileSize) + "/" + juce::String (s.lastModifiedMs);
    }

    CapturedLog log;
    juce::AudioPluginFormatManager formats;
    juce::File settingsFile = juce::File (TestHome::path()).getNonexistentChildFile ("preflight", ".settings");
    std::unique_ptr<juce::PropertiesFile> settings;
    BundleFolder bundles;
};

TEST_F (PreflightValidation, AGoodPluginIsProbedOnceThenPassesFromTheValidatedSetAndAfterARestartFromTheCache)
{
    const auto bundle = bundles.faultyCopy ("good", "none");
    const auto description = describeAt ("ZQ Test Faulty", bundle);
    const auto key = PluginScanManager::getPluginKey (description);

    {
        auto catalogue = openCatalogue();
        const auto probed = askAndWait (*catalogue, description);
        EXPECT_TRUE (probed.ok);
        EXPECT_EQ (probed.error, "");
        EXPECT_EQ (childProcessesOfThisProcess().size(), 1u) << "the pre-flight child stays for the next probe";
        EXPECT_EQ (storedCache()[key], signatureText (description)) << "saved as soon as it passed";
        catalogue->markValidatedThisSession (description); // as the load road does once the instance is ready

        // From now on a probe of it would crash the child: every pass below
        // came without one.
        setBundleFault (bundle, "construct:null");
        EXPECT_TRUE (askAndWait (*catalogue, description).ok);
    }

    {
        auto restarted = openCatalogue();
        const auto fromCache = askAndWait (*restarted, description);
        EXPECT_TRUE (fromCache.ok) << fromCache.error;
        EXPECT_TRUE (childProcessesOfThisProcess().empty()) << "nothing was probed";

        // The module changes (size and time); this run already knows the
        // plug-in, so it still passes here.
        ASSERT_TRUE (moduleOf (bundle).appendData ("\0", 1));
        EXPECT_TRUE (askAndWait (*restarted, description).ok);
    }

    auto afterTheChange = openCatalogue();
    const auto probedAgain = askAndWait (*afterTheChange, description);
    EXPECT_FALSE (probedAgain.ok);
    EXPECT_EQ (probedAgain.error, "subprocess died during plugin instantiation");
    EXPECT_TRUE (log.hasLine (failureLine ("ZQ Test Faulty", probedAgain.error))) << log.text();
    EXPECT_NE (storedCache()[key], signatureText (description)) << "a failed probe leaves no trace in the cache";
}

TEST_F (PreflightValidation, AFailedProbeIsRefusedWithItsTextAndALogLineAndProbedAgainNextTime)
{
    // Only the hang is cut short: a probe that crashes or answers keeps the
    // program's own time-out, since on a busy machine the child can take
    // longer than a short one just to load the module, and a crash would
    // then be reported as a hang.
    const int defaultProbeMs = PluginScanManager::PreflightTimeouts().probeMs;
    struct Case
    {
        const char* name;
        juce::String bundle;
        const char* environmentFault; // ZQ_TEST_FAULT for the child, when set
        int probeMs;
        juce::String expectedError;
    };
    const Case cases[] = {
        { "CrashInConstructorFromTheEnvironment", bundles.linkTo ("ZQ Test Faulty", "env"), "construct:null",
          defaultProbeMs, "subprocess died during plugin instantiation" },
        { "CrashInConstructorFromTheBundle", bundles.faultyCopy ("file", "construct:intdiv"), nullptr,
          defaultProbeMs, "subprocess died during plugin instantiation" },
        { "HangInConstructor", bundles.faultyCopy ("hang", "construct:hang"), nullptr, 1500,
          "subprocess timed out (plugin probably crashed during init)" },
        { "NoPluginInTheBundle", bundles.emptyBundle ("ZQ Test Faulty.vst3"), nullptr, defaultProbeMs,
          "no descriptions" },
    };

    auto catalogue = openCatalogue();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PluginScanManager::setPreflightTimeouts ({ c.probeMs, 12000 });
        const auto description = describeAt ("ZQ Test Faulty", c.bundle);
        if (c.environmentFault != nullptr)
            setenv ("ZQ_TEST_FAULT", c.environmentFault, 1); // the child inherits it
        log.clear();

        for (int attempt = 0; attempt < 2; ++attempt)
        {
            const auto answer = askAndWait (*catalogue, description);
            EXPECT_FALSE (answer.ok);
            EXPECT_EQ (answer.error, c.expectedError);
        }
        EXPECT_EQ (log.countContaining (failureLine ("ZQ Test Faulty", c.expectedError)), 2) << log.text();
        setenv ("ZQ_TEST_FAULT", "", 1);
    }

    catalogue.reset();
    EXPECT_TRUE (storedCache().empty());
}

TEST_F (PreflightValidation, TwoRequestsAreProbedOneAfterTheOtherThroughOneChild)
{
    const auto first = describeAt ("ZQ Test Gain", bundles.linkTo ("ZQ Test Gain", "a"));
    const auto second = describeAt ("ZQ Test Midi", bundles.linkTo ("ZQ Test Midi", "b"));
    auto catalogue = openCatalogue();

    const std::vector<std::shared_ptr<Answer>> answers { ask (*catalogue, first), ask (*catalogue, second) };
    std::set<int> childrenSeen;
    const auto start = juce::Time::getMillisecondCounter();
    while ((answers[0]->calls == 0 || answers[1]->calls == 0) && juce::Time::getMillisecondCounter() - start < 60000)
    {
        for (auto pid : childProcessesOfThisProcess())
            childrenSeen.insert (pid);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    waitForAnswers (answers);

    for (const auto& answer : answers)
    {
        EXPECT_EQ (answer->calls, 1);
        EXPECT_TRUE (answer->ok) << answer->error;
    }
    ASSERT_EQ (childrenSeen.size(), 1u);
    EXPECT_TRUE (processIsAlive (*childrenSeen.begin()));
    EXPECT_EQ (catalogue->getActivePreflightJobs(), 0);
}

TEST_F (PreflightValidation, SwitchedOffOrInLiveModeItPassesOneTurnOfTheMessageLoopLaterWithoutAChild)
{
    const auto description = describeAt ("ZQ Test Faulty", bundles.faultyCopy ("crash", "construct:null"));

    for (const bool live : { false, true })
    {
        SCOPED_TRACE (live ? "Live Mode" : "setting off");
        auto catalogue = openCatalogue (live);
        catalogue->setLiveModeLock (live);
        ASSERT_FALSE (catalogue->isPreflightEffective());

        // A moment of the message loop, far shorter than any probe.
        const auto answer = ask (*catalogue, description);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        EXPECT_EQ (answer->calls, 1);
        EXPECT_TRUE (answer->ok);
        EXPECT_EQ (answer->error, "");
        EXPECT_TRUE (childProcessesOfThisProcess().empty());
    }
}

TEST_F (PreflightValidation, APluginInTheCataloguePassesWithoutAProbeAndRenewsItsCacheEntry)
{
    const auto bundle = bundles.faultyCopy ("known", "construct:null");
    const auto description = describeAt ("ZQ Test Faulty", bundle);
    const auto key = PluginScanManager::getPluginKey (description);

    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE (run == 0 ? "first run" : "after its module changed");
        auto catalogue = openCatalogue();
        if (run == 0)
            catalogue->getKnownPluginList().addType (description);

        const auto answer = askAndWait (*catalogue, description);
        EXPECT_TRUE (answer.ok) << answer.error;
        EXPECT_TRUE (childProcessesOfThisProcess().empty());
        EXPECT_EQ (storedCache()[key], signatureText (description));

        ASSERT_TRUE (moduleOf (bundle).appendData ("\0", 1));
    }
}

TEST_F (PreflightValidation, QuittingDuringAHangingProbeEndsPromptlyAndEndsItsChild)
{
    struct Case
    {
        const char* name;
        PluginScanManager::PreflightTimeouts timeouts;
        juce::String expectedError;
        bool logged;
    };
    const Case cases[] = {
        // The wait at shutdown runs out first: the jobs are cancelled.
        { "Cancelled", { 600000, 300 }, "host shutting down", false },
        // The probe's own time-out comes first, within the wait.
        { "TimedOutWithinTheWait", { 1500, 12000 }, "subprocess timed out (plugin probably crashed during init)", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        log.clear();
        PluginScanManager::setPreflightTimeouts (c.timeouts);
        const auto hanging = describeAt ("ZQ Test Faulty", bundles.faultyCopy (juce::String (c.name) + "1", "construct:hang"));
        const auto queued = describeAt ("ZQ Test Faulty", bundles.faultyCopy (juce::String (c.name) + "2", "construct:hang"));

        auto catalogue = openCatalogue();
        const std::vector<std::shared_ptr<Answer>> answers { ask (*catalogue, hanging), ask (*catalogue, queued) };
        ASSERT_TRUE (eventually ([] { return ! childProcessesOfThisProcess().empty(); }));
        const auto child = *childProcessesOfThisProcess().begin();
        juce::Thread::sleep (500); // the probe is under way

        catalogue.reset();
        waitForAnswers (answers);

        // The job queued behind the hanging one ends the same way.
        for (const auto& answer : answers)
        {
            EXPECT_EQ (answer->calls, 1);
            EXPECT_FALSE (answer->ok);
            EXPECT_EQ (answer->error, c.expectedError);
        }
        EXPECT_EQ (log.countContaining (failureLine ("ZQ Test Faulty", c.expectedError)), c.logged ? 2 : 0)
            << log.text();
        EXPECT_TRUE (eventually ([&] { return ! processIsAlive (child); })) << "the hanging child is ended";
        EXPECT_TRUE (eventually ([] { return childProcessesOfThisProcess().empty(); }));
    }
}

TEST_F (PreflightValidation, AJobThatCannotStartAnswersAndGivesBackItsCount)
{
    const auto description = describeAt ("ZQ Test Gain", bundles.linkTo ("ZQ Test Gain", "nothread"));

    ZQ_EXPECT_IN_CHILD_PROCESS ([&]() -> std::string
    {
        CapturedLog childLog;
        juce::AudioPluginFormatManager childFormats;
        PluginScanManager catalogue (childFormats, nullptr);
        catalogue.setPreflightSubprocessEnabled (true);

        // No new thread can start for this user.
        if (! becomeUnprivileged() || ! setResourceLimit (RLIMIT_NPROC, 0))
            return "could not take away the right to start threads";

        const auto answer = askAndWait (catalogue, description);
        if (answer.ok || answer.error != "could not start pre-flight job")
            return "answer: " + answer.error.toStdString();
        if (catalogue.getActivePreflightJobs() != 0)
            return "the job count stayed raised";
        if (! childLog.hasLine (failureLine ("ZQ Test Gain", "could not start pre-flight job")))
            return "no log line: " + childLog.text().toStdString();
        return {};
    });
}

TEST_F (PreflightValidation, TheCacheReadsTolerantlyAndIsSavedAsRead)
{
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile file (settingsFile, options);
        juce::XmlElement cache ("AnyRoot");
        cache.createNewChildElement ("V")->setAttribute ("sz", "12"); // no id: ignored
        auto* noSize = cache.createNewChildElement ("V");
        noSize->setAttribute ("id", "a");
        noSize->setAttribute ("mt", "1700000000123");
        auto* first = cache.createNewChildElement ("V");
        first->setAttribute ("id", "b");
        first->setAttribute ("sz", "7");
        first->setAttribute ("mt", "8");
        auto* duplicate = cache.createNewChildElement ("V");
        duplicate->setAttribute ("id", "b");
        duplicate->setAttribute ("sz", "9");
        auto* otherTag = cache.createNewChildElement ("W");
        otherTag->setAttribute ("id", "c");
        file.setValue ("preflightValidatedCache", &cache);
        ASSERT_TRUE (file.save());
    }

    openCatalogue().reset(); // loads, then saves at shutdown

    const std::map<juce::String, juce::String> expected { { "a", "0/1700000000123" }, { "b", "7/8" } };
    EXPECT_EQ (storedCache(), expected);

    // A value that is not XML at all is reported and costs only the cache.
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile file (settingsFile, options);
        file.setValue ("preflightValidatedCache", "<Preflight><V id=");
        ASSERT_TRUE (file.save());
    }
    openCatalogue().reset();
    EXPECT_TRUE (log.contains ("[Preflight] The settings value 'preflightValidatedCache' is not readable XML"))
        << log.text();
    EXPECT_TRUE (storedCache().empty());
}

TEST_F (PreflightValidation, ABundleIsSignedByItsModule)
{
    const auto bundle = bundles.faultyCopy ("signed", "none");
    const auto description = describeAt ("ZQ Test Faulty", bundle);
    const auto module = moduleOf (bundle);

    const auto signature = PluginScanManager::getFileSignature (description);
    EXPECT_EQ (signature.fileSize, module.getSize());
    EXPECT_GT (signature.lastModifiedMs, 0);

    struct stat bundleBefore {};
    ASSERT_EQ (stat (bundle.toRawUTF8(), &bundleBefore), 0);

    // Another plug-in's module put in its place, the way an installer
    // replaces a file: the bundle folder itself does not change.
    const auto replacement = module.getSiblingFile ("incoming.so");
    ASSERT_TRUE (moduleOf (testPluginBundle ("ZQ Test Gain").getFullPathName()).copyFileTo (replacement));
    ASSERT_TRUE (replacement.moveFileTo (module));

    struct stat bundleAfter {};
    ASSERT_EQ (stat (bundle.toRawUTF8(), &bundleAfter), 0);
    EXPECT_EQ (bundleAfter.st_size, bundleBefore.st_size);
    EXPECT_EQ (bundleAfter.st_mtim.tv_sec, bundleBefore.st_mtim.tv_sec);
    EXPECT_EQ (bundleAfter.st_mtim.tv_nsec, bundleBefore.st_mtim.tv_nsec);
    EXPECT_NE (PluginScanManager::getFileSignature (description), signature);

    // Only the time changes.
    const auto before = PluginScanManager::getFileSignature (description);
    ASSERT_TRUE (module.setLastModificationTime (juce::Time (before.lastModifiedMs + 5000)));
    const auto touched = PluginScanManager::getFileSignature (description);
    EXPECT_EQ (touched.fileSize, before.fileSize);
    EXPECT_NE (touched.lastModifiedMs, before.lastModifiedMs);

    // Nothing there, or no path at all.
    for (const juce::String& path : { juce::String(), bundles.getFolder().getChildFile ("Gone.vst3").getFullPathName() })
    {
        auto nothing = description;
        nothing.fileOrIdentifier = path;
        EXPECT_EQ (PluginScanManager::getFileSignature (nothing), PluginScanManager::FileSignature {});
    }
}
} // namespace
} // namespace zq::test
