#pragma once

// The model runtime's process-wide settings. A forward call runs the
// runtime's own operators on the calling thread alone, and its matrix
// products on the BLAS library's pool, which takes half of the cores and
// splits each product by its size, or on the calling thread alone where the
// call asks for that (MLProductThreads: a decoder step on one token, whose
// products are all too small to be worth waking the pool). The pool's idle
// threads sleep at once. No thread waits for work by spinning, so other
// processes on a busy machine keep their cores, and the runtime does not
// spend cores waiting for threads that the machine cannot schedule. The heap
// settings for large activation buffers are ProcessSettings::LargeBufferHeap.
namespace MLRuntime {

// Intra-op threads of the runtime's own operators in one forward call unless
// the host chooses otherwise: one.
int defaultForwardThreadCount();

// Threads of the BLAS library's pool: half of the cores (unless the user's
// OPENBLAS_NUM_THREADS or OMP_NUM_THREADS says otherwise).
int blasThreadCount();

// Loads the runtime and applies the process defaults once; loading a model
// or starting a model writer does it too. Throws MLModelError when the
// runtime cannot be loaded. Nothing else here loads the runtime.
void configureTorchThreads();

// Whether the OpenMP threads that a host's higher forward count starts wait
// passively (sleep rather than spin) between parallel regions. The runtime
// asks for that before it loads, but OpenMP reads the setting once, when it
// starts: in a process that had it loaded already (Qt's hashing library
// brings it) only OMP_WAIT_POLICY=PASSIVE in the environment the process
// started with counts. False before the runtime has loaded.
bool openMPWaitsPassively();

// Intra-op threads of each forward call from now on, for the calling
// thread's forward calls only while they run; values below 1 count as 1.
void setForwardThreadCount(int count);
int forwardThreadCount();

} // namespace MLRuntime
