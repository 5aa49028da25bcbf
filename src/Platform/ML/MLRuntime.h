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

// Puts into the process's environment what the runtime's BLAS library reads
// when the runtime's module brings it in: its idle workers sleep at once
// rather than spin for about a tenth of a second after each product, through
// the whole forward call, taking cores from the rest of the process and the
// machine (waking them costs a few microseconds per product). A user's own
// setting wins. Writing the environment is safe only while no other thread
// can read it, so a program calls this first thing in its entry, before it
// starts any thread; one that does not keeps the library's default.
void prepareEnvironment();

// Whether the OpenMP threads that a host's higher forward count starts wait
// passively (sleep rather than spin) between parallel regions. OpenMP reads
// the setting once, when it starts, and Qt Core brings it in with the program
// (through its hashing library): only OMP_WAIT_POLICY=PASSIVE in the
// environment the process started with counts.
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
