#pragma once

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FileDescriptor.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Services/HttpClient.h"
#include "Platform/Services/ModelHubRules.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// Writes one download attempt's answer into the partial file as it arrives,
// never holding the body in memory. The partial file lies in a folder others
// may write, and is reached only through that folder (ConfinedFolder): it is
// never written through a link, nor waited on as a FIFO. For a 206 answer it
// goes on after the first `resumeOffset` bytes of the partial file, which
// must be a plain file of this user's (anything else planted there is removed
// and the attempt fails, so that the next one starts anew); for any other
// success whatever is at the partial file's name is removed, never followed,
// and the file is created anew; the body of a failure status is dropped. Made
// for one attempt and used on the thread that runs it; a failure to open or
// write the file abandons the transfer with the file error (FileError, or
// ConfinedFileError when the partial file is not one it may write). A body that runs past the file's declared size (the caller's,
// else the answer's total) is written up to that size and abandoned with
// HttpError::badServerResponse. A file without a declared size may hold no
// more than the caller's limit for it: an answer that announces more is
// refused before anything is written, and one that sends more is cut there.
class StreamingDownloadDelegate
{
public:
    using ResponseCallback = std::function<void(const HttpClient::ResponseHead &head)>;
    // Bytes written so far (a resumed part included) and the expected total (-1 when unknown).
    using ByteCallback = std::function<void(std::int64_t bytesWritten, std::int64_t expectedTotal)>;

    // What the file may be.
    struct Expectation
    {
        // The whole file's size as the listing gives it; -1 when unknown.
        std::int64_t size = -1;
        // The most the file may hold when its size is unknown.
        std::int64_t undeclaredLimit = ModelHubRules::undeclaredFileByteLimit;
        // The file's name in messages; the partial file's name when empty.
        std::string name;
    };

    // `partial` names the partial file inside `folder`.
    StreamingDownloadDelegate(ConfinedFolder folder, std::filesystem::path partial, std::int64_t resumeOffset,
                              ByteCallback onProgress, ResponseCallback onResponse, Expectation expected);

    // The handler to stream the attempt's exchange into.
    HttpClient::StreamHandler handler();

    std::int64_t bytesWritten() const { return m_bytesWritten; }
    std::int64_t expectedTotal() const { return m_expectedTotal; }

    // Closes the partial file; a failed close is thrown as a file error.
    void finish();

private:
    void receiveHead(const HttpClient::ResponseHead &head);
    void receiveBytes(std::string_view bytes);
    // The partial file opened to go on after its first m_resumeOffset bytes.
    FileDescriptor openForResuming() const;
    FileError fileError(const std::string &what) const;

    ConfinedFolder m_folder;
    std::filesystem::path m_partial;
    std::int64_t m_resumeOffset;
    Expectation m_expected;
    std::int64_t m_byteLimit = 0;
    // Whether m_byteLimit is the caller's limit for a file of unknown size, not a size anyone declared.
    bool m_limitIsUndeclared = false;
    ByteCallback m_onProgress;
    ResponseCallback m_onResponse;
    FileDescriptor m_file;
    std::int64_t m_bytesWritten = 0;
    std::int64_t m_expectedTotal = -1;
};
