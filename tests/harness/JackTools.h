#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace zq::test
{
// Runs one of JACK's command-line tools (jack_connect, jack_bufsize, ...)
// against the server of this process (JACK_DEFAULT_SERVER, set by
// JackServer), as a user at a terminal would. A tool that has not ended
// within 20 s is ended: false, as for a tool that failed. output, when
// given, gets what the tool wrote.
//
// The tool never starts a server of its own: a server it started would
// inherit the pipe of its output, and reading that output to its end would
// wait for as long as that server ran.
inline bool runJackToolFor (const juce::StringArray& command, juce::String* output,
                            int streams = juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr)
{
    juce::StringArray withoutServerStart { "env", "JACK_NO_START_SERVER=1" };
    withoutServerStart.addArray (command);
    juce::ChildProcess tool;
    if (! tool.start (withoutServerStart,
                      output != nullptr ? streams : 0))
        return false;
    if (! tool.waitForProcessToFinish (20000))
    {
        tool.kill();
        return false;
    }
    // Ended, and nothing else holds its pipe: what it wrote is all there.
    if (output != nullptr)
        *output = tool.readAllProcessOutput().trim();
    return tool.getExitCode() == 0;
}

// said, when given, gets what the tool wrote (the server's reason for a
// refusal).
inline bool runJackTool (const juce::StringArray& command, std::string* said = nullptr)
{
    juce::String output;
    const bool ok = runJackToolFor (command, said != nullptr ? &output : nullptr);
    if (said != nullptr)
        *said = output.toStdString();
    return ok;
}

// The server's block size as jack_bufsize prints it (run as above), or 0
// when it printed none.
inline int jackBufsize()
{
    juce::String output;
    runJackToolFor (juce::StringArray { "jack_bufsize" }, &output, juce::ChildProcess::wantStdOut);
    return output.getIntValue();
}
} // namespace zq::test
