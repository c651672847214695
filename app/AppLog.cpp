/*
 * Places the program's log file in a folder on the user's desktop, creating that folder on each
 * call, and opens a file logger that starts with a fixed welcome text.
 */
#include "app/AppLog.h"

#include "platform/KnownFolders.h"

namespace zq
{
juce::File getLogsFolder()
{
    auto folder = KnownFolders::desktop().getChildFile ("ZQ Corvane Logs");
    folder.createDirectory();
    return folder;
}

juce::String AppLog::welcomeMessage()
{
    return "Zantoq Engineer Corvane log\n(this file lives on your Desktop in 'ZQ Corvane Logs/'.)\n";
}

juce::File AppLog::logFile()
{
    return getLogsFolder().getChildFile ("app.log");
}

std::unique_ptr<juce::FileLogger> AppLog::open()
{
    // An existing log larger than maxInitialFileSize is trimmed from its start when the logger
    // opens it.
    return std::make_unique<juce::FileLogger> (logFile(), welcomeMessage(), maxInitialFileSize);
}

juce::String AppLog::timeText (juce::Time time)
{
    return time.toString (true, true, true, false);
}
} // namespace zq
