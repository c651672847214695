#include "platform/StuckBlockCount.h"

namespace zq::platform
{
StuckBlockCount::Mark::Mark (std::shared_ptr<StuckBlockCount> counted) : count (std::move (counted))
{
}

// A thread that ends with its block stuck never ends; one that is deleted
// has no block inside any more.
StuckBlockCount::Mark::~Mark()
{
    clear();
}

bool StuckBlockCount::Mark::set (const std::function<bool()>& stillInside)
{
    const bool isNew = ! marked.exchange (true);
    if (isNew)
        count->stuck.fetch_add (1);
    if (stillInside())
        return isNew;
    clear();
    return false;
}

void StuckBlockCount::Mark::clear() noexcept
{
    if (marked.load() && marked.exchange (false))
        count->stuck.fetch_sub (1);
}
} // namespace zq::platform
