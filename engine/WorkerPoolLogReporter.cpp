/*
 * Posts each pool record to the message thread, where it is formatted and logged; the worker or
 * audio thread that reports only queues a copy captured in the lambda.
 */
#include "engine/WorkerPoolLogReporter.h"

#include <juce_events/juce_events.h>

namespace zq
{
namespace
{
void writeUtf8Line (const std::string& line)
{
    juce::Logger::writeToLog (juce::String::fromUTF8 (line.data(), (int) line.size()));
}
} // namespace

WorkerPoolLogReporter& WorkerPoolLogReporter::instance()
{
    static WorkerPoolLogReporter reporter;
    return reporter;
}

void WorkerPoolLogReporter::workerStarted (const WorkerPool::WorkerDiagRecord& record)
{
    juce::MessageManager::callAsync ([record] {
        // The real-time service's grant is logged before the worker's own diagnostic line.
        if (record.askedRealtimeService)
            writeUtf8Line (platform::RealtimeKit::describe (record.threadId, record.realtimeService));
        writeUtf8Line (WorkerPool::formatWorkerDiag (record));
    });
}

void WorkerPoolLogReporter::batchStalled (uint64_t stallNumber)
{
    juce::MessageManager::callAsync ([stallNumber] { writeUtf8Line (WorkerPool::formatStall (stallNumber)); });
}
} // namespace zq
