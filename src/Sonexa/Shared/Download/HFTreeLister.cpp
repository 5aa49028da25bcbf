#include "Sonexa/Shared/Download/HFTreeLister.h"

#include "Platform/Url.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/HFClient.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

namespace HFTreeLister {
namespace {

const AppLogger &logger()
{
    static const AppLogger instance("HFTreeLister");
    return instance;
}

// The path part of a URL, for the offline message.
std::string pathOf(const std::string &url)
{
    const size_t scheme = url.find("://");
    const size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (start == std::string::npos)
        return {};
    return url.substr(start, url.find_first_of("?#", start) - start);
}

// A listed path that, joined to the cache folder, could name a place outside it.
bool isUnsafePath(const std::string &path)
{
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
        path.find('\0') != std::string::npos)
        return true;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string component = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty() || component == "." || component == "..")
            return true;
        if (slash == std::string::npos)
            return false;
        start = slash + 1;
    }
}

// A folder entry is entered only below the folder being listed, so that an
// answer naming the folder itself (or one above it) cannot list without end.
bool liesBelow(const std::string &path, const std::string &folderPath)
{
    return folderPath.empty() || path.starts_with(folderPath + "/");
}

// The entry's "size" when it is a whole number, else -1.
std::int64_t wholeSize(const nlohmann::json &entry)
{
    const auto size = entry.find("size");
    if (size == entry.end())
        return -1;
    if (size->is_number_unsigned()) {
        const auto value = size->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : -1;
    }
    if (size->is_number_integer())
        return size->get<std::int64_t>();
    if (size->is_number_float()) {
        const double value = size->get<double>();
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e18)
            return static_cast<std::int64_t>(value);
    }
    return -1;
}

} // namespace

Fetch fetch(const HubSession &session, const DownloadContext &context)
{
    return [session, context](const std::string &url) {
        if (HFClient::offlineMode())
            throw DownloadError::networkDisabled("listTree(" + pathOf(url) + ")");
        HttpClient::Request request = HFClient::makeRequest(url, context);
        session.apply(request);
        return HttpClient::send(request);
    };
}

std::vector<RemoteFile> listTree(const std::string &repoRemotePath, const std::string &folderPath,
                                 const Include &include, const Fetch &fetch)
{
    const std::string listingPath = folderPath.empty() ? "tree/main" : "tree/main/" + Url::encodePath(folderPath);
    std::string pageURL = ModelRegistry::apiModels(repoRemotePath, listingPath);
    std::set<std::string> visited{pageURL};
    std::vector<RemoteFile> files;
    const std::string context = folderPath.empty() ? "listing files" : "listing files in " + folderPath;

    for (;;) {
        const HttpClient::Response page = fetch(pageURL);
        if (page.statusCode == 429 || page.statusCode == 503) {
            throw DownloadError::rateLimited(static_cast<int>(page.statusCode),
                                             "Rate limited while " + context + " (HTTP " +
                                                 std::to_string(page.statusCode) + ")");
        }
        HFClient::validateJSONResponse(page.body, folderPath);
        const nlohmann::json entries = nlohmann::json::parse(page.body);
        if (!entries.is_array())
            throw DownloadError::invalidResponse();
        for (const nlohmann::json &entry : entries) {
            if (!entry.is_object())
                throw DownloadError::invalidResponse();
        }

        for (const nlohmann::json &entry : entries) {
            const auto path = entry.find("path");
            const auto type = entry.find("type");
            if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string())
                continue;
            const std::string entryPath = path->get<std::string>();
            const std::string entryType = type->get<std::string>();
            if (entryType != "directory" && entryType != "file")
                continue;
            if (isUnsafePath(entryPath)) {
                logger().warning("Skipping unsafe path in listing of " + repoRemotePath + ": " + entryPath);
                continue;
            }
            if (entryType == "directory") {
                if (!include(entryPath, true))
                    continue;
                if (!liesBelow(entryPath, folderPath)) {
                    logger().warning("Skipping folder " + entryPath + " listed outside " + folderPath);
                    continue;
                }
                std::vector<RemoteFile> inner = listTree(repoRemotePath, entryPath, include, fetch);
                files.insert(files.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
            } else if (include(entryPath, false)) {
                files.push_back(RemoteFile{entryPath, wholeSize(entry)});
            }
        }

        const std::optional<std::string> next = HFClient::nextPageURL(page.headers);
        if (!next)
            return files;
        if (!visited.insert(*next).second) {
            logger().warning("Pagination cursor for " + (folderPath.empty() ? std::string("repo root") : folderPath) +
                             " repeats " + *next + "; stopping after " + std::to_string(visited.size()) +
                             " page(s).");
            return files;
        }
        pageURL = *next;
    }
}

} // namespace HFTreeLister
