#include "harness/MachineLock.h"

#include "harness/ProcessAbort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// This process and the test it runs, for the lock file: "pid 123, zq_app_tests,
// test ShowRehearsal.FromFirstStartThroughTheShow".
std::string whoAmI()
{
    std::string who = "pid " + std::to_string (getpid()) + ", " + program_invocation_short_name;
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
        who += std::string (", test ") + test->test_suite_name() + "." + test->name();
    return who;
}

// The process that holds a file lock on this file, from the kernel's list
// of locks (a holder's line has no "->", which marks a waiter): the truth
// even when the holder wrote nothing into the file.
long lockHolderPid (int fd)
{
    struct stat file {};
    if (fstat (fd, &file) != 0)
        return 0;
    const auto inode = ":" + std::to_string ((unsigned long long) file.st_ino) + " ";
    FILE* locks = std::fopen ("/proc/locks", "r");
    if (locks == nullptr)
        return 0;
    long holder = 0;
    char line[256];
    while (holder == 0 && std::fgets (line, sizeof (line), locks) != nullptr)
    {
        const std::string text (line);
        if (text.find ("FLOCK") == std::string::npos || text.find ("->") != std::string::npos
            || text.find (inode) == std::string::npos)
            continue;
        long pid = 0;
        if (std::sscanf (line, "%*d: FLOCK %*s %*s %ld", &pid) == 1)
            holder = pid;
    }
    std::fclose (locks);
    return holder;
}

std::string commandOf (long pid)
{
    std::string command;
    if (FILE* file = std::fopen (("/proc/" + std::to_string (pid) + "/cmdline").c_str(), "r"))
    {
        int c;
        while ((c = std::fgetc (file)) != EOF && command.size() < 200)
            command += c == 0 ? ' ' : (char) c;
        std::fclose (file);
    }
    while (! command.empty() && command.back() == ' ')
        command.pop_back();
    return command;
}

// A waiter's place in the queue for a machine-wide lock. Without it every
// waiter polls the lock and whoever polls first when it comes free takes it,
// so a test could wait behind any number of later arrivals until its bound.
// Each waiter puts a ticket file named by its arrival time into a folder
// beside the lock and holds a file lock on the ticket while it waits; it
// takes the lock only when no living ticket is older than its own. A ticket
// whose file lock can be taken was left by a waiter that died, and goes.
// Where the queue cannot be joined (no folder, say), the waiter polls as
// before rather than fail.
class QueueTicket
{
public:
    explicit QueueTicket (std::string queueFolder) : folder (std::move (queueFolder))
    {
        if (mkdir (folder.c_str(), 0777) == 0)
            chmod (folder.c_str(), 0777); // whoever runs tests next may be another user

        static std::atomic<int> counter { 0 };
        const auto unique = std::to_string (getpid()) + "-" + std::to_string (counter++);
        const auto draft = folder + "/.draft-" + unique;
        fd = open (draft.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0)
            return;
        // Locked before it shows in the queue, so no one takes it for a dead
        // waiter's.
        timespec now {};
        clock_gettime (CLOCK_REALTIME, &now);
        char stamp[32];
        std::snprintf (stamp, sizeof (stamp), "%020lld-", (long long) now.tv_sec * 1000000000LL + now.tv_nsec);
        name = stamp + unique;
        if (flock (fd, LOCK_EX) != 0 || rename (draft.c_str(), (folder + "/" + name).c_str()) != 0)
        {
            unlink (draft.c_str());
            leave();
        }
    }

    ~QueueTicket() { leave(); }

    // True when no living waiter arrived before this one.
    bool isFirstInLine() const
    {
        if (fd < 0)
            return true;
        DIR* queue = opendir (folder.c_str());
        if (queue == nullptr)
            return true;
        bool first = true;
        while (const dirent* entry = readdir (queue))
        {
            const std::string other (entry->d_name);
            if (other.empty() || other[0] == '.' || other >= name)
                continue;
            if (isLive (folder + "/" + other))
            {
                first = false;
                break;
            }
        }
        closedir (queue);
        return first;
    }

private:
    static bool isLive (const std::string& ticket)
    {
        const int other = open (ticket.c_str(), O_RDONLY | O_CLOEXEC);
        if (other < 0)
            return false; // gone meanwhile
        const bool live = flock (other, LOCK_EX | LOCK_NB) != 0;
        if (! live)
            unlink (ticket.c_str());
        close (other);
        return live;
    }

    void leave()
    {
        if (fd < 0)
            return;
        if (! name.empty())
            unlink ((folder + "/" + name).c_str());
        close (fd);
        fd = -1;
    }

    const std::string folder;
    std::string name;
    int fd = -1;
};

std::string clockTime (std::time_t when)
{
    char text[32];
    std::tm parts {};
    gmtime_r (&when, &parts);
    std::strftime (text, sizeof (text), "%H:%M:%S UTC", &parts);
    return text;
}
} // namespace

MachineLock::MachineLock (std::string lockPath) : path (std::move (lockPath)) {}

MachineLock::~MachineLock()
{
    stopWatchingHold();
    if (fd >= 0)
        close (fd);
}

void MachineLock::acquire (double waitSeconds, double holdSeconds)
{
    const std::lock_guard<std::mutex> guard (mutex);
    if (users > 0)
    {
        ++users;
        return;
    }
    fd = open (path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error ("cannot open the machine-wide test lock " + path + ": " + std::strerror (errno));
    fchmod (fd, 0666); // whoever runs tests next may be another user

    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::milliseconds ((long long) (waitSeconds * 1000));
    QueueTicket ticket (path + ".queue");
    for (;;)
    {
        if (ticket.isFirstInLine())
        {
            if (flock (fd, LOCK_EX | LOCK_NB) == 0)
                break;
            if (errno != EWOULDBLOCK && errno != EINTR)
                throw std::runtime_error ("cannot take the machine-wide test lock " + path + ": " + std::strerror (errno));
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            const auto holder = describeHolder();
            close (fd);
            fd = -1;
            char waited[32];
            std::snprintf (waited, sizeof (waited), "%g s", waitSeconds);
            throw std::runtime_error ("waited " + std::string (waited) + " for the machine-wide test lock " + path
                                      + ", held by " + holder);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    users = 1;

    const auto now = std::time (nullptr);
    const auto holder = whoAmI();
    const auto record = holder + ", since " + clockTime (now) + "\n" + std::to_string ((long long) now) + "\n";
    if (ftruncate (fd, 0) != 0 || pwrite (fd, record.data(), record.size(), 0) != (ssize_t) record.size())
        std::fprintf (stderr, "could not note the holder in %s\n", path.c_str());
    watchHold (holdSeconds, holder);
}

void MachineLock::release()
{
    const std::lock_guard<std::mutex> guard (mutex);
    if (users == 0 || --users > 0)
        return;
    stopWatchingHold();
    // A holder that wrote nothing (an older harness) is not taken for this one.
    if (ftruncate (fd, 0) != 0)
        std::fprintf (stderr, "could not clear the holder in %s\n", path.c_str());
    close (fd); // releases the lock
    fd = -1;
}

void MachineLock::watchHold (double holdSeconds, const std::string& holder)
{
    {
        const std::lock_guard<std::mutex> guard (holdMutex);
        holding = true;
    }
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long long) (holdSeconds * 1000));
    holdWatch = std::thread ([this, bound, holdSeconds, holder] {
        std::unique_lock<std::mutex> lock (holdMutex);
        if (holdEnded.wait_until (lock, bound, [this] { return ! holding; }))
            return;
        std::fprintf (stderr,
                      "%s held the machine-wide test lock %s for %g s, the longest a test may hold it, and is ended "
                      "so that the tests waiting for it can go on\n",
                      holder.c_str(), path.c_str(), holdSeconds);
        std::fflush (stderr);
        abortThisProcess();
    });
}

void MachineLock::stopWatchingHold()
{
    {
        const std::lock_guard<std::mutex> guard (holdMutex);
        holding = false;
    }
    holdEnded.notify_all();
    if (holdWatch.joinable())
        holdWatch.join();
}

std::string MachineLock::describeHolder() const
{
    char text[512] {};
    const auto length = pread (fd, text, sizeof (text) - 1, 0);
    const std::string record (text, (size_t) std::max<ssize_t> (length, 0));
    const auto lineEnd = record.find ('\n');
    const long pid = lockHolderPid (fd);
    // The record is the holder's when it names the holder's pid.
    if (pid != 0 && record.rfind ("pid " + std::to_string (pid) + ",", 0) != 0)
        return "pid " + std::to_string (pid) + " (" + commandOf (pid) + ")";
    if (record.empty())
        return pid != 0 ? "pid " + std::to_string (pid) : "a process that has not said who it is";

    std::string who = record.substr (0, lineEnd);
    if (lineEnd != std::string::npos)
    {
        const auto since = std::atoll (record.c_str() + lineEnd + 1);
        if (since > 0)
            who += " (" + std::to_string ((long long) std::time (nullptr) - since) + " s ago)";
    }
    return who;
}
} // namespace zq::test
