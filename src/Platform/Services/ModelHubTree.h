#pragma once

#include "Platform/Core/FailureCause.h"
#include "Platform/Services/HttpClient.h"
#include "Platform/Services/RemoteFile.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// Lists a model-hub repository folder by folder through the hub's tree
// interface, reading every page of a paged folder. Each hub client supplies
// its addresses, transport, checks and errors.
namespace ModelHubTree {

// A listing given up because the hub made it too large: folders nested too
// deep, too many pages, entries or bytes to keep, a string too long, or a next
// page on another origin. What the hub listed is refused: the content's, the
// same at every try until the hub lists otherwise; a listing that takes
// longer than it may is the remote's, a hub that may answer faster later.
class ListingError : public CausedError
{
public:
    explicit ListingError(const std::string &what, FailureCause cause = FailureCause::content) : CausedError(what, cause) {}
};

struct Listing
{
    // The first page's address of a folder ("" for the repository's root).
    std::function<std::string(const std::string &folderPath)> pageURL;
    // One page's body, status and headers for an address.
    std::function<HttpClient::Response(const std::string &url)> fetch;
    // Throws the client's own error when a page is no listing (a refused
    // status, markup instead of JSON); returns for a page to be read.
    std::function<void(const HttpClient::Response &page, const std::string &folderPath)> checkPage;
    // Throws the client's own error for JSON that is not a list of objects.
    std::function<void()> invalidResponse;
    // Which folders are entered (second argument true) and which files are kept (false), by path.
    std::function<bool(const std::string &path, bool isDirectory)> include;
    // Told about the entries that are skipped; may be empty.
    std::function<void(const std::string &message)> warn;
};

// The files below `folderPath` that the listing keeps, each entered folder's
// files in place of its entry, in the hub's order. Entries whose path could
// leave the repository's folder (see ModelHubRules::isSafeRepositoryPath),
// folders listed outside the folder being read, and a page address that
// repeats are skipped with a warning. Each page is read as it is parsed: its
// entries are counted as they open and only the wanted ones' path, type,
// size, content id and checksum are kept, one page's worth per open folder.
// The walk gives up with ListingError past the limits of ModelHubRules
// (depth, pages, entries, the length of a string, bytes kept, time) or at a
// next page on another origin than the first page's.
// Throws what the listing's functions throw and nlohmann's parse error.
std::vector<RemoteFile> list(const Listing &listing, const std::string &repoDescription, const std::string &folderPath = "");

} // namespace ModelHubTree
