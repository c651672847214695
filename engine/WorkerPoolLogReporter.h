#pragma once

#include "engine/WorkerPool.h"

namespace zq
{
// Hands the worker pool's records to the message thread, which formats them
// and writes them to the app log; the worker and audio threads only post.
// Stateless: one process-wide instance serves every pool.
class WorkerPoolLogReporter final : public WorkerPool::Reporter
{
public:
    static WorkerPoolLogReporter& instance();

    void workerStarted (const WorkerPool::WorkerDiagRecord& record) override;
    void batchStalled (uint64_t stallNumber) override;
};
} // namespace zq
