#include "uiharness/Screenshots.h"

#include "uiharness/UiTest.h"

#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
juce::String safeFileName (const char* text)
{
    return juce::String (text != nullptr ? text : "none").replaceCharacter ('/', '_');
}

juce::File runImport (const juce::String& windowArgument, const juce::String& name)
{
    const auto file = testOutputFolder().getChildFile (name + ".png");
    file.deleteFile();
    juce::ChildProcess import;
    if (! import.start (juce::StringArray { "import", "-window", windowArgument, file.getFullPathName() }, 0)
        || ! import.waitForProcessToFinish (30000) || import.getExitCode() != 0)
        return {};
    return file.existsAsFile() ? file : juce::File();
}
} // namespace

juce::File testOutputFolder()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto folder = juce::File (ZQ_TEST_OUTPUT_DIR)
                      .getChildFile (safeFileName (info != nullptr ? info->test_suite_name() : nullptr))
                      .getChildFile (safeFileName (info != nullptr ? info->name() : nullptr));
    folder.createDirectory();
    return folder;
}

juce::File saveSnapshot (juce::Component& component, const juce::String& name)
{
    const auto image = component.createComponentSnapshot (component.getLocalBounds());
    const auto file = testOutputFolder().getChildFile (name + ".png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    if (! out.openedOk() || ! png.writeImageToStream (image, out))
        return {};
    return file;
}

juce::File saveWindowImage (unsigned long xWindowId, const juce::String& name)
{
    // The window must have drawn what it shows: let pending paints run.
    pumpMessages (50);
    return runImport (juce::String ("0x") + juce::String::toHexString ((juce::int64) xWindowId), name);
}

juce::File saveWindowImage (const juce::Component& window, const juce::String& name)
{
    return saveWindowImage (xWindowId (window), name);
}

juce::File saveScreenImage (const juce::String& name)
{
    pumpMessages (50);
    return runImport ("root", name);
}
} // namespace zq::test
