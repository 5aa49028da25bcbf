#include "Sonexa/Shared/SystemInfo.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

// A host's files laid out under a temporary root.
class HostRoot
{
public:
    HostRoot() : m_root(fs::temp_directory_path() / ("sonexa-host-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(s_counter++)))
    {
        fs::create_directories(m_root);
    }
    ~HostRoot() { fs::remove_all(m_root); }
    void write(const std::string &relative, const std::string &content) const
    {
        fs::create_directories((m_root / relative).parent_path());
        std::ofstream(m_root / relative) << content;
    }
    const fs::path &path() const { return m_root; }

private:
    static inline int s_counter = 0;
    fs::path m_root;
};

const SystemInfo::KernelFacts facts{"6.1.0-18-amd64", "x86_64", 6, 8, 16ull << 30};

TEST(SystemInfoTest, SummaryDescribesTheHostWithItsFallbacks)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string expected;
    };
    const std::string tail = ", cores=6/8, mem=16 GB, rosetta=false";
    const std::vector<Case> cases = {
        {"processor model",
         {{"etc/os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"},
          {"proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X\n"},
          {"sys/class/dmi/id/product_name", "ThinkPad\n"}},
         "Linux Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), arch=x86_64, chip=AMD Ryzen 7 5800X" + tail},
        {"product name when the processor has no model",
         {{"usr/lib/os-release", "PRETTY_NAME='Fedora Linux 39'\n"},
          {"proc/cpuinfo", "processor\t: 0\nCPU implementer\t: 0x41\n"},
          {"sys/class/dmi/id/product_name", "  Raspberry Pi 4  \n"}},
         "Linux Fedora Linux 39 (kernel 6.1.0-18-amd64), arch=x86_64, chip=Raspberry Pi 4" + tail},
        {"nothing readable",
         {{"proc/cpuinfo", "model name\t:\n"}},
         "Linux (kernel 6.1.0-18-amd64), arch=x86_64, chip=UnknownChip" + tail},
    };
    for (const auto &c : cases) {
        HostRoot root;
        for (const auto &[file, content] : c.files)
            root.write(file, content);
        EXPECT_EQ(SystemInfo::summary(root.path(), facts), c.expected) << c.name;
    }
}

TEST(SystemInfoTest, MemoryIsCountedInPowersOf1024)
{
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 bytes"},         {1, "1 byte"},          {1023, "1023 bytes"}, {1536, "2 KB"},
        {3ull << 19, "1.5 MB"}, {16ull << 30, "16 GB"}, {16782569472ull, "15.63 GB"}, {2ull << 40, "2 TB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(SystemInfo::memoryText(bytes), text) << bytes;
}

TEST(SystemInfoTest, ResidentMemoryComesFromTheProcessStatus)
{
    HostRoot root;
    EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(root.path()), std::nullopt);

    root.write("proc/self/status", "Name:\tlumora\nVmHWM:\t  204800 kB\nVmRSS:\t  102400 kB\n");
    EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(root.path()), 102400ull * 1024);
    EXPECT_EQ(SystemInfo::peakResidentMemoryBytes(root.path()), 204800ull * 1024);

    root.write("proc/self/status", "VmRSS:\tlots kB\n");
    EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(root.path()), std::nullopt);

    const auto own = SystemInfo::currentResidentMemoryBytes();
    ASSERT_TRUE(own.has_value());
    EXPECT_GT(*own, 0u);
    EXPECT_GE(SystemInfo::peakResidentMemoryBytes().value_or(0), *own);
}

} // namespace
