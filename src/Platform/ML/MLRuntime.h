#pragma once

// The model runtime's process-wide setting, applied once when the first model
// loads: one intra-op thread, since the BLAS library threads itself. The heap
// settings for large activation buffers are ProcessSettings::configureHeap().
namespace MLRuntime {
void configureTorchThreads();
} // namespace MLRuntime
