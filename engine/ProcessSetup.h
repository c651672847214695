#pragma once

namespace zq
{
// Preparing the whole process for real-time audio before the engine exists,
// and undoing what must not outlive it. Each step writes one "[Priority]"
// line to the app log saying what it achieved; none is fatal. Message thread
// only.

// Priority class realtime, else high, else unchanged.
void setProcessPriorityClass();

// Keeps the system and the display awake for the process's lifetime.
void preventSystemSleep();

// Switches execution-speed power throttling off for the process.
void disablePowerThrottling();

// The finest timer resolution for the process.
void setTimerResolution();

// Shutdown: lets the system and the display sleep again.
void restoreSystemSleep();

// Shutdown: gives back the timer resolution set by setTimerResolution.
void restoreTimerResolution();
} // namespace zq
