#include "Platform/Services/ModelHubTree.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Services/ModelHubResponse.h"
#include "Platform/Services/ModelHubRules.h"
#include "Platform/Services/Url.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

namespace ModelHubTree {
namespace {

// A folder entry is entered only below the folder being listed, so that an
// answer naming the folder itself (or one above it) cannot list without end.
bool liesBelow(const std::string &path, const std::string &folderPath)
{
    return folderPath.empty() || path.starts_with(folderPath + "/");
}

// A whole number that fits a size, else -1.
std::int64_t wholeSize(double value)
{
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e18)
        return static_cast<std::int64_t>(value);
    return -1;
}

// `hex` lower-cased when it is `digits` hex digits, else empty.
std::string hexDigits(std::string hex, std::size_t digits)
{
    if (hex.size() != digits || !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return {};
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}

// The large-file entry's SHA-256 ("lfs": {"oid": hex}), lower-cased; empty
// when it is not 64 hex digits.
std::string contentSHA256(const std::string &oid)
{
    return hexDigits(oid.starts_with("sha256:") ? oid.substr(7) : oid, 64);
}

// The entry's own "oid", the version-control id of its content (SHA-1, or
// SHA-256 in a repository that uses it), lower-cased; empty when it is
// neither 40 nor 64 hex digits.
std::string contentId(const std::string &oid)
{
    return oid.size() == 40 ? hexDigits(oid, 40) : hexDigits(oid, 64);
}

// The length of the longest string of a JSON text in bytes as written,
// escapes included, without parsing it: the parser would hold such a string
// twice over before any of its content could be looked at.
std::size_t longestString(std::string_view json)
{
    std::size_t longest = 0;
    std::size_t length = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        if (!inString) {
            inString = c == '"';
            length = 0;
        } else if (escaped) {
            escaped = false;
            ++length;
        } else if (c == '\\') {
            escaped = true;
            ++length;
        } else if (c == '"') {
            inString = false;
            longest = std::max(longest, length);
        } else {
            ++length;
        }
    }
    return std::max(longest, length);
}

// What the walk needs of one listing entry.
struct Entry
{
    enum class Type { none, file, directory, other };

    // Absent when the entry's "path" is not a string.
    std::optional<std::string> path;
    Type type = Type::none;
    std::int64_t size = -1;
    std::string sha256;
    std::string contentId;
};

// Reads one listing page, a JSON array of entry objects, as the parser goes,
// and hands each entry to `onEntry` when its object closes. Only an entry's
// "path", "type", "size", "oid" and "lfs"."oid" are kept, and a path only up
// to a little past the longest that is safe, so that neither deep nesting, many
// members nor many entries make the page cost more than its body (a long
// string is refused before the page is parsed). A repeated member counts by
// its last value. `onEntryStarted` runs as
// each entry opens, so that a count can stop the page there; `invalid` runs
// for a page that is no array of objects and must throw.
class PageReader
{
public:
    PageReader(std::function<void()> onEntryStarted, std::function<void(Entry &&)> onEntry,
               std::function<void()> invalid)
        : m_onEntryStarted(std::move(onEntryStarted)), m_onEntry(std::move(onEntry)), m_invalid(std::move(invalid))
    {
    }

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(std::int64_t value)
    {
        if (isEntryMember(Member::size))
            m_entry.size = value;
        return scalar();
    }
    bool number_unsigned(std::uint64_t value)
    {
        if (isEntryMember(Member::size)) {
            m_entry.size = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? static_cast<std::int64_t>(value)
                               : -1;
        }
        return scalar();
    }
    bool number_float(double value, const std::string &)
    {
        if (isEntryMember(Member::size))
            m_entry.size = wholeSize(value);
        return scalar();
    }
    bool string(std::string &value)
    {
        if (isEntryMember(Member::path)) {
            // Past the limit the path is unsafe whatever follows; the rest is not kept.
            // Copied, not moved: the parser's buffer may have the room of an earlier, longer string.
            m_entry.path = value.substr(0, ModelHubRules::repositoryPathByteLimit + 1);
        } else if (isEntryMember(Member::type)) {
            m_entry.type = value == "file"        ? Entry::Type::file
                           : value == "directory" ? Entry::Type::directory
                                                  : Entry::Type::other;
        } else if (isEntryMember(Member::oid) && value.size() <= 64) {
            m_entry.contentId = contentId(value);
        } else if (m_depth == lfsDepth && m_inLfs && m_isOid && value.size() <= 71) {
            m_entry.sha256 = contentSHA256(value);
        }
        return scalar();
    }
    bool binary(nlohmann::json::binary_t &) { return scalar(); }

    bool start_object(std::size_t)
    {
        if (m_depth == 1) {
            m_onEntryStarted();
            m_entry = Entry();
        } else if (m_depth == 0) {
            m_invalid();
        } else if (m_depth == entryDepth && m_member == Member::lfs) {
            m_inLfs = true;
            m_isOid = false;
        }
        ++m_depth;
        return true;
    }
    bool key(std::string &name)
    {
        if (m_depth == entryDepth) {
            m_member = name == "path" ? Member::path : name == "type" ? Member::type : name == "size" ? Member::size
                     : name == "lfs"  ? Member::lfs
                     : name == "oid"  ? Member::oid
                                      : Member::other;
            // A repeated member replaces what came before it.
            if (m_member == Member::path)
                m_entry.path.reset();
            else if (m_member == Member::type)
                m_entry.type = Entry::Type::none;
            else if (m_member == Member::size)
                m_entry.size = -1;
            else if (m_member == Member::lfs)
                m_entry.sha256.clear();
            else if (m_member == Member::oid)
                m_entry.contentId.clear();
        } else if (m_depth == lfsDepth && m_inLfs) {
            m_isOid = name == "oid";
            if (m_isOid)
                m_entry.sha256.clear();
        }
        return true;
    }
    bool end_object()
    {
        --m_depth;
        if (m_depth == entryDepth)
            m_inLfs = false;
        else if (m_depth == 1)
            m_onEntry(std::move(m_entry));
        return true;
    }
    bool start_array(std::size_t)
    {
        if (m_depth == 1)
            m_invalid();
        ++m_depth;
        return true;
    }
    bool end_array()
    {
        --m_depth;
        return true;
    }

    template<class Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &error)
    {
        throw error;
    }

private:
    enum class Member { other, path, type, size, lfs, oid };
    // The depth of the members of an entry object and of its "lfs" object.
    static constexpr std::size_t entryDepth = 2;
    static constexpr std::size_t lfsDepth = 3;

    // A value that is no container: only the page itself and its entries must be containers.
    bool scalar()
    {
        if (m_depth <= 1)
            m_invalid();
        return true;
    }

    bool isEntryMember(Member member) const { return m_depth == entryDepth && m_member == member; }

    std::function<void()> m_onEntryStarted;
    std::function<void(Entry &&)> m_onEntry;
    std::function<void()> m_invalid;
    std::size_t m_depth = 0;
    Member m_member = Member::other;
    bool m_inLfs = false;
    bool m_isOid = false;
    Entry m_entry;
};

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
    // What the walk keeps of an entry it will act on.
    struct Wanted
    {
        std::string path;
        bool isDirectory = false;
        std::int64_t size = -1;
        std::string sha256;
        std::string contentId;
    };
    // One open folder of the depth-first walk: the wanted entries of the page
    // being read and where in them, and digests of the page addresses read.
    struct Folder
    {
        std::string path;
        int depth = 0;
        std::vector<Wanted> entries;
        std::size_t nextEntry = 0;
        std::optional<std::string> nextPage;
        std::set<Crypto::Digest> visited;
    };

    const std::string firstURL = listing.pageURL(folderPath);
    const std::optional<std::string> hubOrigin = Url::origin(firstURL);
    int pagesRead = 0;
    std::size_t entriesRead = 0;
    std::size_t bytesKept = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto giveUp = [&](const std::string &why, FailureCause cause = FailureCause::content) {
        throw ListingError("The model hub's listing of " + repoDescription + " " + why, cause);
    };
    const auto digest = [](const std::string &url) { return Crypto::sha256(url.data(), url.size()); };

    // Decides on an entry as it is parsed, so that a page's unwanted entries are never kept.
    const auto keep = [&](Folder &folder, Entry &&entry) {
        if (!entry.path || (entry.type != Entry::Type::file && entry.type != Entry::Type::directory))
            return;
        std::string &path = *entry.path;
        if (!ModelHubRules::isSafeRepositoryPath(path)) {
            warn(listing, "Skipping unsafe path in listing of " + repoDescription + ": " + ModelHubRules::shownName(path));
            return;
        }
        const bool isDirectory = entry.type == Entry::Type::directory;
        if (!listing.include(path, isDirectory))
            return;
        if (isDirectory && !liesBelow(path, folder.path)) {
            warn(listing, "Skipping folder " + ModelHubRules::shownName(path) + " listed outside " + ModelHubRules::shownName(folder.path));
            return;
        }
        bytesKept += sizeof(Wanted) + path.size() + entry.sha256.size() + entry.contentId.size();
        if (bytesKept > ModelHubRules::listingKeptByteLimit)
            giveUp("has more than " + std::to_string(ModelHubRules::listingKeptByteLimit) +
                   " bytes of entries to keep");
        folder.entries.push_back(Wanted{std::move(path), isDirectory, isDirectory ? -1 : entry.size,
                                        isDirectory ? std::string() : std::move(entry.sha256),
                                        isDirectory ? std::string() : std::move(entry.contentId)});
    };

    const auto readPage = [&](Folder &folder, const std::string &url) {
        if (++pagesRead > ModelHubRules::listingPageLimit)
            giveUp("has more than " + std::to_string(ModelHubRules::listingPageLimit) + " pages");
        if (std::chrono::steady_clock::now() - started > ModelHubRules::listingTimeLimit)
            giveUp("takes longer than " + std::to_string(ModelHubRules::listingTimeLimit.count()) + " minutes",
                   FailureCause::remote);
        HttpClient::Response page = listing.fetch(url);
        if (listing.checkPage)
            listing.checkPage(page, folder.path);
        if (longestString(page.body) > ModelHubRules::listingStringByteLimit)
            giveUp("holds a string of more than " + std::to_string(ModelHubRules::listingStringByteLimit) + " bytes");
        folder.entries.clear();
        folder.entries.shrink_to_fit();
        folder.nextEntry = 0;
        PageReader reader([&] {
            if (++entriesRead > ModelHubRules::listingEntryLimit)
                giveUp("has more than " + std::to_string(ModelHubRules::listingEntryLimit) + " entries");
        }, [&](Entry &&entry) { keep(folder, std::move(entry)); }, [&] { invalid(listing); });
        nlohmann::json::sax_parse(page.body.begin(), page.body.end(), &reader);
        folder.nextPage = ModelHubResponse::nextPageURL(page.headers);
        // The token and the walk stay with the hub that was asked.
        if (folder.nextPage && Url::origin(*folder.nextPage) != hubOrigin)
            giveUp("links its next page to another server: " + *folder.nextPage);
    };

    std::vector<Folder> open;
    const auto enter = [&](const std::string &path, int depth) {
        Folder folder{path, depth, {}, 0, std::nullopt, {}};
        const std::string url = path == folderPath ? firstURL : listing.pageURL(path);
        folder.visited.insert(digest(url));
        readPage(folder, url);
        open.push_back(std::move(folder));
    };

    std::vector<RemoteFile> files;
    enter(folderPath, 0);
    while (!open.empty()) {
        Folder &folder = open.back();
        if (folder.nextEntry < folder.entries.size()) {
            Wanted &entry = folder.entries[folder.nextEntry++];
            if (!entry.isDirectory) {
                files.push_back(
                    RemoteFile{std::move(entry.path), entry.size, std::move(entry.sha256), std::move(entry.contentId)});
                continue;
            }
            if (folder.depth >= ModelHubRules::listingDepthLimit)
                giveUp("nests folders more than " + std::to_string(ModelHubRules::listingDepthLimit) + " deep");
            // `folder` and `entry` are not used after this: entering moves the open folders.
            const std::string subfolder = std::move(entry.path);
            enter(subfolder, folder.depth + 1);
            continue;
        }
        if (!folder.nextPage) {
            open.pop_back();
            continue;
        }
        const std::string next = *folder.nextPage;
        if (!folder.visited.insert(digest(next)).second) {
            warn(listing, "Pagination cursor for " + (folder.path.empty() ? std::string("repo root") : ModelHubRules::shownName(folder.path)) +
                              " repeats " + ModelHubRules::shownName(next) + "; stopping after " + std::to_string(folder.visited.size()) +
                              " page(s).");
            open.pop_back();
            continue;
        }
        readPage(folder, next);
    }
    return files;
}

} // namespace ModelHubTree
