#include "platform/FastTicks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zq::platform
{
// The fast ticks never run backwards and convert to seconds with their own
// rate: a sleep of at least 20 ms measures at least that (the upper side is
// left open, the machine may be slow to wake the thread).
TEST (FastTicks, NeverRunBackwardsAndMeasureASleepWithTheirRate)
{
    ASSERT_GT (FastTicks::ticksPerSecond(), 0.0);

    auto previous = FastTicks::now();
    for (int i = 0; i < 100000; ++i)
    {
        const auto now = FastTicks::now();
        ASSERT_GE (now, previous);
        previous = now;
    }

    const auto start = FastTicks::now();
    const auto clockStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    const double measured = (double) (FastTicks::now() - start) / FastTicks::ticksPerSecond();
    const double byClock = std::chrono::duration<double> (std::chrono::steady_clock::now() - clockStart).count();

    EXPECT_GE (measured, 0.019);
    EXPECT_NEAR (measured, byClock, byClock * 0.05 + 0.001);
}
} // namespace zq::platform
