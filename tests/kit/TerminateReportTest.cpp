// A test process that ends in std::terminate says why and where, as the
// program does, so that such a death in any test names its frames: here a
// thread cancelled asynchronously inside a noexcept frame, the way libjack
// cancels its threads when a client closes.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <pthread.h>

namespace zq::test
{
std::atomic<bool> cancelledFrameEntered { false };

void doNothingOnce()
{
}

// Called through a pointer the compiler cannot see through, so that the
// frame below keeps its noexcept tables.
void (*volatile stepOfTheSpin)() = &doNothingOnce;

// Outside any anonymous namespace and never inlined, so that the backtrace
// can name it.
__attribute__ ((noinline)) void cancelledInsideANoexceptFrame() noexcept
{
    cancelledFrameEntered = true;
    for (;;)
        stepOfTheSpin();
}

namespace
{
void* spinUntilCancelled (void*)
{
    pthread_setcanceltype (PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    cancelledInsideANoexceptFrame();
    return nullptr;
}

void cancelAThreadInsideANoexceptFrame()
{
    pthread_t thread {};
    if (pthread_create (&thread, nullptr, &spinUntilCancelled, nullptr) != 0)
        std::exit (3);
    while (! cancelledFrameEntered)
        std::this_thread::yield();
    pthread_cancel (thread);
    pthread_join (thread, nullptr);
    std::exit (0);
}

TEST (TerminateReport, ATestProcessThatEndsInTerminateSaysWhyAndWhere)
{
    EXPECT_EXIT (cancelAThreadInsideANoexceptFrame(), ::testing::KilledBySignal (SIGABRT),
                 "==== std::terminate called ====(.|\n)*Backtrace:(.|\n)*cancelledInsideANoexceptFrame");
}
} // namespace
} // namespace zq::test
