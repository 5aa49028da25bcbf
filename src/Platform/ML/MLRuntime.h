#pragma once

// The model runtime's process-wide settings. A forward call runs the
// runtime's own operators on the calling thread alone, and its matrix
// products on the BLAS library's pool, which takes half of the cores and
// splits each product by its size, or on the calling thread alone while a
// CallingThreadProducts lives (a decoder step on one token, whose products
// are all too small to be worth waking the pool). The pool's idle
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

// Every matrix product on its calling thread alone, for as long as the scope
// lives. The BLAS library has one pool for the whole process, so this is a
// setting of the whole process, not of one call: a model call on any thread
// meanwhile does its products on its own thread too, and when the last scope
// ends the pool is back at its size. The host makes its model calls from one
// thread at a time (the engine's job thread), which opens the scope around
// the calls that want it and so never squeezes another call of its own.
// Loads the runtime.
class CallingThreadProducts
{
public:
    CallingThreadProducts();
    ~CallingThreadProducts();
    CallingThreadProducts(const CallingThreadProducts &) = delete;
    CallingThreadProducts &operator=(const CallingThreadProducts &) = delete;
};

// The BLAS library's threads for a product started now: 1 while a
// CallingThreadProducts lives, else the pool's size. Loads the runtime.
int productThreads();

} // namespace MLRuntime
