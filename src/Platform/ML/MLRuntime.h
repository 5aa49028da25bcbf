#pragma once

#include "Platform/ProcessSettings.h"

// Process-wide settings of the model runtime. configureProcess() sets the heap
// (once, at start-up); configureTorchThreads() runs once when the first model
// loads: one intra-op thread, since the BLAS library threads itself.
namespace MLRuntime {
inline void configureProcess()
{
    ProcessSettings::configureHeap();
}
void configureTorchThreads();
} // namespace MLRuntime
