#include "Platform/Core/MemoryBudget.h"

#include "Platform/Core/FileIO.h"
#include "Support/TestSupport.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <map>

namespace {

constexpr std::uint64_t GB = 1'000'000'000;

const char *meminfo = "MemTotal:       24000000 kB\n"
                      "MemFree:         1000000 kB\n"
                      "MemAvailable:   20000000 kB\n";

void writeTree(const std::filesystem::path &root, const std::map<std::string, std::string> &files)
{
    for (const auto &[relative, text] : files) {
        std::filesystem::create_directories((root / relative).parent_path());
        FileIO::writeFile(root / relative, Bytes(text.begin(), text.end()));
    }
}

TEST(MemoryBudget, TakesTheTighterOfTheMachineAndEveryMemoryGroupAboveTheProcess)
{
    struct Case
    {
        const char *what;
        std::map<std::string, std::string> files;
        std::uint64_t available;
        std::optional<std::uint64_t> limit;
    };
    const Case cases[] = {
        {"no memory group sets a limit (v2)",
         {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
          {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.current", "500000000\n"}},
         20'000'000ull * 1024,
         std::nullopt},
        {"the process's own group (v2), its droppable file cache not counted as used",
         {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
          {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.max", "3000000000\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.current", "1200000000\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.stat", "anon 900000000\ninactive_file 300000000\n"}},
         2'100'000'000,
         3 * GB},
        {"a group above the process is tighter than its own (v2)",
         {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
          {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "2000000000\n"},
          {"sys/fs/cgroup/user.slice/memory.current", "1500000000\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.max", "8000000000\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.current", "100000000\n"}},
         500'000'000,
         2 * GB},
        {"v1's memory controller, its 'no limit' ignored above",
         {{"proc/self/cgroup", "4:memory:/box/job\n3:cpu:/\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/box/job/memory.limit_in_bytes", "3000000000\n"},
          {"sys/fs/cgroup/memory/box/job/memory.usage_in_bytes", "2500000000\n"},
          {"sys/fs/cgroup/memory/box/job/memory.stat", "cache 1\ntotal_inactive_file 1000000000\n"}},
         1'500'000'000,
         3 * GB},
        {"a container's group named by a path its mount does not show",
         {{"proc/self/cgroup", "0::/system.slice/container-7.scope\n"},
          {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
          {"sys/fs/cgroup/memory.max", "4000000000\n"},
          {"sys/fs/cgroup/memory.current", "1000000000\n"}},
         3 * GB,
         4 * GB},
        {"a group already over its limit can give nothing",
         {{"proc/self/cgroup", "0::/\n"},
          {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
          {"sys/fs/cgroup/memory.max", "1000000000\n"},
          {"sys/fs/cgroup/memory.current", "1000004096\n"}},
         0,
         1 * GB},
        {"no group file can be read", {{"proc/self/cgroup", "garbage\n"}}, 20'000'000ull * 1024, std::nullopt},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        TemporaryDirectory root;
        std::map<std::string, std::string> files = test.files;
        files["proc/meminfo"] = meminfo;
        writeTree(root.path(), files);
        const MemoryBudget budget = MemoryBudget::readUnder(root.path());
        EXPECT_EQ(budget.machineBytes, 24'000'000ull * 1024);
        EXPECT_EQ(budget.availableBytes, test.available);
        EXPECT_EQ(budget.groupLimitBytes, test.limit);
    }
}

TEST(MemoryBudget, SaysWhatTheMachineCanGiveAndTheGroupLimitThatHoldsIt)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    MemoryBudget budget;
    budget.machineBytes = 24 * GB;
    budget.availableBytes = 2'100'000'000;
    EXPECT_EQ(budget.canGiveText(), "this machine can give 2.1 GB");
    budget.groupLimitBytes = 3 * GB;
    EXPECT_EQ(budget.canGiveText(), "this machine can give 2.1 GB within its memory group's limit of 3 GB");

    // This machine's own figures are read without fault.
    const MemoryBudget here = MemoryBudget::current();
    EXPECT_GT(here.machineBytes, 0u);
    EXPECT_LE(here.availableBytes, here.machineBytes);
}

} // namespace
