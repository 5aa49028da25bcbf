#include "Platform/ML/MLRuntime.h"

#include "Platform/ML/MLBackendModule.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// The runtime's threads and the BLAS library's threads take turns within a
// forward call, and idle workers of both spin for a while before they sleep.
// Giving each pool half of the cores keeps one pool's spinning workers off the
// cores that the other's working threads need: on 8 cores the base-sized
// encoder took 0.37 s a window so (2.3 s of CPU), against 0.5 to 1.3 s (4 to
// 10 s of CPU) with both pools on every core.
int halfOfTheCores()
{
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
}

// Read by every forward call (MLModel::prediction); set by the host.
std::atomic<int> forwardThreads{halfOfTheCores()};

} // namespace

namespace MLRuntime {

void configureTorchThreads()
{
    // Opening the backend applies the settings, once.
    MLBackendModule::shared();
}

int defaultForwardThreadCount()
{
    return halfOfTheCores();
}

void setForwardThreadCount(int count)
{
    forwardThreads.store(count < 1 ? 1 : count, std::memory_order_relaxed);
}

int forwardThreadCount()
{
    return forwardThreads.load(std::memory_order_relaxed);
}

} // namespace MLRuntime
