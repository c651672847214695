#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace zq::test
{
// Runs one of JACK's command-line tools (jack_connect, jack_bufsize, ...)
// against the server of this process (JACK_DEFAULT_SERVER, set by
// JackServer), as a user at a terminal would. A tool that has not ended
// within 20 s is ended: false, as for a tool that failed. said, when given,
// gets what the tool wrote (the server's reason for a refusal).
inline bool runJackTool (const juce::StringArray& command, std::string* said = nullptr)
{
    juce::ChildProcess tool;
    if (! tool.start (command, said != nullptr ? juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr : 0))
        return false;
    if (! tool.waitForProcessToFinish (20000))
    {
        tool.kill();
        return false;
    }
    // Ended: what it wrote is all there, and reading it waits for nothing.
    if (said != nullptr)
        *said = tool.readAllProcessOutput().trim().toStdString();
    return tool.getExitCode() == 0;
}

// The server's block size as jack_bufsize prints it (run as above), or 0
// when it printed none.
inline int jackBufsize()
{
    juce::ChildProcess tool;
    if (! tool.start (juce::StringArray { "jack_bufsize" }, juce::ChildProcess::wantStdOut))
        return 0;
    if (! tool.waitForProcessToFinish (20000))
    {
        tool.kill();
        return 0;
    }
    // Ended: what it wrote is all there, and reading it waits for nothing.
    return tool.readAllProcessOutput().trim().getIntValue();
}
} // namespace zq::test
