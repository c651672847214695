// What a large plug-in catalogue costs the program's start and quit, step by
// step, for catalogues of several sizes:
//
//   zq_cataloguestartbench [entries...]       (default: 1000 10000 50000)
//
// For each size a settings file is written the way the program writes it:
// the known list ("knownPlugins") with one entry per plug-in, half of them
// excluded from My list, a latency and a pre-flight cache entry for each.
// Then, in the order the program meets them at start-up, each step is
// timed: the settings file's check, the store's first read, the catalogue
// (the known list, its records and the pre-flight cache), the list the
// file-cache warm-up reads; and at quit the catalogue's save. Figures are
// wall-clock milliseconds on a machine others may share: compare the sizes
// with each other, and look at the time per entry.

#include "scanning/PluginScanManager.h"
#include "services/SettingsFileGuard.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

class QuietLogger final : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

double millisecondsOf (const std::function<void()>& step)
{
    const auto start = Clock::now();
    step();
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

juce::PluginDescription pluginNumber (int n)
{
    juce::PluginDescription d;
    d.pluginFormatName = "VST3";
    d.name = "Plugin " + juce::String (n);
    d.descriptiveName = d.name;
    d.manufacturerName = "Maker " + juce::String (n % 97);
    d.category = "Fx";
    d.version = "1.0." + juce::String (n % 10);
    d.fileOrIdentifier = "/home/engineer/.vst3/Maker " + juce::String (n % 97) + "/Plugin " + juce::String (n) + ".vst3";
    d.uniqueId = n + 1;
    d.deprecatedUid = n + 1;
    d.numInputChannels = 2;
    d.numOutputChannels = 2;
    return d;
}

// The settings file of a program whose catalogue holds `entries` plug-ins,
// in the form the catalogue's own save gives it.
void writeSettings (const juce::PropertiesFile::Options& options, int entries)
{
    juce::XmlElement known ("KNOWNPLUGINS");
    juce::XmlElement latencies ("Latencies");
    juce::XmlElement excluded ("Excluded");
    juce::XmlElement preflight ("Preflight");
    juce::Array<juce::XmlElement*> knownChildren, latencyChildren, excludedChildren, preflightChildren;
    for (int n = 0; n < entries; ++n)
    {
        const auto description = pluginNumber (n);
        const auto key = zq::PluginScanManager::getPluginKey (description);
        knownChildren.add (description.createXml().release());

        auto* l = new juce::XmlElement ("L");
        l->setAttribute ("id", key);
        l->setAttribute ("samples", n % 64);
        latencyChildren.add (l);

        if (n % 2 == 1)
        {
            auto* e = new juce::XmlElement ("E");
            e->setAttribute ("id", key);
            excludedChildren.add (e);
        }

        auto* v = new juce::XmlElement ("V");
        v->setAttribute ("id", key);
        v->setAttribute ("sz", 4096 + n);
        v->setAttribute ("mt", juce::String (1700000000000ll + n));
        preflightChildren.add (v);
    }
    // Linked back to front, each going first: the element's own append walks
    // the whole list every time.
    const auto link = [] (juce::XmlElement& parent, juce::Array<juce::XmlElement*>& children)
    {
        for (int i = children.size(); --i >= 0;)
            parent.prependChildElement (children.getUnchecked (i));
    };
    link (known, knownChildren);
    link (latencies, latencyChildren);
    link (excluded, excludedChildren);
    link (preflight, preflightChildren);

    juce::PropertiesFile store (options);
    store.setValue ("knownPlugins", &known);
    store.setValue ("pluginLatencies", &latencies);
    store.setValue ("excludedPlugins", &excluded);
    store.setValue ("preflightValidatedCache", &preflight);
    store.setValue ("preflightSubprocessEnabled", true);
    store.save();
}

struct Figures
{
    double check = 0, storeRead = 0, catalogue = 0, warmUpList = 0, quit = 0;
    int known = 0, myList = 0;
    juce::int64 fileBytes = 0;
};

Figures measure (const juce::File& folder, int entries)
{
    juce::PropertiesFile::Options options;
    options.applicationName = "ZQCorvane";
    options.filenameSuffix = ".settings";
    options.folderName = folder.getFullPathName();
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1;
    writeSettings (options, entries);

    Figures f;
    f.fileBytes = options.getDefaultFile().getSize();

    juce::ApplicationProperties store;
    store.setStorageParameters (options);
    f.check = millisecondsOf ([&] { zq::SettingsFileGuard::vet (store); });
    juce::PropertiesFile* settings = nullptr;
    f.storeRead = millisecondsOf ([&] { settings = store.getUserSettings(); });

    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    std::unique_ptr<zq::PluginScanManager> catalogue;
    f.catalogue = millisecondsOf ([&] { catalogue = std::make_unique<zq::PluginScanManager> (formats, settings); });
    f.known = catalogue->getKnownPluginList().getNumTypes();
    f.myList = catalogue->getUserListTypes().size();

    f.warmUpList = millisecondsOf ([&] { catalogue->startFileCacheWarmUp(); });
    // The catalogue saves itself as it goes.
    f.quit = millisecondsOf ([&] { catalogue.reset(); });
    return f;
}
} // namespace

int main (int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back (std::atoi (argv[i]));
    if (sizes.empty())
        sizes = { 1000, 10000, 50000 };

    juce::ScopedJuceInitialiser_GUI juce;
    QuietLogger quiet;
    juce::Logger::setCurrentLogger (&quiet);

    // A private folder: the catalogue's side files (the probe's dead-man
    // file) live in the logs folder of this HOME.
    const auto home = juce::File::createTempFile ("zq-catalogue-bench");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    std::printf ("%8s %9s %8s %8s | %9s %9s %10s %9s | %9s | %9s %s\n", "entries", "file MB", "known", "my list",
                 "check ms", "store ms", "catalog ms", "warm ms", "quit ms", "start ms", "start us/entry");
    for (const int entries : sizes)
    {
        const auto folder = home.getChildFile ("settings-" + juce::String (entries));
        folder.createDirectory();
        const auto f = measure (folder, entries);
        const auto start = f.check + f.storeRead + f.catalogue + f.warmUpList;
        std::printf ("%8d %9.1f %8d %8d | %9.1f %9.1f %10.1f %9.1f | %9.1f | %9.1f %.1f\n", entries,
                     (double) f.fileBytes / (1024.0 * 1024.0), f.known, f.myList, f.check, f.storeRead, f.catalogue,
                     f.warmUpList, f.quit, start, 1000.0 * start / entries);
        std::fflush (stdout);
        folder.deleteRecursively();
    }

    juce::Logger::setCurrentLogger (nullptr);
    home.deleteRecursively();
    return 0;
}
