// Every reader of a file the program stored, given every kind of damage a
// file can come back with: each case is refused or read within a second of
// work (in a child process with a deadline, so a hang or a crash is a
// failure of its own case), the file is left as it was (the settings file is
// moved aside whole), and what the program never writes is refused with a
// log line naming the file.

#include "../engine/LoadRoadSupport.h"
#include "harness/ForkedChild.h"
#include "harness/NamedPipe.h"

#include "engine/AudioEngine.h"
#include "engine/MidiLearnManager.h"
#include "engine/SessionManager.h"
#include "engine/SnapshotManager.h"
#include "harness/StoredFileDamage.h"
#include "services/AppLog.h"
#include "services/CrashReporter.h"
#include "services/SettingsFileGuard.h"
#include "services/StoredXml.h"
#include "ui/rack/ChannelPresetFile.h"

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// What lies at a path, to show it was left alone: its type, size, time of
// change and, for a regular file, its bytes.
struct Fingerprint
{
    bool exists = false;
    mode_t type = 0;
    off_t size = 0;
    timespec modified {};
    juce::MemoryBlock bytes;

    static Fingerprint of (const juce::File& file)
    {
        Fingerprint f;
        struct stat status {};
        if (::lstat (file.getFullPathName().toRawUTF8(), &status) != 0)
            return f;
        f.exists = true;
        f.type = status.st_mode & S_IFMT;
        f.size = status.st_size;
        f.modified = status.st_mtim;
        if (S_ISREG (status.st_mode))
            file.loadFileAsData (f.bytes);
        return f;
    }

    bool operator== (const Fingerprint& o) const
    {
        return exists == o.exists && type == o.type && size == o.size && modified.tv_sec == o.modified.tv_sec
               && modified.tv_nsec == o.modified.tv_nsec && bytes == o.bytes;
    }
};

using Damage = StoredFileDamage;

// One reader: where its file lives, what a sound file holds, and how the
// program reads it ("read" or "refused").
struct Reader
{
    juce::String name;
    juce::File file;
    juce::String root;  // the root element of its XML ("" for plain text)
    juce::String sound; // a file the program would write
    std::function<juce::String()> read;
    bool consumesFile = false; // a read file is meant to change (appended to, removed)
    juce::File asideCopy;      // where a refused file is kept, when it is moved
    juce::String valueKey;     // for a settings value: its key in a sound settings file
};

class StoredFileReaders : public LoadRoadFixture
{
protected:
    StoredFileReaders()
    {
        root = juce::File (TestHome::path()).getChildFile ("stored-file-readers");
        root.deleteRecursively();
        root.createDirectory();

        storeOptions.applicationName = "StoredReaders";
        storeOptions.filenameSuffix = ".settings";
        storeOptions.folderName = root.getChildFile ("settings").getFullPathName();
        storeOptions.storageFormat = juce::PropertiesFile::storeAsXML;
        storeOptions.millisecondsBeforeSaving = -1;
        store.setStorageParameters (storeOptions);

        SessionManager::Services services;
        services.rackEngine = engine.get();
        services.snapshotManager = &snapshots;
        services.performanceMode = &mode;
        sessions = std::make_unique<SessionManager> (services, &store);
    }

    ~StoredFileReaders() override { sessions.reset(); }

    // A settings file holding one value: what the catalogue and the MIDI
    // mappings read their XML from.
    static juce::String settingsWithValue (const juce::String& key, const juce::String& value)
    {
        juce::XmlElement properties ("PROPERTIES");
        auto* entry = properties.createNewChildElement ("VALUE");
        entry->setAttribute ("name", key);
        entry->setAttribute ("val", value);
        return properties.toString();
    }

    // As at start-up: the file is vetted before the store reads it.
    juce::String readSettings (const juce::File& file, const std::function<void (juce::PropertiesFile&)>& use)
    {
        auto options = storeOptions;
        options.folderName = file.getParentDirectory().getFullPathName();
        options.applicationName = file.getFileNameWithoutExtension();
        juce::ApplicationProperties fresh;
        fresh.setStorageParameters (options);
        const auto outcome = SettingsFileGuard::vet (fresh);
        if (use)
            use (*fresh.getUserSettings());
        return juce::String (outcome == SettingsFileGuard::Outcome::sound ? "read" : "refused");
    }

    std::vector<Reader> readers()
    {
        std::vector<Reader> list;
        const auto settingsFile = storeOptions.getDefaultFile();
        const juce::String soundSettings = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"k\" val=\"v\"/>\n</PROPERTIES>\n";
        list.push_back ({ "settings file", settingsFile, "PROPERTIES", soundSettings, [settingsFile, this]
        {
            return readSettings (settingsFile, [] (juce::PropertiesFile& settings) { settings.getAllProperties(); });
        }, false, settingsFile.getSiblingFile (settingsFile.getFileName() + ".refused1") });

        const auto session = root.getChildFile ("shows").getChildFile ("Show").getChildFile (SessionManager::sessionFileName);
        const juce::String soundSession = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Session schemaVersion=\"2\">\n  <Rack schemaVersion=\"1\"/>\n</Session>\n";
        for (const auto& file : { session, SessionManager::getBackupFile (session, 1) })
            list.push_back ({ file == session ? "session" : "session backup", file, "Session", soundSession, [file, this]
            {
                return juce::String (sessions->openSession (file) ? "read" : "refused");
            } });

        // The channel strip's own reader of a preset file.
        const auto preset = root.getChildFile ("Vocals.zqcp");
        list.push_back ({ "channel preset", preset, "Channel",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Channel schemaVersion=\"1\" name=\"Vocals\" type=\"mono\"/>\n",
                          [preset] { return juce::String (ChannelPresetFile::read (preset).element != nullptr ? "read" : "refused"); } });

        juce::PluginDescription plugin;
        plugin.pluginFormatName = "VST3";
        plugin.manufacturerName = "Maker";
        plugin.name = "Gain";
        plugin.uniqueId = 7;
        const auto defaultFile = defaults.getDefaultFile (plugin);
        list.push_back ({ "plug-in user default", defaultFile, "ZQPluginDefault",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<ZQPluginDefault schemaVersion=\"2\" windowWidth=\"800\">AAAA</ZQPluginDefault>\n",
                          [this, plugin]
                          {
                              const auto entry = defaults.loadDefault (plugin);
                              return juce::String (entry.windowWidth > 0 || entry.state.getSize() > 0 ? "read" : "refused");
                          } });

        // Settings values: the damaged text is the value, in a sound
        // settings file, read by the manager that owns the value.
        const auto valueFile = root.getChildFile ("values").getChildFile ("values.settings");
        const auto addValueRow = [&] (const char* name, const char* key, const juce::String& valueRoot,
                                      std::function<void (juce::PropertiesFile&)> use, bool saves)
        {
            list.push_back ({ name, valueFile, valueRoot, "<" + valueRoot + "/>", [this, valueFile, use]
            {
                readSettings (valueFile, use);
                return juce::String ("-");
            }, saves, valueFile.getSiblingFile (valueFile.getFileName() + ".refused1"), key });
        };
        // The catalogue saves its records; a value it or the MIDI mappings
        // cannot read is kept there under another key.
        addValueRow ("catalogue", "knownPlugins", "KNOWNPLUGINS",
                     [this] (juce::PropertiesFile& values) { PluginScanManager readsIt (formats, &values); }, true);
        addValueRow ("MIDI mappings", "midiLearnMappings", "MidiLearnMappings",
                     [] (juce::PropertiesFile& values) { MidiLearnManager readsIt (&values); }, true);
        addValueRow ("pre-flight cache", "preflightValidatedCache", "Preflight", [] (juce::PropertiesFile& values)
        {
            PreflightValidator readsIt (&values, [] (const juce::PluginDescription&) { return false; });
        }, true);
        addValueRow ("device state", AudioEngine::deviceStateKey, "DEVICESETUP",
                     [] (juce::PropertiesFile& values) { AudioEngine::readSavedDeviceState (&values); }, false);

        const auto crashFile = getLogsFolder().getChildFile ("crash.log");
        list.push_back ({ "crash report", crashFile, "", "Crashed at 1 Jan 2026 1:00:00pm\r\n\r\nframes\r\n", []
        {
            CrashReporter::checkPreviousCrash ({});
            return juce::String ("-");
        }, true });

        const auto lastOpen = SessionManager::getLastOpenSessionFile();
        list.push_back ({ "last open session", lastOpen, "", "/nowhere/session.zqsn", []
        {
            SessionManager::getCrashRecoveryCandidate();
            return juce::String ("-");
        } });

        list.push_back ({ "app log", AppLog::logFile(), "", "old line\r\n", []
        {
            return juce::String (AppLog::open() != nullptr ? "read" : "refused");
        }, true });

        list.push_back ({ "probe dead-man file", PluginScanManager::getProbeDeadMansFile(), "", "VST3-Gain-1-2", [this]
        {
            juce::PropertiesFile values (root.getChildFile ("dead-man.settings"), storeOptions);
            PluginScanManager readsItAtConstruction (formats, &values);
            return juce::String ("-");
        }, true });
        return list;
    }

    juce::File root;
    juce::PropertiesFile::Options storeOptions;
    juce::ApplicationProperties store;
    SnapshotManager snapshots { *engine };
    std::unique_ptr<SessionManager> sessions;
};

// A log line that refuses what the reader was given: it names the file (for
// a settings value, its key or its settings file) and says it was refused.
bool saysRefused (const juce::String& logged, const Reader& reader)
{
    static const char* const refusals[] = { "refused", "not read", "not a regular file", "ignoring", "Ignored",
                                            "larger than", "cannot open" };
    for (const auto& line : juce::StringArray::fromLines (logged))
    {
        const bool namesIt = line.contains (reader.file.getFullPathName())
                             || (reader.valueKey.isNotEmpty()
                                 && (line.contains ("'" + reader.valueKey + "'") || line.contains ("\"" + reader.valueKey + "\"")));
        if (namesIt && std::any_of (std::begin (refusals), std::end (refusals), [&line] (const char* r) { return line.contains (r); }))
            return true;
    }
    return false;
}

TEST_F (StoredFileReaders, EveryReaderRefusesOrReadsEveryDamageWithinASecondLeavesTheFileAndLogsTheRefusal)
{
    const NamedPipe entityPipe (root.getChildFile ("entity-pipe"));
    ASSERT_TRUE (entityPipe.created);

    for (auto& reader : readers())
    {
        // A read that blocks (on a named pipe) uses no processor time: it
        // fails at this deadline instead. The deadline is for a hang: on two
        // busy cores the largest files' reads alone take over ten seconds on
        // the clock, while their processor time stays inside the budget below.
        constexpr double readDeadlineSeconds = 60;
        const bool isSettingsValue = reader.valueKey.isNotEmpty();
        for (const auto damage : Damage::all())
        {
            if (isSettingsValue && Damage::isNotAFile (damage))
                continue; // a value is no file; the settings file's own rows cover these

            SCOPED_TRACE (reader.name + " / " + Damage::nameOf (damage));
            if (reader.asideCopy != juce::File())
                reader.asideCopy.deleteRecursively();
            if (isSettingsValue)
            {
                const auto text = Damage::text (damage, reader.sound, reader.root, entityPipe.file);
                reader.file.getParentDirectory().createDirectory();
                ASSERT_TRUE (reader.file.replaceWithText (settingsWithValue (reader.valueKey, text)));
            }
            else
            {
                ASSERT_TRUE (Damage::place (damage, reader.file, reader.sound, reader.root, entityPipe.file));
            }
            const auto before = Fingerprint::of (reader.file);

            const auto report = runForked ([&reader]
            {
                CapturedLog log;
                const auto outcome = reader.read();
                return ("outcome=" + outcome + "\n" + log.text()).toStdString();
            }, readDeadlineSeconds);

            ASSERT_TRUE (report.finished) << report.how << "\n" << report.text;
            // The work of the read, which the machine's load does not
            // lengthen as it does the time on the clock: a second, and a
            // second more for every 5 MB the file holds (a 20 MB settings
            // value passes through the framework's store several times).
            const auto budget = 1.0 + (double) before.size / (5.0 * 1024 * 1024);
            EXPECT_LT (report.cpuSeconds, budget) << "the read took " << report.cpuSeconds << " s of processor time";
            const juce::String text (report.text);
            const auto outcome = text.fromFirstOccurrenceOf ("outcome=", false, false).upToFirstOccurrenceOf ("\n", false, false);
            const auto logged = text.replace ("outcome=" + outcome, {}).trim();

            const auto keptAt = reader.asideCopy != juce::File() && ! reader.file.exists() ? reader.asideCopy : reader.file;
            if (outcome == "refused" || ! reader.consumesFile)
            {
                EXPECT_TRUE (Fingerprint::of (keptAt) == before) << "the file was changed; kept at " << keptAt.getFullPathName();
            }

            // What the program never writes is refused, and said so. (The
            // app log is only ever appended to: any bytes will do.)
            const bool notAFile = Damage::isNotAFile (damage);
            const bool neverWritten = damage == Damage::binary
                                      || (reader.root.isNotEmpty()
                                          && (damage == Damage::unclosedDoctypeDeepNesting || damage == Damage::externalEntityNamingPipe));
            if (notAFile || (neverWritten && reader.name != "app log"))
            {
                if (outcome != "-")
                {
                    EXPECT_EQ (outcome, "refused");
                }
                EXPECT_TRUE (saysRefused (logged, reader)) << "no refusal line for " << reader.file.getFullPathName()
                                                           << ":\n" << logged.substring (0, 2000);
            }

            reader.file.deleteRecursively();
            if (reader.asideCopy != juce::File())
                reader.asideCopy.deleteRecursively();
        }
    }
}
} // namespace
} // namespace zq::test
