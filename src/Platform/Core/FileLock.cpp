#include "Platform/Core/FileLock.h"

#include "Platform/Core/ConfinedFolder.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>

namespace {

// The lock file `name` of `folder`, opened as a plain file of the folder's own
// alone, or made anew when missing. A file made by another start between the
// look and the creation is opened as it is.
FileDescriptor openOwnLockFile(const ConfinedFolder &folder, const std::filesystem::path &name)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const std::optional<ConfinedFile> file = folder.openOwnFileIfPresent(name, UINT64_MAX))
            return FileDescriptor(::fcntl(file->descriptor(), F_DUPFD_CLOEXEC, 0));
        try {
            return folder.createFile(name, 0600);
        } catch (const ConfinedFileError &error) {
            if (error.kind() != ConfinedFileError::Kind::exists)
                throw;
        }
    }
    return {};
}

} // namespace

FileLock::FileLock(const std::filesystem::path &file)
{
    try {
        m_fd = openOwnLockFile(ConfinedFolder(file.parent_path()), file.filename());
    } catch (const ConfinedFileError &error) {
        if (error.isPlanted()) {
            m_state = State::refused;
            m_refusal = error.reason();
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
    m_state = errno == EWOULDBLOCK ? State::heldByAnotherHolder : State::unavailable;
    m_fd.reset();
}
