#pragma once

#include "Platform/Services/HttpClient.h"
#include "Platform/Services/RemoteFile.h"
#include "Sonexa/Shared/Download/DownloadContext.h"
#include "Sonexa/Shared/Download/HubSession.h"

#include <functional>
#include <string>
#include <vector>

// Lists a repository on the model hub folder by folder through the hub's tree
// interface, at the revision "main".
namespace HFTreeLister {

// The transport of a listing: one page's body, status and headers for a URL.
using Fetch = std::function<HttpClient::Response(const std::string &url)>;
// Which folders are entered (second argument true) and which files are kept
// (false), by path.
using Include = std::function<bool(const std::string &path, bool isDirectory)>;

// A transport over `session`: a hub GET request for each page (see
// HFClient::makeRequest), after the offline check, whose body and time are
// capped (ModelHubRules::listingPageByteLimit, listingPageTimeLimit).
Fetch fetch(const HubSession &session, const DownloadContext &context = {});

// The files below `folderPath` ("" for the root) that `include` keeps, with
// each entered folder's files in place of its entry, in the hub's order; every
// page of a paged folder is read. Entries whose path could leave the
// repository's folder (absolute, an empty, "." or ".." component, a backslash
// or a NUL) are skipped with a warning. A hub that nests, pages or lists
// past ModelHubRules' limits, or links a page on another origin, ends the
// listing with ModelHubTree::ListingError. Throws DownloadError (rateLimited,
// htmlErrorResponse, invalidResponse, networkDisabled),
// ModelRegistry::Error, nlohmann's parse error, and the transport's errors.
std::vector<RemoteFile> listTree(const std::string &repoRemotePath, const std::string &folderPath,
                                 const Include &include, const Fetch &fetch);

} // namespace HFTreeLister
