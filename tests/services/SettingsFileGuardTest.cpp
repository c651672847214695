// A settings file the framework's store must not read is moved aside, and
// the user is told where it went; one that cannot be moved is never read and
// never written, and the user is told where it is.

#include "harness/NamedPipe.h"

#include "harness/CapturedLog.h"
#include "harness/InChildProcess.h"
#include "harness/ReadOnlyFolder.h"
#include "harness/TestHome.h"
#include "services/Alerts.h"
#include "services/SettingsFileGuard.h"
#include "services/SettingsFileWriter.h"

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>

#include <sys/stat.h>

namespace zq::test
{
namespace
{
struct Fingerprint
{
    juce::MemoryBlock bytes;
    timespec modified {};

    static Fingerprint of (const juce::File& file)
    {
        Fingerprint f;
        file.loadFileAsData (f.bytes);
        struct stat status {};
        ::stat (file.getFullPathName().toRawUTF8(), &status);
        f.modified = status.st_mtim;
        return f;
    }

    bool operator== (const Fingerprint& o) const
    {
        return bytes == o.bytes && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

class SettingsFileGuardTest : public ::testing::Test
{
protected:
    SettingsFileGuardTest()
    {
        folder.deleteRecursively();
        folder.createDirectory();
        options.applicationName = "ZQCorvane";
        options.filenameSuffix = ".settings";
        options.folderName = folder.getFullPathName();
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = -1;
    }

    // A file whose DOCTYPE names a named pipe: the store would hang on it.
    juce::String unsafeText() const
    {
        return "<?xml version=\"1.0\"?>\n<!DOCTYPE PROPERTIES SYSTEM \"" + pipe.file.getFullPathName()
               + "\">\n<PROPERTIES><VALUE name=\"k\" val=\"&ext;\"/><VALUE name=\"uiLanguage\" val=\"es\"/></PROPERTIES>\n";
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::File folder = juce::File (TestHome::path()).getChildFile ("guarded-settings");
    const NamedPipe pipe { juce::File (TestHome::path()).getChildFile ("settings-entity-pipe") };
    juce::PropertiesFile::Options options;
};

// The folder is read-only in a child process only (see ReadOnlyFolder), which
// runs the store; the file is looked at again once the child has ended.
TEST_F (SettingsFileGuardTest, ARefusedFileThatCannotBeMovedIsNeitherReadNorWrittenAndTheUserIsTold)
{
    ASSERT_TRUE (pipe.created);
    const auto file = options.getDefaultFile();
    ASSERT_TRUE (file.replaceWithText (unsafeText()));
    const auto before = Fingerprint::of (file);
    const ReadOnlyFolder lock (folder);

    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (runChecksAndExit ([&]
    {
        const auto locked = lock.enterInChild();
        ASSERT_TRUE (locked.isEmpty()) << "the folder could not be made read-only: " << locked;

        Alerts::Recorder alerts;
        CapturedLog log;
        juce::ApplicationProperties store;
        store.setStorageParameters (options);
        {
            PipeReleaser releaser (pipe, std::chrono::seconds (10));
            EXPECT_EQ (SettingsFileGuard::vet (store), SettingsFileGuard::Outcome::keptInPlace);

            // The program runs on defaults: nothing of the file was read.
            auto* settings = store.getUserSettings();
            ASSERT_NE (settings, nullptr);
            EXPECT_FALSE (settings->containsKey ("uiLanguage"));
            releaser.finish();
            EXPECT_FALSE (releaser.hadToRelease.load()) << "the store read the refused file";

            // A change lives in memory only.
            settings->setValue ("uiLanguage", "en");
            EXPECT_EQ (settings->getValue ("uiLanguage"), "en");
            store.saveIfNeeded();
            EXPECT_FALSE (SettingsFileWriter::saveIfNeeded (*settings));
            store.closeFiles();
        }
        EXPECT_TRUE (log.contains ("[StoredXml] settings file " + file.getFullPathName() + ": not read - "))
            << log.text();
        EXPECT_TRUE (log.contains ("it could not be moved aside")) << log.text();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        const int notice = alerts.newestTitled ("Settings file not read");
        ASSERT_GE (notice, 0) << "the user was not told";
        EXPECT_TRUE (alerts[notice].message.contains (file.getFullPathName())) << alerts[notice].message;
        EXPECT_EQ (alerts[notice].buttons.size(), 1);
        EXPECT_TRUE (alerts[notice].notice) << "told in a window that blocks the rack";
        EXPECT_LT (alerts.newestTitled ("Settings not saved"), 0) << "a save that was never to be made was told as failed";
    }), ::testing::ExitedWithCode (0), "");

    EXPECT_TRUE (Fingerprint::of (file) == before) << "the file changed";
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1)
        << "something was written beside it";
}

TEST_F (SettingsFileGuardTest, ARefusedFileIsMovedAsideWholeWhereItCanBe)
{
    ASSERT_TRUE (pipe.created);
    const auto file = options.getDefaultFile();
    ASSERT_TRUE (file.replaceWithText (unsafeText()));
    const auto before = Fingerprint::of (file);

    Alerts::Recorder alerts;
    CapturedLog log;
    juce::ApplicationProperties store;
    store.setStorageParameters (options);
    EXPECT_EQ (SettingsFileGuard::vet (store), SettingsFileGuard::Outcome::setAside);
    EXPECT_TRUE (Fingerprint::of (file.getSiblingFile ("ZQCorvane.settings.refused1")).bytes == before.bytes);

    // The store starts afresh in the file's own place, and saves there.
    store.getUserSettings()->setValue ("k", "v");
    EXPECT_TRUE (store.saveIfNeeded());
    EXPECT_TRUE (file.loadFileAsString().contains ("\"k\"")) << file.loadFileAsString();
    EXPECT_TRUE (log.contains ("kept as " + file.getFullPathName() + ".refused1")) << log.text();

    // The engineer is told why the plug-in list and the MIDI map are gone,
    // and where the file went, without the rack being blocked.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0].title, "Settings file set aside");
    EXPECT_TRUE (alerts[0].message.contains ("\n" + file.getFullPathName() + ".refused1\n")) << alerts[0].message;
    EXPECT_TRUE (alerts[0].message.contains ("the plug-in list, the MIDI map")) << alerts[0].message;
    EXPECT_TRUE (alerts[0].notice) << "told in a window that blocks the rack";
}
} // namespace
} // namespace zq::test
