#pragma once

// The model runtime's process-wide settings. The runtime keeps one intra-op
// thread by default: the BLAS library threads the matrix products itself, and
// the runtime's OpenMP threads spin between parallel regions, so a forward call
// with more of them competes with the BLAS threads (on a busy 8-core machine
// the base-sized encoder took 2.7 times as long with 4 of them). A host whose
// BLAS runs single-threaded may raise the forward call's count. The heap
// settings for large activation buffers are ProcessSettings::configureHeap().
namespace MLRuntime {

// Intra-op threads of one forward call unless the host chooses otherwise.
inline constexpr int defaultForwardThreadCount = 1;

// Applies the single-thread default once; loading a model calls it.
void configureTorchThreads();

// Intra-op threads of each forward call from now on, for the calling
// thread's forward calls only while they run; values below 1 count as 1.
void setForwardThreadCount(int count);
int forwardThreadCount();

} // namespace MLRuntime
