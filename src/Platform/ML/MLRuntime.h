#pragma once

// Process-wide settings of the model runtime, applied once at start-up:
// one intra-op thread (the BLAS library threads itself) and a heap that
// neither maps nor trims the large activation buffers on every run.
namespace MLRuntime {
void configureProcess();
}
