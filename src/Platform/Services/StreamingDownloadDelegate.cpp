#include "Platform/Services/StreamingDownloadDelegate.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Services/ModelHubRules.h"

#include <fcntl.h>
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

FileError fileError(const std::string &what, const std::filesystem::path &path)
{
    const int error = errno;
    return FileError(what + " " + path.string() + ": " + std::strerror(error), error);
}

} // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset,
                                                     ByteCallback onProgress,
                                                     ResponseCallback onResponse, Expectation expected)
    : m_destination(std::move(destination)), m_resumeOffset(resumeOffset), m_expected(std::move(expected)),
      m_onProgress(std::move(onProgress)), m_onResponse(std::move(onResponse))
{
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

    m_file.reset(::open(m_destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!m_file)
        throw fileError("Could not open", m_destination);
    if (head.statusCode == 206) {
        if (::lseek(m_file.get(), 0, SEEK_END) < 0)
            throw fileError("Could not seek in", m_destination);
    } else if (::ftruncate(m_file.get(), 0) != 0) {
        throw fileError("Could not truncate", m_destination);
    }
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
            throw fileError("Could not write", m_destination);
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
        throw fileError("Could not close", m_destination);
}
