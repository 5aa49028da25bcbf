#pragma once

// The model runtime's process-wide settings. The runtime's own thread count
// stays one; each forward call raises its calling thread's count for the call
// alone. The BLAS library threads the matrix products itself, and the idle
// workers of both pools spin for a while, so the two split the cores: half for
// the forward call's threads, half for the BLAS library's. The heap settings
// for large activation buffers are ProcessSettings::configureHeap().
namespace MLRuntime {

// Intra-op threads of one forward call unless the host chooses otherwise:
// half of the cores.
int defaultForwardThreadCount();

// Loads the runtime and applies the process defaults once (one runtime
// thread, the BLAS library on the other half of the cores); loading a model
// or starting a model writer does it too. Throws MLModelError when the
// runtime cannot be loaded. Nothing else here loads the runtime.
void configureTorchThreads();

// Intra-op threads of each forward call from now on, for the calling
// thread's forward calls only while they run; values below 1 count as 1.
void setForwardThreadCount(int count);
int forwardThreadCount();

} // namespace MLRuntime
