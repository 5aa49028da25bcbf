#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class AppLogger;

// A one-line description of the host and the process's resident memory. The
// host's files are read under a root folder ("/" on a real host) so that other
// hosts can be described from a folder that holds their files.
class SystemInfo
{
public:
    // What the kernel answers directly rather than through files.
    struct KernelFacts
    {
        std::string release; // uname release
        std::string machine; // uname machine
        long onlineCores = 0;
        long configuredCores = 0;
        std::uint64_t physicalMemoryBytes = 0;

        static KernelFacts current();
    };

    // "Linux <PRETTY_NAME> (kernel <release>), arch=<machine>, chip=<chip>,
    // cores=<online>/<configured>, mem=<memory>, rosetta=false"; read once
    // per process. A part whose file could not be read says so ("(could not
    // be read: ...)") and is read again at the next call; it never throws.
    static std::string summary();
    static std::string summary(const std::filesystem::path &root, const KernelFacts &facts);

    // Logs "Host environment: " and the summary at info level, once per process.
    static void logOnce(const AppLogger &logger);

    // VmRSS and VmHWM of the process, in bytes; none when they cannot be read.
    static std::optional<std::uint64_t> currentResidentMemoryBytes(const std::filesystem::path &root = "/");
    static std::optional<std::uint64_t> peakResidentMemoryBytes(const std::filesystem::path &root = "/");

    // A byte count in powers of 1024: "512 bytes", "3 KB", "1.5 MB", "16 GB", "15.63 GB".
    static std::string memoryText(std::uint64_t bytes);
};
