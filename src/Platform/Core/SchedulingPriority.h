#pragma once

// The scheduling priority of background work. Recognition workers and the
// utility work (storing frames, the recognition backfill, packing chunks) run at
// a lower priority than the interface, so that a busy screen never makes the
// desktop stutter: they get what the interface leaves.
//
// On Linux a priority (the nice value) belongs to a thread and is inherited by
// the threads and processes it starts. An unprivileged process cannot raise it
// again, so only threads that do nothing but such work are lowered.
namespace SchedulingPriority {

// The nice value of utility work: well below the interface (0), above idle (19).
inline constexpr int utilityNice = 10;

// Lowers the calling thread to utility priority; a thread that is already as
// low or lower stays as it is. True when the thread now runs at utility
// priority or lower.
bool lowerCurrentThreadToUtility();

// The nice value of the calling thread.
int currentThreadNice();

} // namespace SchedulingPriority
