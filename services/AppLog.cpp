#include "services/AppLog.h"

#include "platform/KnownFolders.h"
#include "platform/RegularFileReader.h"

namespace zq
{
void log (const juce::String& message)
{
    juce::Logger::writeToLog (message);
}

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
    // The logger would read a large file to cut it and write into whatever
    // is there: a named pipe would take the lines and then block the
    // program, a device would swallow them.
    if (platform::RegularFileReader::isSomethingElse (logFile()))
    {
        juce::Logger::outputDebugString ("[StoredFile] app log: " + logFile().getFullPathName()
                                         + " is not a regular file; it is left as it is and this run keeps no log file");
        return nullptr;
    }
    return std::make_unique<juce::FileLogger> (logFile(), welcomeMessage(), maxInitialFileSize);
}

juce::String AppLog::timeText (juce::Time time)
{
    return time.toString (true, true, true, false);
}
} // namespace zq
