#include "harness/DeathTestDeadline.h"

#include "harness/HangDeadline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// gtest's flag for a death test's child: "file|line|index|write descriptor".
struct ChildFlag
{
    std::string file, line;
    int writeDescriptor = -1;
};

bool parse (const std::string& flag, ChildFlag& parts)
{
    const auto first = flag.find ('|');
    const auto second = first == std::string::npos ? first : flag.find ('|', first + 1);
    const auto third = second == std::string::npos ? second : flag.find ('|', second + 1);
    if (third == std::string::npos)
        return false;
    parts.file = flag.substr (0, first);
    parts.line = flag.substr (first + 1, second - first - 1);
    parts.writeDescriptor = std::atoi (flag.c_str() + third + 1);
    return true;
}

void arm (const ChildFlag& child)
{
    // gtest's pipe to the parent is handed to the child without
    // close-on-exec; a program the child starts would hold it too, and the
    // parent would wait for that program's end as well as the child's.
    if (child.writeDescriptor > STDERR_FILENO)
        fcntl (child.writeDescriptor, F_SETFD, FD_CLOEXEC);

    // Armed for the rest of the child's life, on its main thread, which
    // runs the death test's statement.
    static const HangDeadline deadline (DeathTestDeadline::seconds(),
                                        "Death test of " + GTEST_FLAG_GET (filter) + " at " + child.file + ":" + child.line);
}
} // namespace

void DeathTestDeadline::applyToThisProcess()
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    ChildFlag child;
    if (parse (GTEST_FLAG_GET (internal_run_death_test), child))
        arm (child);
}

// Set by the build (tests/CMakeLists.txt).
double DeathTestDeadline::seconds()
{
    const char* text = std::getenv ("ZQ_DEATH_TEST_DEADLINE_SECONDS");
    const double seconds = text != nullptr ? std::atof (text) : 0.0;
    return seconds > 0 ? seconds : (double) ZQ_DEATH_TEST_DEADLINE;
}
} // namespace zq::test
