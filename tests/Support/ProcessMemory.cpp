#include "Support/ProcessMemory.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <malloc.h>
#include <sstream>

#include <sys/resource.h>

namespace ProcessMemory {

bool capAddressSpace(std::uint64_t headroomBytes)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)headroomBytes;
    return false;
#else
    const std::uint64_t present = std::uint64_t(statusKiB("VmSize")) * 1024;
    const rlimit limit{present + headroomBytes, present + headroomBytes};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

double statusKiB(const std::string &key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stod(line.substr(key.size() + 1));
    return 0;
}

void resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double startPeak()
{
    ::malloc_trim(0);
    resetPeakResident();
    return statusKiB("VmRSS");
}

namespace {

// The name of a mapping's header line of smaps ("start-end perms offset dev
// inode [path]"): the file's own name, a bracketed kind, or "anonymous".
std::string mappingName(const std::string &header)
{
    std::istringstream fields(header);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (path.empty())
        return "anonymous";
    if (path.front() == '[')
        return path;
    return std::filesystem::path(path).filename().string();
}

bool isHeader(const std::string &line)
{
    const auto dash = line.find('-');
    return dash != std::string::npos && dash > 0 && line.find(':') > dash &&
           std::all_of(line.begin(), line.begin() + long(dash), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

} // namespace

ResidentBreakdown residentBreakdown(std::size_t largest)
{
    ResidentBreakdown breakdown;
    breakdown.threads = int(statusKiB("Threads"));
    std::map<std::string, ResidentPart> parts;
    std::ifstream smaps("/proc/self/smaps");
    std::string line, name;
    bool fileBacked = false;
    while (std::getline(smaps, line)) {
        if (isHeader(line)) {
            name = mappingName(line);
            fileBacked = name != "anonymous" && name.front() != '[';
            parts[name].name = name;
            ++parts[name].mappings;
            continue;
        }
        if (line.rfind("Rss:", 0) != 0)
            continue;
        const double kiB = std::stod(line.substr(4));
        parts[name].kiB += kiB;
        (fileBacked ? breakdown.fileBackedKiB : breakdown.anonymousKiB) += kiB;
    }
    for (auto &[key, part] : parts)
        breakdown.parts.push_back(part);
    std::sort(breakdown.parts.begin(), breakdown.parts.end(), [](const auto &a, const auto &b) { return a.kiB > b.kiB; });
    if (breakdown.parts.size() > largest)
        breakdown.parts.resize(largest);
    return breakdown;
}

std::string describe(const ResidentBreakdown &breakdown, const std::string &indent)
{
    char line[256];
    std::string text;
    std::snprintf(line, sizeof line, "%sfile-backed %.1f MB, anonymous %.1f MB, %d threads\n", indent.c_str(),
                  breakdown.fileBackedKiB / 1024, breakdown.anonymousKiB / 1024, breakdown.threads);
    text += line;
    for (const ResidentPart &part : breakdown.parts) {
        std::snprintf(line, sizeof line, "%s  %-40s %7.1f MB in %d mappings\n", indent.c_str(), part.name.c_str(), part.kiB / 1024,
                      part.mappings);
        text += line;
    }
    return text;
}

} // namespace ProcessMemory
