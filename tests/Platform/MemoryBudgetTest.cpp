#include "Platform/Core/MemoryBudget.h"

#include "Platform/Core/FileIO.h"
#include "Support/DescriptorsTaken.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

// A figure that cannot be read now (too many open files, a read error, a
// memory group's folder that cannot be searched) is a failure of the moment
// that names the file and why: never 0 bytes, which would refuse every
// model as larger than the machine can give. Once the fault lifts, the
// figures are read.
TEST(MemoryBudget, AFigureThatCannotBeReadIsAFailureOfTheMomentNeverZeroBytes)
{
    const std::map<std::string, std::string> groupFiles = {
        {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
        {"sys/fs/cgroup/user.slice/app.scope/memory.max", "3000000000\n"},
        {"sys/fs/cgroup/user.slice/app.scope/memory.current", "1000000000\n"}};
    struct Case
    {
        const char *what;
        // Makes the fault and holds it for as long as what it returns lives.
        std::function<std::shared_ptr<void>(const std::filesystem::path &root)> fault;
        const char *said;
    };
    const auto readError = [](const char *relative) {
        return [relative](const std::filesystem::path &root) -> std::shared_ptr<void> {
            // Reads of /proc/self/mem at offset 0 fail with EIO.
            std::filesystem::rename(root / relative, root / (std::string(relative) + ".kept"));
            std::filesystem::create_symlink("/proc/self/mem", root / relative);
            return std::shared_ptr<void>(nullptr, [root, relative](void *) {
                std::filesystem::remove(root / relative);
                std::filesystem::rename(root / (std::string(relative) + ".kept"), root / relative);
            });
        };
    };
    const Case cases[] = {
        {"meminfo with too many files open",
         [](const std::filesystem::path &) { return std::make_shared<DescriptorsTaken>(); }, std::strerror(EMFILE)},
        {"a read error on meminfo", readError("proc/meminfo"), std::strerror(EIO)},
        {"a read error on a group's limit", readError("sys/fs/cgroup/user.slice/app.scope/memory.max"),
         std::strerror(EIO)},
        {"a group's folder that cannot be searched",
         [](const std::filesystem::path &root) -> std::shared_ptr<void> {
             auto held = std::make_shared<UnreadableFolder>(root / "sys/fs/cgroup/user.slice", 0);
             if (!held->isHeld())
                 ADD_FAILURE() << held->why();
             return held;
         },
         std::strerror(EACCES)},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        TemporaryDirectory root;
        std::map<std::string, std::string> files = groupFiles;
        files["proc/meminfo"] = meminfo;
        writeTree(root.path(), files);
        {
            const std::shared_ptr<void> fault = test.fault(root.path());
            try {
                const MemoryBudget budget = MemoryBudget::readUnder(root.path());
                ADD_FAILURE() << "read as " << budget.availableBytes << " bytes";
            } catch (const CausedError &error) {
                EXPECT_EQ(error.failureCause(), FailureCause::system);
                EXPECT_NE(std::string(error.what()).find(test.said), std::string::npos) << error.what();
                EXPECT_NE(std::string(error.what()).find(root.path().string()), std::string::npos) << error.what();
            }
        }
        const MemoryBudget budget = MemoryBudget::readUnder(root.path());
        EXPECT_EQ(budget.availableBytes, 2 * GB);
        EXPECT_EQ(budget.groupLimitBytes, 3 * GB);
    }

    // No figures of the machine's at all are no figure either.
    TemporaryDirectory empty;
    EXPECT_THROW(MemoryBudget::readUnder(empty.path()), CausedError);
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
