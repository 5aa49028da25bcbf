#pragma once

#include <string>

// The memory figures of this process that the benchmarks print.
namespace ProcessMemory {

// Kibibytes of a "Vm..." line of /proc/self/status ("VmRSS", "VmHWM"); 0 when absent.
double statusKiB(const std::string &key);

// Starts a new peak: the high-water mark (VmHWM) falls back to the current size.
void resetPeakResident();

} // namespace ProcessMemory
