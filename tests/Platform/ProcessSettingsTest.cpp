#include "Platform/Core/ProcessSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double residentMiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    return 0;
}

// What a model job leaves: during the job a worker thread fills the heap
// with many blocks (40 MiB of activations) and frees them; when the job's
// scope ends the heap hands them back, before the models are unloaded and
// with no further free to set it off. Exits 0 when the memory went back.
[[noreturn]] void allocateOnAWorkerAndRelease()
{
    ProcessSettings::useOneArena();
    const double before = residentMiB();
    std::thread worker([] {
        const ProcessSettings::LargeBufferHeap job;
        std::vector<void *> blocks(5000);
        for (void *&block : blocks) {
            block = std::malloc(8000);
            std::memset(block, 1, 8000);
        }
        for (void *block : blocks)
            std::free(block);
    });
    worker.join();
    const double kept = residentMiB() - before;
    std::fprintf(stderr, "kept %.1f MiB\n", kept);
    std::exit(kept < 8 ? 0 : 1);
}

} // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // their allocators ignore the heap's settings
TEST(ProcessSettingsTest, MemoryAJobsWorkerThreadUsedGoesBackWhenTheJobEnds)
{
    // In a process of its own, started afresh, so that the arena setting
    // comes before any thread has allocated.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // (Without the setting the worker's own arena keeps the 40 MiB.)
    EXPECT_EXIT(allocateOnAWorkerAndRelease(), testing::ExitedWithCode(0), "kept");
}
#endif
