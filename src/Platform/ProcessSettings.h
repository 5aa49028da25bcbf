#pragma once

// Settings of the whole process.
namespace ProcessSettings {

// A heap that neither maps nor trims large buffers (model activations, frames)
// on every use, for the rest of the process: mapping and trimming them each
// time costs more than the work. For programs that do nothing else, such as
// the benchmarks of a model.
void configureHeap();

// The same heap while a model job runs: while at least one scope lives, large
// buffers stay in the heap and freed memory is kept for the next call (the
// speech encoder runs several times slower when its activations are mapped
// and faulted in afresh at every call). When the last scope ends, the heap
// goes back to thresholds that hand large freed blocks back to the system,
// so the memory a job used does not stay with the process while it is idle.
// Any thread.
class LargeBufferHeap
{
public:
    LargeBufferHeap();
    ~LargeBufferHeap();
    LargeBufferHeap(const LargeBufferHeap &) = delete;
    LargeBufferHeap &operator=(const LargeBufferHeap &) = delete;
};

// Hands the heap's free memory back to the system (all arenas, the free
// pages within them too); for when models have been unloaded.
void releaseFreeHeap();

} // namespace ProcessSettings
