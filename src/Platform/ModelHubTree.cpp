#include "Platform/ModelHubTree.h"

#include "Platform/ModelHubResponse.h"
#include "Platform/ModelHubRules.h"
#include "Platform/Url.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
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

// The large-file entry's SHA-256 ("lfs": {"oid": hex}), lower-cased; empty
// when the entry gives none or it is not 64 hex digits.
std::string contentSHA256(const nlohmann::json &entry)
{
    const auto lfs = entry.find("lfs");
    if (lfs == entry.end() || !lfs->is_object())
        return {};
    const auto oid = lfs->find("oid");
    if (oid == lfs->end() || !oid->is_string())
        return {};
    std::string hex = oid->get<std::string>();
    if (hex.starts_with("sha256:"))
        hex.erase(0, 7);
    if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return {};
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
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
    // One open folder of the depth-first walk: the page being read and where in it.
    struct Folder
    {
        std::string path;
        int depth = 0;
        nlohmann::json entries;
        std::size_t nextEntry = 0;
        std::optional<std::string> nextPage;
        std::set<std::string> visited;
    };

    const std::string firstURL = listing.pageURL(folderPath);
    const std::optional<std::string> hubOrigin = Url::origin(firstURL);
    int pagesRead = 0;
    std::size_t entriesRead = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto giveUp = [&](const std::string &why) {
        throw ListingError("The model hub's listing of " + repoDescription + " " + why);
    };

    const auto readPage = [&](Folder &folder, const std::string &url) {
        if (++pagesRead > ModelHubRules::listingPageLimit)
            giveUp("has more than " + std::to_string(ModelHubRules::listingPageLimit) + " pages");
        if (std::chrono::steady_clock::now() - started > ModelHubRules::listingTimeLimit)
            giveUp("takes longer than " + std::to_string(ModelHubRules::listingTimeLimit.count()) + " minutes");
        const HttpClient::Response page = listing.fetch(url);
        if (listing.checkPage)
            listing.checkPage(page, folder.path);
        nlohmann::json entries = nlohmann::json::parse(page.body);
        if (!entries.is_array())
            invalid(listing);
        for (const nlohmann::json &entry : entries) {
            if (!entry.is_object())
                invalid(listing);
        }
        entriesRead += entries.size();
        if (entriesRead > ModelHubRules::listingEntryLimit)
            giveUp("has more than " + std::to_string(ModelHubRules::listingEntryLimit) + " entries");
        folder.entries = std::move(entries);
        folder.nextEntry = 0;
        folder.nextPage = ModelHubResponse::nextPageURL(page.headers);
        // The token and the walk stay with the hub that was asked.
        if (folder.nextPage && Url::origin(*folder.nextPage) != hubOrigin)
            giveUp("links its next page to another server: " + *folder.nextPage);
    };

    std::vector<Folder> open;
    const auto enter = [&](const std::string &path, int depth) {
        Folder folder{path, depth, {}, 0, std::nullopt, {}};
        const std::string url = path == folderPath ? firstURL : listing.pageURL(path);
        folder.visited.insert(url);
        readPage(folder, url);
        open.push_back(std::move(folder));
    };

    std::vector<RemoteFile> files;
    enter(folderPath, 0);
    while (!open.empty()) {
        Folder &folder = open.back();
        if (folder.nextEntry < folder.entries.size()) {
            const nlohmann::json &entry = folder.entries[folder.nextEntry++];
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
            if (entryType == "file") {
                if (listing.include(entryPath, false))
                    files.push_back(RemoteFile{entryPath, wholeSize(entry), contentSHA256(entry)});
                continue;
            }
            if (!listing.include(entryPath, true))
                continue;
            if (!liesBelow(entryPath, folder.path)) {
                warn(listing, "Skipping folder " + entryPath + " listed outside " + folder.path);
                continue;
            }
            if (folder.depth >= ModelHubRules::listingDepthLimit)
                giveUp("nests folders more than " + std::to_string(ModelHubRules::listingDepthLimit) + " deep");
            // `folder` is not used after this: entering moves the open folders.
            enter(entryPath, folder.depth + 1);
            continue;
        }
        if (!folder.nextPage) {
            open.pop_back();
            continue;
        }
        const std::string next = *folder.nextPage;
        if (!folder.visited.insert(next).second) {
            warn(listing, "Pagination cursor for " + (folder.path.empty() ? std::string("repo root") : folder.path) +
                              " repeats " + next + "; stopping after " + std::to_string(folder.visited.size()) +
                              " page(s).");
            open.pop_back();
            continue;
        }
        readPage(folder, next);
    }
    return files;
}

} // namespace ModelHubTree
