#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The memory figures of this process that the tests and benchmarks measure.
namespace ProcessMemory {

// Caps this process's address space at its present size plus
// `headroomBytes`, so that a fault that sizes a table by a hostile count
// fails its allocation in the test instead of taking the machine's memory.
// Meant for a test's own child process; not done under a sanitizer, which
// reserves far more address space than it uses (false then).
bool capAddressSpace(std::uint64_t headroomBytes);

// Kibibytes of a "Vm..." line of /proc/self/status ("VmRSS", "VmHWM"); 0 when absent.
double statusKiB(const std::string &key);

// Starts a new peak: the high-water mark (VmHWM) falls back to the current size.
void resetPeakResident();

// Starts a new peak after what earlier cases freed has gone back, so that it
// cannot hide the next case's rise; the resident kibibytes to measure from.
double startPeak();

// Resident kibibytes of one kind of mapping of /proc/self/smaps: a library
// or file by its name, "[heap]", "[stack]", or "anonymous" for the unnamed
// ones (thread stacks, the arenas of threads other than the main one, large
// blocks mapped on their own, libraries' own pools).
struct ResidentPart
{
    std::string name;
    double kiB = 0;
    int mappings = 0;
};

// The resident memory by kind of mapping, largest first: the file-backed
// and the anonymous totals, then the `largest` biggest parts.
struct ResidentBreakdown
{
    double fileBackedKiB = 0;
    double anonymousKiB = 0;
    int threads = 0;
    std::vector<ResidentPart> parts;
};
ResidentBreakdown residentBreakdown(std::size_t largest = 8);

// The breakdown as lines for a benchmark's report, each after `indent`.
std::string describe(const ResidentBreakdown &breakdown, const std::string &indent = "  ");

} // namespace ProcessMemory
