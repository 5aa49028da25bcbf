#pragma once

// Settings of the whole process.
namespace ProcessSettings {

// One heap arena for every thread of the process; called first thing, before
// other threads allocate. By default each thread that allocates while
// another holds the heap gets an arena of its own, and freeing never hands
// the unused top of such an arena back to the system (releaseFreeHeap()
// cannot either): the tens of megabytes a model job's threads used stayed
// with the idle process. In the one arena every free page can go back.
void useOneArena();

// A heap that neither maps nor trims large buffers (model activations, frames)
// on every use, for the rest of the process: mapping and trimming them each
// time costs more than the work. For programs that do nothing else, such as
// the benchmarks of a model.
void configureHeap();

// The same heap while a model job runs: while at least one scope lives, large
// buffers stay in the heap and freed memory is kept for the next call (the
// speech encoder runs several times slower when its activations are mapped
// and faulted in afresh at every call). When the last scope ends, the heap
// hands its free memory back to the system and goes back to thresholds that
// hand large freed blocks back as they are freed, so the memory a job used
// does not stay with the process, neither while it is idle nor into the
// next job. Any thread.
class LargeBufferHeap
{
public:
    LargeBufferHeap();
    ~LargeBufferHeap();
    LargeBufferHeap(const LargeBufferHeap &) = delete;
    LargeBufferHeap &operator=(const LargeBufferHeap &) = delete;
};

// Hands the heap's free memory back to the system (the free pages within
// the heap too, and the top of the main arena); for when models have been
// unloaded.
void releaseFreeHeap();

} // namespace ProcessSettings
