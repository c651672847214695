#include "platform/FolderOpener.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zq::platform
{
namespace
{
constexpr const char* openerProgram = "xdg-open";

// The opener's full path from the PATH, or an empty string.
std::string findOnPath (const char* program)
{
    const char* path = std::getenv ("PATH");
    if (path == nullptr)
        return {};

    for (const auto& entry : juce::StringArray::fromTokens (path, ":", ""))
    {
        if (entry.isEmpty())
            continue;
        const auto candidate = juce::File (entry).getChildFile (program);
        if (candidate.existsAsFile() && access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate.getFullPathName().toStdString();
    }
    return {};
}
} // namespace

FolderOpener::Outcome FolderOpener::open (const juce::File& folder)
{
    const auto program = findOnPath (openerProgram);
    if (program.empty())
        return Outcome::noOpener;

    std::string argument = folder.getFullPathName().toStdString();
    char* argv[] = { const_cast<char*> (openerProgram), argument.data(), nullptr };

    pid_t pid = 0;
    if (posix_spawn (&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return Outcome::startFailed;

    // The opener hands the folder to the file manager and ends; someone
    // must collect its exit status, and the caller should not wait for it.
    std::thread ([pid] {
        int status = 0;
        while (waitpid (pid, &status, 0) == -1 && errno == EINTR)
        {
        }
    }).detach();
    return Outcome::started;
}

juce::String FolderOpener::describe (Outcome outcome)
{
    switch (outcome)
    {
        case Outcome::started: return "started xdg-open";
        case Outcome::noOpener: return "xdg-open is not installed";
        case Outcome::startFailed: return "xdg-open could not be started";
    }
    return {};
}
} // namespace zq::platform
