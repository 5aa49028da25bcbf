#include "Platform/Services/StreamingDownloadDelegate.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Services/ModelHubRules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace {

bool isSuccess(long status)
{
    return status >= 200 && status <= 299;
}

std::optional<std::int64_t> decimal(std::string_view text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(ConfinedFolder folder, std::filesystem::path partial,
                                                     std::int64_t resumeOffset, ByteCallback onProgress,
                                                     ResponseCallback onResponse, Expectation expected)
    : m_folder(std::move(folder)), m_partial(std::move(partial)), m_resumeOffset(resumeOffset),
      m_expected(std::move(expected)), m_onProgress(std::move(onProgress)), m_onResponse(std::move(onResponse))
{
    if (m_expected.name.empty())
        m_expected.name = m_partial.filename().string();
}

FileError StreamingDownloadDelegate::fileError(const std::string &what) const
{
    const int error = errno;
    return FileError(what + " " + (m_folder.path() / m_partial).string() + ": " + std::strerror(error), error);
}

FileDescriptor StreamingDownloadDelegate::openForResuming() const
{
    FileDescriptor file;
    try {
        file = m_folder.openFileForWriting(m_partial);
    } catch (const ConfinedFileError &error) {
        // Something planted in the partial file's place is never written
        // through: it goes, its name alone and never what it leads to.
        if (error.isPlanted())
            m_folder.remove(m_partial);
        throw;
    }
    struct stat status{};
    if (::fstat(file.get(), &status) != 0)
        throw fileError("Could not read");
    if (status.st_size < m_resumeOffset) {
        throw FileError((m_folder.path() / m_partial).string() + " holds fewer than the " +
                            std::to_string(m_resumeOffset) + " bytes the download resumes after",
                        ESPIPE);
    }
    if (::ftruncate(file.get(), m_resumeOffset) != 0)
        throw fileError("Could not truncate");
    if (::lseek(file.get(), m_resumeOffset, SEEK_SET) < 0)
        throw fileError("Could not seek in");
    return file;
}

HttpClient::StreamHandler StreamingDownloadDelegate::handler()
{
    HttpClient::StreamHandler handler;
    handler.onResponse = [this](const HttpClient::ResponseHead &head) { receiveHead(head); };
    handler.onBody = [this](std::string_view bytes) { receiveBytes(bytes); };
    return handler;
}

void StreamingDownloadDelegate::receiveHead(const HttpClient::ResponseHead &head)
{
    if (m_onResponse)
        m_onResponse(head);
    if (!isSuccess(head.statusCode))
        return;

    const std::int64_t start = head.statusCode == 206 ? m_resumeOffset : 0;
    m_expectedTotal = -1;
    const std::optional<std::string> range = head.headers.value("Content-Range");
    const std::optional<std::string> length = head.headers.value("Content-Length");
    if (range && range->find('/') != std::string::npos) {
        if (const auto total = decimal(std::string_view(*range).substr(range->rfind('/') + 1)))
            m_expectedTotal = *total;
    }
    if (m_expectedTotal < 0 && length) {
        if (const auto announced = decimal(*length))
            m_expectedTotal = start + *announced;
    }
    m_limitIsUndeclared = false;
    if (m_expected.size >= 0) {
        m_byteLimit = m_expected.size;
    } else if (m_expectedTotal > m_expected.undeclaredLimit) {
        throw HttpError(HttpError::badServerResponse,
                        "The server announced " + std::to_string(m_expectedTotal) + " bytes for " + m_expected.name +
                            ", more than the " + std::to_string(m_expected.undeclaredLimit) +
                            " bytes allowed for a file whose size the hub does not list");
    } else if (m_expectedTotal >= 0) {
        m_byteLimit = m_expectedTotal;
    } else {
        m_byteLimit = m_expected.undeclaredLimit;
        m_limitIsUndeclared = true;
    }

    // A 206 answer to a request that resumed nothing starts the file as well.
    m_file = start > 0 ? openForResuming() : m_folder.replaceFile(m_partial, 0644);
    m_bytesWritten = start;
}

void StreamingDownloadDelegate::receiveBytes(std::string_view bytes)
{
    if (!m_file)
        return;
    // Nothing past the declared size reaches the disk.
    const std::int64_t room = std::max<std::int64_t>(m_byteLimit - m_bytesWritten, 0);
    const bool overruns = static_cast<std::int64_t>(bytes.size()) > room;
    if (overruns)
        bytes = bytes.substr(0, static_cast<size_t>(room));
    const char *data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(m_file.get(), data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw fileError("Could not write");
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    m_bytesWritten += static_cast<std::int64_t>(bytes.size());
    if (overruns && m_limitIsUndeclared) {
        throw HttpError(HttpError::badServerResponse, "The server sent more than the " + std::to_string(m_byteLimit) +
                                                          " bytes allowed for " + m_expected.name +
                                                          ", a file whose size the hub does not list");
    }
    if (overruns) {
        throw HttpError(HttpError::badServerResponse, "The server sent more than the " + std::to_string(m_byteLimit) +
                                                          " bytes declared for " + m_expected.name);
    }
    if (m_onProgress)
        m_onProgress(m_bytesWritten, m_expectedTotal);
}

void StreamingDownloadDelegate::finish()
{
    if (m_file && !m_file.close())
        throw fileError("Could not close");
}
