#pragma once

#include "harness/ChildProcess.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace zq::test
{
// Runs one of JACK's command-line tools (jack_connect, jack_bufsize, ...)
// against the server of this process (JACK_DEFAULT_SERVER, set by
// JackServer), as a user at a terminal would; withErrors puts what it wrote
// to standard error into the output too. Its output is read as it comes, and
// a tool that has not ended within 20 s is killed: it did not succeed.
//
// The tool never starts a server of its own: a server it started would
// outlive it and run on beside the test's own.
inline ChildResult runJackToolFor (const juce::StringArray& command, bool withErrors)
{
    std::vector<std::string> args;
    for (const auto& part : command)
        args.push_back (part.toStdString());
    const std::map<std::string, std::string> withoutServerStart { { "JACK_NO_START_SERVER", "1" } };
    constexpr double deadlineSeconds = 20.0;
    return withErrors ? runChildWithItsErrors (args, withoutServerStart, deadlineSeconds)
                      : runChild (args, withoutServerStart, deadlineSeconds);
}

// Whether the tool succeeded; said, when given, gets what the tool wrote
// (the server's reason for a refusal).
inline bool runJackTool (const juce::StringArray& command, std::string* said = nullptr)
{
    const auto tool = runJackToolFor (command, true);
    if (said != nullptr)
        *said = juce::String (tool.output).trim().toStdString();
    return tool.succeeded();
}

// The server's block size as jack_bufsize prints it (run as above), or 0
// when it printed none.
inline int jackBufsize()
{
    return juce::String (runJackToolFor ({ "jack_bufsize" }, false).output).trim().getIntValue();
}
} // namespace zq::test
