#include "Orvane/Utilities/ProcessInfo.h"

#include "Platform/Core/FileIO.h"

#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {
std::string trimmed(const std::string &text)
{
    const auto begin = text.find_first_not_of(" \t\n");
    if (begin == std::string::npos)
        return "";
    const auto end = text.find_last_not_of(" \t\n");
    return text.substr(begin, end - begin + 1);
}

// The most one of the kernel's machine descriptions holds: a line or two per
// processor thread.
constexpr std::uint64_t largestDescription = 16 * 1024 * 1024;

// The first value of a "key : value" line of /proc/cpuinfo.
std::string cpuinfoField(const std::string &key)
{
    std::istringstream file(FileIO::readTextIfPresent("/proc/cpuinfo", largestDescription).value_or(""));
    std::string line;
    while (std::getline(file, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && trimmed(line.substr(0, colon)) == key)
            return trimmed(line.substr(colon + 1));
    }
    return "";
}

std::string physicalCores()
{
    std::istringstream file(FileIO::readTextIfPresent("/proc/cpuinfo", largestDescription).value_or(""));
    std::set<std::pair<std::string, std::string>> cores;
    std::string line;
    std::string physical;
    while (std::getline(file, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = trimmed(line.substr(0, colon));
        if (key == "physical id")
            physical = trimmed(line.substr(colon + 1));
        else if (key == "core id")
            cores.emplace(physical, trimmed(line.substr(colon + 1)));
    }
    if (cores.empty())
        return std::to_string(std::thread::hardware_concurrency());
    return std::to_string(cores.size());
}

std::string fileText(const char *path)
{
    return trimmed(FileIO::readTextIfPresent(path, largestDescription).value_or(""));
}
}

namespace ProcessInfo {

std::string stringFromSysctl(const std::string &name)
{
    if (name == "machdep.cpu.brand_string")
        return cpuinfoField("model name");
    if (name == "machdep.cpu.core_count")
        return physicalCores();
    if (name == "machdep.cpu.thread_count")
        return std::to_string(std::thread::hardware_concurrency());
    if (name == "machdep.cpu.vendor")
        return cpuinfoField("vendor_id");
    if (name == "machdep.cpu.family")
        return cpuinfoField("cpu family");
    if (name == "hw.model")
        return fileText("/sys/class/dmi/id/product_name");
    return "";
}

#define LUMORA_PROCESS_INFO(function, setting) \
    const std::string &function() \
    { \
        static const std::string value = stringFromSysctl(setting); \
        return value; \
    }
LUMORA_PROCESS_INFO(processor, "machdep.cpu.brand_string")
LUMORA_PROCESS_INFO(cores, "machdep.cpu.core_count")
LUMORA_PROCESS_INFO(threads, "machdep.cpu.thread_count")
LUMORA_PROCESS_INFO(vendor, "machdep.cpu.vendor")
LUMORA_PROCESS_INFO(family, "machdep.cpu.family")
LUMORA_PROCESS_INFO(hwModel, "hw.model")
#undef LUMORA_PROCESS_INFO

}
