/*
 * Converts fast counter ticks to milliseconds, computing the factor once and caching it.
 */
#include "engine/RackEngineFastTicks.h"

#include "platform/FastTicks.h"

namespace zq::rackEngineFastTicks
{
double millisecondsPerFastTick()
{
    static const double value = 1000.0 / platform::FastTicks::ticksPerSecond();
    return value;
}
} // namespace zq::rackEngineFastTicks
