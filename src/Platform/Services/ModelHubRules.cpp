#include "Platform/Services/ModelHubRules.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Services/DownloadRecord.h"
#include "Platform/Services/Url.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace ModelHubRules {

std::chrono::milliseconds transferTimeLimit(std::int64_t expectedBytes)
{
    constexpr std::int64_t slowestBytesPerSecond = 32 * 1024;
    const std::int64_t bytes = expectedBytes >= 0 ? expectedBytes : undeclaredFileByteLimit;
    return std::chrono::minutes(10) + std::chrono::seconds(bytes / slowestBytesPerSecond);
}

bool isSmallFile(std::string_view path)
{
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "json" || extension == "txt";
}

std::int64_t undeclaredSizeLimit(std::string_view path, std::int64_t weightsByteLimit)
{
    return isSmallFile(path) ? static_cast<std::int64_t>(smallFileByteLimit) : weightsByteLimit;
}

std::optional<std::string> oversized(std::string_view path, std::int64_t listedSize, std::int64_t weightsByteLimit)
{
    const std::int64_t limit = undeclaredSizeLimit(path, weightsByteLimit);
    if (listedSize <= limit)
        return std::nullopt;
    return shownName(path) + " at " + std::to_string(listedSize) + " bytes, more than the " + std::to_string(limit) +
           " bytes allowed for it";
}

bool hasListedContent(const ConfinedFile &file, const std::string &sha256)
{
    if (sha256.empty())
        return true;
    const Crypto::Digest digest = Crypto::sha256OfDescriptor(file.descriptor());
    return Crypto::toHex(digest.data(), digest.size()) == sha256;
}

bool hasListedIdentity(const ConfinedFile &file, const RemoteFile &listed)
{
    if (!listed.sha256.empty())
        return hasListedContent(file, listed.sha256);
    if (listed.contentId.empty())
        return true;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const EVP_MD *digest = listed.contentId.size() == 40 ? EVP_sha1() : EVP_sha256();
    const auto check = [](int result) {
        if (result != 1)
            throw Crypto::CryptoError(Crypto::CryptoError::Code::internalFailure);
    };
    if (!context)
        check(0);
    check(EVP_DigestInit_ex(context.get(), digest, nullptr));
    // The header version control puts before a file's bytes, the NUL included.
    const std::string header = "blob " + std::to_string(file.size());
    check(EVP_DigestUpdate(context.get(), header.c_str(), header.size() + 1));
    std::vector<char> piece(1 << 20);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(file.descriptor(), piece.data(), piece.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw FileError("Could not read " + file.path().string() + " for its content id", errno);
        if (got == 0)
            break;
        check(EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got)));
        offset += got;
    }
    // A file that grew or shrank since it was opened is not the listed one.
    if (static_cast<std::uint64_t>(offset) != file.size())
        return false;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context.get(), value, &length));
    return Crypto::toHex(value, length) == listed.contentId;
}

bool mayCarryToken(const std::string &url, const std::string &hubEndpoint)
{
    const std::optional<std::string> target = Url::origin(url);
    return target && target == Url::origin(hubEndpoint);
}

std::string endpoint(const std::string &builtIn)
{
    for (const char *name : {"REGISTRY_URL", "MODEL_REGISTRY_URL"}) {
        if (const char *value = std::getenv(name))
            return value;
    }
    return builtIn;
}

fs::path defaultDownloadBase()
{
    if (const char *home = std::getenv("HF_HOME"); home && *home)
        return home;
    return Paths::applicationSupportDirectory() / "huggingface";
}

fs::path repositoryFolder(const fs::path &downloadBase, const std::string &repoId)
{
    return downloadBase / "models" / repoId;
}

std::string shownName(std::string_view name)
{
    constexpr std::size_t longest = 200;
    std::string shown;
    std::size_t offset = 0;
    while (offset < name.size()) {
        if (shown.size() >= longest) {
            shown += "\u2026";
            break;
        }
        const UnicodeText::Step step = UnicodeText::decode(name, offset);
        const std::optional<char32_t> c = step.codePoint;
        const bool control = c && (*c < 0x20 || (*c >= 0x7f && *c < 0xa0));
        if (c && !control && *c != '\\') {
            shown.append(name.substr(offset, step.next - offset));
        } else {
            for (std::size_t i = offset; i < step.next; ++i) {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(name[i]));
                shown += escaped;
            }
        }
        offset = step.next;
    }
    return shown;
}

bool isSafeRepositoryPath(std::string_view path)
{
    if (path.empty() || path.size() > repositoryPathByteLimit || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return false;
    for (;;) {
        const size_t slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        if (component.empty() || component == "." || component == ".." || component.size() > repositoryNameByteLimit)
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

bool namesBookkeeping(std::string_view path)
{
    const std::string_view record = DownloadRecord::fileName;
    for (;;) {
        const size_t slash = path.find('/');
        std::string component(path.substr(0, slash));
        for (char &c : component)
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (component.starts_with(record))
            return true;
        for (const std::string_view suffix : {".partial", ".etag", ".incomplete"}) {
            if (component.ends_with(suffix))
                return true;
        }
        if (slash == std::string_view::npos)
            return false;
        path.remove_prefix(slash + 1);
    }
}

bool liesInside(const fs::path &path, const fs::path &folder)
{
    // A name on the way that could not be looked at throws: it is not said to lie outside.
    const fs::path resolvedPath = Paths::resolvedPath(fs::absolute(path)).lexically_normal();
    const fs::path resolvedFolder = Paths::resolvedPath(fs::absolute(folder)).lexically_normal();
    auto [end, rest] = std::mismatch(resolvedFolder.begin(), resolvedFolder.end(), resolvedPath.begin(), resolvedPath.end());
    // A trailing separator of the folder shows up as an empty last element.
    return end == resolvedFolder.end() || (std::next(end) == resolvedFolder.end() && end->empty());
}

std::optional<std::string> tokenFromEnvironment()
{
    for (const char *name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char *value = std::getenv(name))
            return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> tokenFromFile()
{
    const char *home = std::getenv("HF_HOME");
    if (!home || !*home)
        return std::nullopt;
    std::string text;
    try {
        // A token is a line; a file far larger is refused.
        text = stringOf(FileIO::readFile(fs::path(home) / "token", 64 * 1024));
    } catch (const FileError &error) {
        // Only no file means no token; one that could not be read now is
        // said, so that no request goes without the token the user gave.
        if (isNothingThere(error.errorNumber()))
            return std::nullopt;
        throw;
    }
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    const auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), isSpace).base();
    if (begin == end)
        return std::nullopt;
    return std::string(begin, end);
}

} // namespace ModelHubRules
