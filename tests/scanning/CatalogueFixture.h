/*
 * Test helpers for the catalogue tests. FileWriteCounter counts the writes to one settings file
 * through inotify. makeDescription builds minimal VST3 plug-in descriptions. CatalogueTest gives
 * each test its own settings file, opened with the program's options, and can write values into it
 * directly.
 */
#pragma once

#include "scanning/PluginScanManager.h"

#include "harness/CapturedLog.h"
#include "harness/TestHome.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

namespace zq::test
{
// Counts how often a file is written, whichever way: in place, or by a
// temporary file renamed over it (which is how the settings store saves).
class FileWriteCounter
{
public:
    // The watch goes on the parent folder, not on the file: a rename over the file replaces its
    // inode, so a watch on the file itself would stop seeing later saves.
    explicit FileWriteCounter (const juce::File& file) : fileName (file.getFileName())
    {
        // Non-blocking, so count() can drain the events that are pending and then return instead
        // of waiting for more.
        fd = inotify_init1 (IN_NONBLOCK);
        watch = inotify_add_watch (fd, file.getParentDirectory().getFullPathName().toRawUTF8(),
                                   IN_CLOSE_WRITE | IN_MOVED_TO);
    }

    ~FileWriteCounter() { close (fd); }

    bool isWatching() const { return fd >= 0 && watch >= 0; }

    // Reads every pending event and adds the matches to a running total, so each call returns all
    // writes since construction, not just those since the last call.
    int count()
    {
        alignas (inotify_event) char buffer[8192];
        for (;;)
        {
            const auto bytes = read (fd, buffer, sizeof (buffer));
            if (bytes <= 0)
                break;
            for (ssize_t offset = 0; offset < bytes;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + offset);
                // Only events from a watched folder carry a name (len > 0); events for other files
                // in the same folder are ignored.
                if (event->len > 0 && fileName == juce::String::fromUTF8 (event->name))
                    ++writes;
                // len already includes the padding after the name, so this lands on the next
                // event's header.
                offset += (ssize_t) (sizeof (inotify_event) + event->len);
            }
        }
        return writes;
    }

private:
    juce::String fileName;
    int fd = -1;
    int watch = -1;
    int writes = 0;
};

inline juce::PluginDescription makeDescription (const juce::String& name, const juce::String& file, int uid)
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name;
    d.pluginFormatName = "VST3";
    d.category = "Fx";
    d.manufacturerName = "Acme";
    d.version = "1.0";
    d.fileOrIdentifier = file;
    d.uniqueId = uid;
    // The same number fills both ID fields, so each test's uid alone tells its descriptions apart.
    d.deprecatedUid = uid;
    d.numInputChannels = 2;
    d.numOutputChannels = 2;
    return d;
}

// A private settings file per test, opened with the program's options.
class CatalogueTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    juce::AudioPluginFormatManager formats;
    // A name not yet in use, so no test ever starts from another test's settings.
    juce::File settingsFile = juce::File (TestHome::path()).getNonexistentChildFile ("catalogue", ".settings");

    CatalogueTest() { formats.addDefaultFormats(); }

    std::unique_ptr<juce::PropertiesFile> openSettings() const
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        // Changes are saved by a timer after 3 s; tests that need the file on disk now call save()
        // or destroy the store.
        options.millisecondsBeforeSaving = 3000;
        return std::make_unique<juce::PropertiesFile> (settingsFile, options);
    }

    // Writes a settings file by hand, as a user with a text editor might.
    void writeSettings (const juce::StringPairArray& values) const
    {
        auto settings = openSettings();
        for (const auto& key : values.getAllKeys())
            settings->setValue (key, values[key]);
        // Saves at once rather than waiting for the 3 s timer, so a store opened next reads these
        // values.
        ASSERT_TRUE (settings->save());
    }

    static juce::String stored (const juce::PropertiesFile& settings, const char* key)
    {
        return settings.getValue (key);
    }
};
} // namespace zq::test
