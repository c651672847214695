/*
 * Starts a child program with fork and execve. start resolves the program against PATH (the
 * launch's own value, else this process's, else /usr/bin:/bin) and builds the argv and environment
 * arrays. It also opens /dev/null and sorts the kept descriptors before forking, so the forked
 * child only rewires descriptors and execs. It returns the child's pid, or -1 with errno set.
 */
#include "harness/ChildLaunch.h"

#include "platform/ForkedChildSetUp.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace zq::test
{
namespace
{
// A name with a slash is used as it stands. Otherwise each colon-separated folder is tried in
// order, an empty entry meaning the current folder, and the first regular executable file is
// taken. Example: "sh" with "/a::/bin" tries /a/sh, ./sh, then /bin/sh. Returns an empty string
// when none qualifies.
std::string findProgram (const std::string& name, const std::string& searchPath)
{
    if (name.find ('/') != std::string::npos)
        return name;
    size_t start = 0;
    for (;;)
    {
        const auto end = searchPath.find (':', start);
        auto folder = searchPath.substr (start, end == std::string::npos ? std::string::npos : end - start);
        if (folder.empty())
            folder = ".";
        const auto candidate = folder + "/" + name;
        struct stat file {};
        if (stat (candidate.c_str(), &file) == 0 && S_ISREG (file.st_mode) && access (candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

// This process's environment with the launch's variables set on top.
std::vector<std::string> environmentFor (const std::map<std::string, std::string>& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string text (*entry);
        // The key is the text before the first '='. A name present in changes drops this process's
        // entry, so the change replaces the variable instead of appearing twice.
        if (changes.count (text.substr (0, text.find ('='))) == 0)
            entries.push_back (text);
    }
    for (const auto& [name, value] : changes)
        entries.push_back (name + "=" + value);
    return entries;
}

std::vector<char*> pointersTo (std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back (text.data());
    // The pointers point into texts, so texts must outlive them and must not be resized. The
    // closing null is the terminator execve expects.
    pointers.push_back (nullptr);
    return pointers;
}

struct PreparedChild
{
    const char* path;
    char* const* argv;
    char* const* envp;
    pid_t parent;
    int endSignal;
    bool ownProcessGroup;
    int input, output, error; // for descriptors 0, 1, 2
    // Held by reference, so the vector must outlive this struct.
    const std::vector<int>& kept; // ascending, all above 2
    int bound;
};

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void becomeProgram (const PreparedChild& child)
{
    if (child.endSignal != 0)
    {
        prctl (PR_SET_PDEATHSIG, child.endSignal);
        // The check comes after prctl: if the parent died before the death signal was set, getppid
        // no longer matches and the child quits instead of running without it.
        if (getppid() != child.parent)
            _exit (127); // the test process is already gone
    }

    if (child.ownProcessGroup)
        setpgid (0, 0);
    platform::ForkedChildSetUp::restoreDefaultSignals();

    const int standard[] = { child.input, child.output, child.error };
    for (int fd = 0; fd < 3; ++fd)
        if (standard[fd] != fd && standard[fd] >= 0 && dup2 (standard[fd], fd) < 0)
            _exit (127);

    // Nothing else of the test process's goes along: a pipe's write end held
    // by a server would keep its reader waiting for as long as it runs.
    int next = 3;
    // Closes each gap below a kept descriptor and clears that descriptor's close-on-exec flag, so
    // it survives execve. Example: kept {5, 9} closes 3–4, then 6–8, then 10 up to the bound.
    for (const int fd : child.kept)
    {
        platform::ForkedChildSetUp::closeDescriptors (next, fd - 1, child.bound);
        fcntl (fd, F_SETFD, 0);
        next = fd + 1;
    }
    // ~0u >> 1 is the largest int, so everything above the last kept descriptor is closed.
    platform::ForkedChildSetUp::closeDescriptors (next, ~0u >> 1, child.bound);

    execve (child.path, child.argv, child.envp);
    _exit (127);
}
} // namespace

pid_t ChildLaunch::start() const
{
    if (args.empty())
    {
        errno = EINVAL;
        return -1;
    }

    auto environmentEntries = environmentFor (environment);
    const auto searchPath = environment.count ("PATH") != 0 ? environment.at ("PATH")
                                                            : std::string (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "/usr/bin:/bin");
    const auto path = findProgram (args.front(), searchPath);
    if (path.empty())
    {
        errno = ENOENT;
        return -1;
    }
    // A copy, so pointersTo can hand out non-const pointers without touching the member.
    auto arguments = args;
    const auto argv = pointersTo (arguments);
    const auto envp = pointersTo (environmentEntries);

    // Standard input is always this device. O_CLOEXEC stops the original descriptor reaching the
    // program, while its dup2 copy on 0 stays open.
    const int nullDevice = open ("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullDevice < 0)
        return -1;
    const auto streamFor = [&] (int wanted, int own) {
        return wanted == nowhere ? nullDevice : wanted == sameAsThisProcess ? own : wanted;
    };
    auto kept = keptDescriptors;
    // Descriptors 0–2 are set by dup2 instead. The sort matters because becomeProgram closes the
    // gaps between ascending entries.
    kept.erase (std::remove_if (kept.begin(), kept.end(), [] (int fd) { return fd <= STDERR_FILENO; }), kept.end());
    std::sort (kept.begin(), kept.end());

    const PreparedChild child { path.c_str(), argv.data(), envp.data(), getpid(), endSignal, ownProcessGroup,
                                nullDevice, streamFor (standardOutput, STDOUT_FILENO),
                                streamFor (standardError, STDERR_FILENO), kept, platform::ForkedChildSetUp::descriptorBound() };
    const pid_t pid = fork();
    if (pid == 0)
        becomeProgram (child);

    // Saved because setpgid and close may overwrite the fork's errno.
    const int forkError = errno;
    if (pid > 0 && ownProcessGroup)
        setpgid (pid, pid); // also here: a kill of the group may come before the child has run

    close (nullDevice);
    errno = forkError;
    return pid;
}
} // namespace zq::test
