// The machine-wide lock JACK tests take: a waiter gives up at its bound and
// says whom it waited for.

#include "harness/MachineLock.h"

#include <juce_core/juce_core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <unistd.h>

namespace zq::test
{
namespace
{
using ::testing::HasSubstr;

// Two locks on one file conflict like two processes: each has a file
// description of its own.
TEST (MachineLock, AWaiterGivesUpAtItsBoundAndNamesTheHolder)
{
    const juce::TemporaryFile file;
    const auto path = file.getFile().getFullPathName().toStdString();
    MachineLock holder (path), waiter (path);
    holder.acquire (1);

    try
    {
        waiter.acquire (0.5);
        FAIL() << "the lock was taken twice";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_THAT (e.what(), HasSubstr ("waited 0.5 s for the machine-wide test lock " + path));
        EXPECT_THAT (e.what(), HasSubstr ("held by pid " + std::to_string (getpid())));
        EXPECT_THAT (e.what(), HasSubstr ("test MachineLock.AWaiterGivesUpAtItsBoundAndNamesTheHolder, since "));
    }

    holder.release();
    EXPECT_NO_THROW (waiter.acquire (1)) << "free again once its holder lets it go";
    waiter.release();
}
} // namespace
} // namespace zq::test
