#include "Platform/Core/FileLock.h"

#include "Platform/Core/ConfinedFolder.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>

namespace {

// The lock file `name` of `folder`, opened as a plain file of the folder's own
// alone, or made anew when missing. A file made by another start between the
// look and the creation is opened as it is. None, with `failure` saying why,
// when it cannot be had.
FileDescriptor openOwnLockFile(const ConfinedFolder &folder, const std::filesystem::path &name, std::string &failure,
                               int &errorNumber)
{
    const std::string shown = (folder.path() / name).string();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const std::optional<ConfinedFile> file = folder.openOwnFileIfPresent(name, UINT64_MAX)) {
            FileDescriptor kept(::fcntl(file->descriptor(), F_DUPFD_CLOEXEC, 0));
            if (!kept) {
                errorNumber = errno;
                failure = shown + " cannot be opened: " + std::strerror(errorNumber);
            }
            return kept;
        }
        try {
            return folder.createFile(name, 0600);
        } catch (const ConfinedFileError &error) {
            if (error.kind() != ConfinedFileError::Kind::exists)
                throw;
        }
    }
    failure = shown + " cannot be opened: it was removed each time it was made, by another start";
    return {};
}

} // namespace

FileLock::FileLock(const std::filesystem::path &file)
{
    try {
        m_fd = openOwnLockFile(ConfinedFolder(file.parent_path()), file.filename(), m_failure, m_errorNumber);
    } catch (const ConfinedFileError &error) {
        if (error.isPlanted()) {
            m_state = State::refused;
            m_refusal = error.reason();
        } else {
            // Named by the lock file, whichever step on the way failed.
            m_errorNumber = error.errorNumber();
            m_failure = file.string() + " cannot be opened: " +
                        (error.errorNumber() != 0 ? std::string(std::strerror(error.errorNumber())) : error.reason());
        }
        return;
    }
    if (!m_fd)
        return;
    int result;
    do {
        result = ::flock(m_fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        m_state = State::locked;
        return;
    }
    if (errno == EWOULDBLOCK) {
        m_state = State::heldByAnotherHolder;
    } else {
        m_state = State::unavailable;
        m_errorNumber = errno;
        m_failure = file.string() + " cannot be locked: " + std::strerror(m_errorNumber);
    }
    m_fd.reset();
}
