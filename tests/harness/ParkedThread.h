#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zq::test
{
// A thread that does nothing but exist until its owner ends, so a test can
// name it by its kernel thread id (to a service that changes its scheduling)
// and read back what happened to it.
class ParkedThread
{
public:
    ParkedThread();
    ~ParkedThread();

    uint32_t threadId() const noexcept { return id; }

    ParkedThread (const ParkedThread&) = delete;
    ParkedThread& operator= (const ParkedThread&) = delete;

private:
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    uint32_t id = 0;
    std::thread thread;
};
} // namespace zq::test
