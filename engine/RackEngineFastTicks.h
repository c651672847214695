#pragma once

// The rate of the fast tick counter that times the channel tasks, for the
// rack's construction (which measures it once) and its dispatch.
namespace zq::rackEngineFastTicks
{
double millisecondsPerFastTick();
} // namespace zq::rackEngineFastTicks
