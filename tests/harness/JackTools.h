#pragma once

#include <juce_core/juce_core.h>

namespace zq::test
{
// Runs one of JACK's command-line tools (jack_connect, jack_bufsize, ...)
// against the server of this process (JACK_DEFAULT_SERVER, set by
// JackServer), as a user at a terminal would. A tool that has not ended
// within 20 s is ended: false, as for a tool that failed.
inline bool runJackTool (const juce::StringArray& command)
{
    juce::ChildProcess tool;
    if (! tool.start (command, 0))
        return false;
    if (! tool.waitForProcessToFinish (20000))
    {
        tool.kill();
        return false;
    }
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
