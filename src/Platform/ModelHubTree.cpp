#include "Platform/ModelHubTree.h"

#include "Platform/ModelHubResponse.h"
#include "Platform/ModelHubRules.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>

namespace ModelHubTree {
namespace {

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

void warn(const Listing &listing, const std::string &message)
{
    if (listing.warn)
        listing.warn(message);
}

[[noreturn]] void invalid(const Listing &listing)
{
    if (listing.invalidResponse)
        listing.invalidResponse();
    throw std::runtime_error("The model hub's listing is not a list of entries.");
}

} // namespace

std::vector<RemoteFile> list(const Listing &listing, const std::string &repoDescription, const std::string &folderPath)
{
    std::string pageURL = listing.pageURL(folderPath);
    std::set<std::string> visited{pageURL};
    std::vector<RemoteFile> files;

    for (;;) {
        const HttpClient::Response page = listing.fetch(pageURL);
        if (listing.checkPage)
            listing.checkPage(page, folderPath);
        const nlohmann::json entries = nlohmann::json::parse(page.body);
        if (!entries.is_array())
            invalid(listing);
        for (const nlohmann::json &entry : entries) {
            if (!entry.is_object())
                invalid(listing);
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
            if (!ModelHubRules::isSafeRepositoryPath(entryPath)) {
                warn(listing, "Skipping unsafe path in listing of " + repoDescription + ": " + entryPath);
                continue;
            }
            if (entryType == "directory") {
                if (!listing.include(entryPath, true))
                    continue;
                if (!liesBelow(entryPath, folderPath)) {
                    warn(listing, "Skipping folder " + entryPath + " listed outside " + folderPath);
                    continue;
                }
                std::vector<RemoteFile> inner = list(listing, repoDescription, entryPath);
                files.insert(files.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
            } else if (listing.include(entryPath, false)) {
                files.push_back(RemoteFile{entryPath, wholeSize(entry)});
            }
        }

        const std::optional<std::string> next = ModelHubResponse::nextPageURL(page.headers);
        if (!next)
            return files;
        if (!visited.insert(*next).second) {
            warn(listing, "Pagination cursor for " + (folderPath.empty() ? std::string("repo root") : folderPath) +
                              " repeats " + *next + "; stopping after " + std::to_string(visited.size()) + " page(s).");
            return files;
        }
        pageURL = *next;
    }
}

} // namespace ModelHubTree
