#include "Platform/Core/ProcessSettings.h"

#include <malloc.h>
#include <mutex>

namespace ProcessSettings {

namespace {

constexpr int largeBufferThreshold = 1 << 30;
// Outside model jobs: blocks from 32 MiB up (glibc's own upper limit for its
// adaptive threshold) are mapped on their own and unmapped when freed, and
// free memory above 64 MiB at the top of the heap goes back at once.
constexpr int ordinaryMapThreshold = 32 << 20;
constexpr int ordinaryTrimThreshold = 64 << 20;

std::mutex heapLock; // guards the two below and the thresholds themselves
int largeBufferScopes = 0;
bool largeBuffersForGood = false;

void setThresholds(int map, int trim)
{
    mallopt(M_MMAP_THRESHOLD, map);
    mallopt(M_TRIM_THRESHOLD, trim);
}

} // namespace

void useOneArena()
{
    mallopt(M_ARENA_MAX, 1);
}

void configureHeap()
{
    const std::lock_guard guard(heapLock);
    if (largeBuffersForGood)
        return;
    largeBuffersForGood = true;
    setThresholds(largeBufferThreshold, largeBufferThreshold);
}

LargeBufferHeap::LargeBufferHeap()
{
    const std::lock_guard guard(heapLock);
    if (largeBufferScopes++ == 0 && !largeBuffersForGood)
        setThresholds(largeBufferThreshold, largeBufferThreshold);
}

LargeBufferHeap::~LargeBufferHeap()
{
    const std::lock_guard guard(heapLock);
    if (--largeBufferScopes > 0 || largeBuffersForGood)
        return;
    setThresholds(ordinaryMapThreshold, ordinaryTrimThreshold);
    // The job's freed buffers go back now, not at some later free: a loaded
    // model's next job would otherwise start from a heap that holds the last
    // one's activations besides the memory it takes for its own.
    malloc_trim(0);
}

void releaseFreeHeap()
{
    malloc_trim(0);
}

} // namespace ProcessSettings
