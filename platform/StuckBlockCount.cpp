/*
 * Keeps a shared stuck-block count: each Mark registers in the count's list, a watcher sets it,
 * the block's thread clears it, and blocksLeaveWithin polls every Mark's begin time under the list
 * lock.
 */
#include "platform/StuckBlockCount.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <thread>

namespace zq::platform
{
StuckBlockCount::Mark::Mark (std::shared_ptr<StuckBlockCount> counted) : count (std::move (counted))
{
    const std::lock_guard<std::mutex> lock (count->marksLock);
    count->marks.push_back (this);
}

// A thread that ends with its block stuck never ends; one that is deleted
// has no block inside any more.
StuckBlockCount::Mark::~Mark()
{
    clear();
    const std::lock_guard<std::mutex> lock (count->marksLock);
    count->marks.erase (std::remove (count->marks.begin(), count->marks.end(), this), count->marks.end());
}

bool StuckBlockCount::Mark::set (const std::function<bool()>& stillInside)
{
    // The exchange lets only the first set() of a marking raise the count.
    const bool isNew = ! marked.exchange (true);
    if (isNew)
        count->stuck.fetch_add (1);
    if (stillInside())
        return isNew;
    clear();
    return false;
}

void StuckBlockCount::Mark::blockBegins() noexcept
{
    // jmax keeps 0 meaning between blocks even when the counter reads 0.
    began.store (juce::jmax ((juce::uint32) 1, juce::Time::getMillisecondCounter()));
}

void StuckBlockCount::Mark::blockEnds() noexcept
{
    began.store (0);
    clear();
}

void StuckBlockCount::Mark::clear() noexcept
{
    // Of two racing clears, only the one whose exchange sees true decrements.
    if (marked.load() && marked.exchange (false))
        count->stuck.fetch_sub (1);
}

bool StuckBlockCount::blocksLeaveWithin (int boundMs) const
{
    for (;;)
    {
        bool inside = false;
        {
            const std::lock_guard<std::mutex> lock (marksLock);
            const auto now = juce::Time::getMillisecondCounter();
            for (const auto* mark : marks)
            {
                const auto began = mark->blockBeganAt();
                if (began == 0)
                    continue;
                // Unsigned subtraction survives counter wrap: began 4294967290, now 10 gives 16
                // ms.
                if (now - began >= (juce::uint32) boundMs)
                    return false;
                inside = true;
            }
        }
        if (! inside)
            return true;
        // Some block is still inside but under boundMs: look again after a millisecond.
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}
} // namespace zq::platform
