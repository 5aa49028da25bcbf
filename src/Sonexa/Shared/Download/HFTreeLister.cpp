#include "Sonexa/Shared/Download/HFTreeLister.h"

#include "Platform/Services/ModelHubRules.h"
#include "Platform/Services/ModelHubTree.h"
#include "Platform/Services/Url.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/HFClient.h"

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

} // namespace

Fetch fetch(const HubSession &session, const DownloadContext &context)
{
    return [session, context](const std::string &url) {
        if (HFClient::offlineMode())
            throw DownloadError::networkDisabled("listTree(" + pathOf(url) + ")");
        HttpClient::Request request = HFClient::makeRequest(url, context);
        request.timeout = ModelHubRules::listingPageTimeLimit;
        request.maxBodySize = ModelHubRules::listingPageByteLimit;
        session.apply(request);
        return HttpClient::send(request);
    };
}

std::vector<RemoteFile> listTree(const std::string &repoRemotePath, const std::string &folderPath,
                                 const Include &include, const Fetch &fetch)
{
    ModelHubTree::Listing listing;
    listing.pageURL = [&](const std::string &folder) {
        return ModelRegistry::apiModels(repoRemotePath, folder.empty() ? "tree/main" : "tree/main/" + Url::encodePath(folder));
    };
    listing.fetch = fetch;
    listing.checkPage = [](const HttpClient::Response &page, const std::string &folder) {
        const std::string context = folder.empty() ? "listing files" : "listing files in " + folder;
        if (page.statusCode == 429 || page.statusCode == 503) {
            throw DownloadError::rateLimited(static_cast<int>(page.statusCode),
                                             "Rate limited while " + context + " (HTTP " +
                                                 std::to_string(page.statusCode) + ")");
        }
        // Any other answer but success is the hub's word, not a listing to parse.
        if (page.statusCode < 200 || page.statusCode > 299)
            throw DownloadError::listingAnswered(static_cast<int>(page.statusCode), context);
        HFClient::validateJSONResponse(page.body, folder);
    };
    listing.invalidResponse = [] { throw DownloadError::invalidResponse(); };
    listing.include = include;
    listing.warn = [](const std::string &message) { logger().warning(message); };
    return ModelHubTree::list(listing, repoRemotePath, folderPath);
}

} // namespace HFTreeLister
