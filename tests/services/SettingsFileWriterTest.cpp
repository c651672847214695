// The settings file is written through the checked writer as the document the
// framework's store itself writes and reads; a write that runs out of room
// leaves the file byte for byte as it was, keeps the changes, says why in the
// log and once on screen, and the store does not write it behind our back.

#include "harness/CapturedLog.h"
#include "harness/SmallDisk.h"
#include "harness/TestHome.h"
#include "services/Alerts.h"
#include "services/SettingsFileWriter.h"
#include "services/StoredFileWriter.h"

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>

#include <iostream>

#include <sys/statvfs.h>

namespace zq::test
{
namespace
{
juce::PropertiesFile::Options optionsIn (const juce::File& folder)
{
    juce::PropertiesFile::Options options;
    options.applicationName = "ZQCorvane";
    options.filenameSuffix = ".settings";
    options.folderName = folder.getFullPathName();
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes;
}

class SettingsFileWriterTest : public ::testing::Test
{
protected:
    SettingsFileWriterTest() { root.deleteRecursively(); }

    // Runs what the program posted, until the notices have come or the
    // deadline has passed.
    void settle (int noticesExpected = 0)
    {
        for (int i = 0; i < 100 && alerts.size() < noticesExpected; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::File root = juce::File (TestHome::path()).getChildFile ("settings-file-writer");
    Alerts::Recorder alerts;
    CapturedLog log;
};

// Values of every kind the program keeps: plain words, text that needs
// escaping, several lines, and XML (the catalogue, the MIDI map, the device
// state), which the store keeps as a child element.
void setEveryKindOfValue (juce::PropertiesFile& settings)
{
    settings.setValue ("uiLanguage", "es");
    settings.setValue ("sessionsFolder", "/home/a & b/<shows> \"live\"");
    settings.setValue ("recentSessions", "/one/session.zqsn\n/two/session.zqsn");
    settings.setValue ("autoSaveIntervalSec", 60);
    juce::XmlElement catalogue ("KNOWNPLUGINS");
    auto* plugin = catalogue.createNewChildElement ("PLUGIN");
    plugin->setAttribute ("name", "Gain <stereo>");
    plugin->setAttribute ("fileOrIdentifier", "/usr/lib/vst3/gain.vst3");
    settings.setValue ("knownPlugins", &catalogue);
}
} // namespace

TEST_F (SettingsFileWriterTest, WritesTheDocumentTheStoreWritesAndReadsBackEveryValue)
{
    // The same settings, saved by the store itself and by the writer.
    juce::PropertiesFile byStore (optionsIn (root.getChildFile ("store")));
    juce::PropertiesFile byWriter (SettingsFileWriter::savedOnlyHere (optionsIn (root.getChildFile ("writer"))));
    setEveryKindOfValue (byStore);
    setEveryKindOfValue (byWriter);
    ASSERT_TRUE (byStore.save());

    EXPECT_TRUE (SettingsFileWriter::saveIfNeeded (byWriter));
    EXPECT_FALSE (byWriter.needsToBeSaved());
    EXPECT_EQ (bytesOf (byWriter.getFile()), bytesOf (byStore.getFile())) << byWriter.getFile().loadFileAsString();

    juce::PropertiesFile readBack (byWriter.getFile(), optionsIn (root));
    EXPECT_EQ (readBack.getAllProperties().getDescription(), byWriter.getAllProperties().getDescription());
    EXPECT_TRUE (readBack.getXmlValue ("knownPlugins") != nullptr);
    EXPECT_EQ (alerts.size(), 0);
}

TEST_F (SettingsFileWriterTest, AWriteThatRunsOutOfRoomLeavesTheFileAsItWasAndSaysWhy)
{
    constexpr juce::int64 kb = 1024;
    struct Case
    {
        const char* name;
        bool realDisk; // a real small disk, or the writer's seam
    };
    for (const Case c : { Case { "the writer's seam", false }, Case { "a real 256 KB disk", true } })
    {
        SCOPED_TRACE (c.name);
        const auto folder = root.getChildFile (c.realDisk ? "disk" : "seam");
        folder.createDirectory();
        std::unique_ptr<SmallDisk> disk;
        if (c.realDisk)
        {
            disk = std::make_unique<SmallDisk> (folder, 256 * kb);
            if (! disk->isMounted())
            {
                std::cout << "skipped on a real disk: " << disk->why() << " (the seam's case ran)\n";
                continue;
            }
        }

        const auto options = SettingsFileWriter::savedOnlyHere (optionsIn (folder));
        const auto file = options.getDefaultFile();
        auto store = std::make_unique<juce::PropertiesFile> (options);
        setEveryKindOfValue (*store);
        store->setValue ("deviceState", juce::String::repeatedString ("d", (int) (100 * kb)));
        ASSERT_TRUE (SettingsFileWriter::saveIfNeeded (*store)) << log.text();
        const auto before = bytesOf (file);
        const auto filesBefore = folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*");

        // A catalogue larger than the room left.
        struct statvfs room {};
        ASSERT_EQ (::statvfs (folder.getFullPathName().toRawUTF8(), &room), 0);
        const auto roomLeft = c.realDisk ? (juce::int64) room.f_bavail * (juce::int64) room.f_frsize : 150 * kb;
        store->setValue ("knownPlugins", juce::String::repeatedString ("k", (int) (roomLeft + 64 * kb)));
        log.clear();
        const auto failSave = [&]
        {
            const StoredFileWriter::ScopedDiskLimit limit (c.realDisk ? -1 : roomLeft);
            return SettingsFileWriter::saveIfNeeded (*store);
        };
        EXPECT_FALSE (failSave());
        EXPECT_FALSE (failSave()) << "the next save fails again";
        settle (1);

        EXPECT_EQ (bytesOf (file), before) << "the file byte for byte as it was";
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), filesBefore)
            << "something was left beside it";
        EXPECT_TRUE (store->needsToBeSaved()) << "the changes are kept for the next save";
        const auto lines = log.linesStartingWith ("[Settings] could not write " + file.getFullPathName() + " - ");
        ASSERT_EQ (lines.size(), 2u) << log.text();
        EXPECT_TRUE (lines[0].contains ("No space left on device")) << lines[0];
        ASSERT_EQ (alerts.size(), 1) << "one notice for failures in a row";
        EXPECT_EQ (alerts[0].title, "Settings not saved");
        EXPECT_TRUE (alerts[0].notice);
        EXPECT_TRUE (alerts[0].message.contains (file.getFullPathName())) << alerts[0].message;
        EXPECT_TRUE (alerts[0].message.contains ("No space left on device")) << alerts[0].message;

        // The store closes with its changes unsaved, and does not write them.
        store.reset();
        EXPECT_EQ (bytesOf (file), before) << "the store wrote the file when it closed";

        // A save that succeeds; the next failure is told again.
        store = std::make_unique<juce::PropertiesFile> (options);
        store->setValue ("uiLanguage", "en");
        ASSERT_TRUE (SettingsFileWriter::saveIfNeeded (*store)) << log.text();
        EXPECT_EQ (juce::PropertiesFile (file, options).getValue ("uiLanguage"), "en");
        store->setValue ("knownPlugins", juce::String::repeatedString ("k", (int) (roomLeft + 64 * kb)));
        EXPECT_FALSE (failSave());
        settle (2);
        EXPECT_EQ (alerts.size(), 2);
        store->setValue ("knownPlugins", juce::String());
        EXPECT_TRUE (SettingsFileWriter::saveIfNeeded (*store)) << log.text();
        alerts.clear();
    }
}
} // namespace zq::test
