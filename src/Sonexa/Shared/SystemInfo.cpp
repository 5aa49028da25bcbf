#include "Sonexa/Shared/SystemInfo.h"

#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileIO.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/FloatText.h"
#include "Sonexa/Shared/SystemInfoReporter.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <mutex>
#include <sstream>

namespace {

// The host's files are short; one far longer is not read whole.
constexpr std::uint64_t hostFileByteLimit = 1 << 20;

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The first value of "key<separator>value" lines whose key matches, trimmed;
// none when the file is missing, the key is missing or its value is empty.
// Throws FileError when the file could not be read.
std::optional<std::string> keyedValue(const std::filesystem::path &file, std::string_view key, char separator)
{
    const std::optional<std::string> text = FileIO::readTextIfPresent(file, hostFileByteLimit);
    if (!text)
        return std::nullopt;
    std::istringstream stream(*text);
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
        if (!FileIO::exists(root / file))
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
    const std::string text = FileIO::readTextIfPresent(root / "sys/class/dmi/id/product_name", hostFileByteLimit).value_or(std::string());
    const std::string product = trimmed(std::string_view(text).substr(0, text.find('\n')));
    return product.empty() ? "UnknownChip" : product;
}

std::optional<std::uint64_t> statusKilobytes(const std::filesystem::path &root, std::string_view key)
{
    std::optional<std::string> value;
    try {
        value = keyedValue(root / "proc/self/status", key, ':');
    } catch (const FileError &) {
        // A figure for the log alone: one that could not be read is said as none.
        return std::nullopt;
    }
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

namespace {

// The summary, and whether every file of it could be read.
std::pair<std::string, bool> describe(const std::filesystem::path &root, const SystemInfo::KernelFacts &facts)
{
    bool whole = true;
    // A line for the log alone: a file that could not be read is said as such, never fails the caller.
    const auto orUnread = [&whole](const auto &read) -> std::string {
        try {
            return read();
        } catch (const FileError &error) {
            whole = false;
            return std::string("(could not be read: ") + error.what() + ")";
        }
    };
    std::string system = "Linux";
    system += orUnread([&] {
        const auto name = prettyName(root);
        return name ? " " + *name : std::string();
    });
    const std::string processor = orUnread([&] { return chip(root); });
    return {system + " (kernel " + facts.release + "), arch=" + facts.machine + ", chip=" + processor +
                ", cores=" + std::to_string(facts.onlineCores) + "/" + std::to_string(facts.configuredCores) +
                ", mem=" + SystemInfo::memoryText(facts.physicalMemoryBytes) + ", rosetta=false",
            whole};
}

} // namespace

std::string SystemInfo::summary()
{
    // The host does not change under a running process; reading its files and
    // asking the kernel costs a quarter of a millisecond, which every model
    // load's log line would otherwise pay. One whose files could not all be
    // read is read again the next time.
    static std::mutex lock;
    static std::optional<std::string> host;
    const std::lock_guard guard(lock);
    if (host)
        return *host;
    auto [text, whole] = describe("/", KernelFacts::current());
    if (whole)
        host = text;
    return text;
}

std::string SystemInfo::summary(const std::filesystem::path &root, const KernelFacts &facts)
{
    return describe(root, facts).first;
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
