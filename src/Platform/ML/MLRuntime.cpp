#include "Platform/ML/MLRuntime.h"

#include "Platform/ML/MLBackendModule.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <strings.h>
#include <thread>

namespace {

// Read by every forward call (MLModel::prediction); set by the host. One:
// when the runtime's operators fan out to OpenMP threads, those threads spin
// between operators. Beside 4 busy processes a 30-second window of the
// base-sized model then took 3 times as long and twice the CPU time as on a
// quiet machine, and on a machine at a load of 50 it took 4 times the time
// and the CPU time that it takes with the operators on the calling thread
// and only the products on the BLAS pool.
std::atomic<int> forwardThreads{1};

} // namespace

namespace MLRuntime {

void configureTorchThreads()
{
    // Opening the backend applies the settings, once.
    MLBackendModule::shared();
}

int defaultForwardThreadCount()
{
    return 1;
}

int blasThreadCount()
{
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
}

void prepareEnvironment()
{
    // 2^4 cycles where the library's default is 2^28.
    ::setenv("OPENBLAS_THREAD_TIMEOUT", "4", 0);
}

bool openMPWaitsPassively()
{
    static const bool passive = [] {
        const char *policy = std::getenv("OMP_WAIT_POLICY");
        return policy && ::strcasecmp(policy, "passive") == 0;
    }();
    return passive;
}

void setForwardThreadCount(int count)
{
    forwardThreads.store(count < 1 ? 1 : count, std::memory_order_relaxed);
}

int forwardThreadCount()
{
    return forwardThreads.load(std::memory_order_relaxed);
}

CallingThreadProducts::CallingThreadProducts()
{
    MLBackendModule::shared().enterCallingThreadProducts();
}

CallingThreadProducts::~CallingThreadProducts()
{
    MLBackendModule::shared().leaveCallingThreadProducts();
}

int productThreads()
{
    return MLBackendModule::shared().productThreads();
}

} // namespace MLRuntime
