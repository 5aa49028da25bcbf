#include "Sonexa/Shared/SystemInfo.h"

#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/FloatText.h"
#include "Sonexa/Shared/SystemInfoReporter.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>

namespace {

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The first value of "key<separator>value" lines whose key matches, trimmed;
// none when the file cannot be read, the key is missing or its value is empty.
std::optional<std::string> keyedValue(const std::filesystem::path &file, std::string_view key, char separator)
{
    std::ifstream stream(file);
    std::string line;
    while (std::getline(stream, line)) {
        const auto at = line.find(separator);
        if (at == std::string::npos || trimmed(std::string_view(line).substr(0, at)) != key)
            continue;
        std::string value = trimmed(std::string_view(line).substr(at + 1));
        if (value.empty())
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// An os-release value: shell-like, optionally quoted, with backslash escapes.
std::string unquoted(const std::string &value)
{
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front())
        return value;
    std::string text;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && value.front() == '"' && i + 2 < value.size())
            ++i;
        text.push_back(value[i]);
    }
    return text;
}

std::optional<std::string> prettyName(const std::filesystem::path &root)
{
    for (const char *file : {"etc/os-release", "usr/lib/os-release"}) {
        if (!std::filesystem::exists(root / file))
            continue;
        if (auto value = keyedValue(root / file, "PRETTY_NAME", '=')) {
            std::string name = unquoted(*value);
            if (!name.empty())
                return name;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::string chip(const std::filesystem::path &root)
{
    if (auto model = keyedValue(root / "proc/cpuinfo", "model name", ':'))
        return *model;
    std::ifstream stream(root / "sys/class/dmi/id/product_name");
    std::string product;
    std::getline(stream, product);
    product = trimmed(product);
    return product.empty() ? "UnknownChip" : product;
}

std::optional<std::uint64_t> statusKilobytes(const std::filesystem::path &root, std::string_view key)
{
    const auto value = keyedValue(root / "proc/self/status", key, ':');
    if (!value)
        return std::nullopt;
    std::uint64_t kilobytes = 0;
    const auto end = value->data() + value->size();
    const auto [ptr, error] = std::from_chars(value->data(), end, kilobytes);
    if (error != std::errc() || trimmed(std::string_view(ptr, end - ptr)) != "kB")
        return std::nullopt;
    if (kilobytes > UINT64_MAX / 1024)
        return std::nullopt;
    return kilobytes * 1024;
}

} // namespace

SystemInfo::KernelFacts SystemInfo::KernelFacts::current()
{
    KernelFacts facts;
    utsname name{};
    if (uname(&name) == 0) {
        facts.release = name.release;
        facts.machine = name.machine;
    }
    facts.onlineCores = sysconf(_SC_NPROCESSORS_ONLN);
    facts.configuredCores = sysconf(_SC_NPROCESSORS_CONF);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        facts.physicalMemoryBytes = std::uint64_t(pages) * std::uint64_t(pageSize);
    return facts;
}

std::string SystemInfo::summary()
{
    // The host does not change under a running process; reading its files and
    // asking the kernel costs a quarter of a millisecond, which every model
    // load's log line would otherwise pay.
    static const std::string host = summary("/", KernelFacts::current());
    return host;
}

std::string SystemInfo::summary(const std::filesystem::path &root, const KernelFacts &facts)
{
    std::string system = "Linux";
    if (const auto name = prettyName(root))
        system += " " + *name;
    return system + " (kernel " + facts.release + "), arch=" + facts.machine + ", chip=" + chip(root) +
           ", cores=" + std::to_string(facts.onlineCores) + "/" + std::to_string(facts.configuredCores) +
           ", mem=" + memoryText(facts.physicalMemoryBytes) + ", rosetta=false";
}

void SystemInfo::logOnce(const AppLogger &logger)
{
    SystemInfoReporter::shared().logIfNeeded(logger);
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes(const std::filesystem::path &root)
{
    return statusKilobytes(root, "VmRSS");
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes(const std::filesystem::path &root)
{
    return statusKilobytes(root, "VmHWM");
}

std::string SystemInfo::memoryText(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    // Kilobytes without fraction, megabytes with one digit, larger units with two;
    // trailing zeros are dropped ("16 GB", "1.5 MB").
    static constexpr std::array<const char *, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes) / 1024.0;
    std::size_t unit = 0;
    while (unit + 1 < units.size() && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    const int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    std::string number = fixedText(value, digits);
    if (number.find('.') != std::string::npos) {
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.')
            number.pop_back();
    }
    return number + " " + units[unit];
}
