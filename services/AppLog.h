#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace zq
{
// The folder "ZQ Corvane Logs" on the user's desktop, created (result
// ignored) on every call so callers can write into it at once. The app log,
// the crash report, the start-up marker and the other files written beside
// the log all live here.
juce::File getLogsFolder();

// One message into the app log through the framework's current logger. Real-
// time threads never call it: they post their records to the message thread.
void log (const juce::String& message);

// The one plain-text log of a run: "app.log" in the logs folder, written
// through the framework's file logger, one message per line (CR LF), no
// timestamps. Real-time threads never write it themselves: they post their
// records to the message thread.
class AppLog
{
public:
    static constexpr juce::int64 maxInitialFileSize = 262144;

    static juce::String welcomeMessage();
    static juce::File logFile();

    // Opens the log: a file larger than maxInitialFileSize is first cut to
    // its last maxInitialFileSize bytes, starting at the first line break
    // after the cut; then the framework's banner with the welcome message is
    // appended. The caller owns the logger and installs it with
    // juce::Logger::setCurrentLogger (and removes it before deleting it).
    // Null, with a line on the standard error, when something other than a
    // regular file is in the log's place: the run then keeps no log file.
    static std::unique_ptr<juce::FileLogger> open();

    // The time as the log and the crash files show it: "9 Mar 2026 4:07:05pm".
    static juce::String timeText (juce::Time time);
};
} // namespace zq
