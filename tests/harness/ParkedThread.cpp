/*
 * Starts a thread that records its kernel thread id, then sleeps on the condition variable until
 * the destructor sets released and joins it.
 */
#include "harness/ParkedThread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace zq::test
{
ParkedThread::ParkedThread()
    : thread ([this] {
          std::unique_lock<std::mutex> guard (lock);
          id = (uint32_t) syscall (SYS_gettid);
          started = true;
          changed.notify_all();
          changed.wait (guard, [this] { return released; });
      })
{
    std::unique_lock<std::mutex> guard (lock);
    // Returning only after started is set means threadId() never reads the initial 0.
    changed.wait (guard, [this] { return started; });
}

ParkedThread::~ParkedThread()
{
    {
        std::lock_guard<std::mutex> guard (lock);
        released = true;
    }
    changed.notify_all();
    thread.join();
}
} // namespace zq::test
