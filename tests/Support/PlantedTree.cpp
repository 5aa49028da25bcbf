#include "Support/PlantedTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool makeFiles(int folder, const std::vector<std::string> &files, std::size_t bytes)
{
    for (const std::string &file : files) {
        const FileDescriptor made(::openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!made || (bytes > 0 && !FileDescriptor::writeAll(made.get(), Bytes(bytes, 'x'))))
            return false;
    }
    return true;
}

} // namespace

PlantedTree::PlantedTree(const std::filesystem::path &parent, std::string name, int depth,
                         std::vector<std::string> files, std::size_t fileBytes)
    : m_parent(::open(parent.c_str(), folderFlags)), m_name(std::move(name)), m_depth(depth), m_files(std::move(files)),
      m_fileBytes(fileBytes)
{
    EXPECT_TRUE(m_parent) << parent;
    plant();
}

void PlantedTree::plant()
{
    const std::string staging = "." + m_name + ".planting";
    const std::string inner = staging + "/" + m_name;
    // Each new top takes the chain so far inside it.
    for (int level = 0; level < m_depth; ++level) {
        const char *made = level == 0 ? m_name.c_str() : staging.c_str();
        ASSERT_EQ(::mkdirat(m_parent.get(), made, 0755), 0) << made;
        const FileDescriptor top(::openat(m_parent.get(), made, folderFlags));
        ASSERT_TRUE(makeFiles(top.get(), m_files, m_fileBytes));
        if (level == 0)
            continue;
        ASSERT_EQ(::renameat(m_parent.get(), m_name.c_str(), m_parent.get(), inner.c_str()), 0);
        ASSERT_EQ(::renameat(m_parent.get(), staging.c_str(), m_parent.get(), m_name.c_str()), 0);
    }
}

PlantedTree::~PlantedTree()
{
    const std::string staging = "." + m_name + ".planting";
    const std::string inner = m_name + "/" + m_name;
    // The top goes, its content first, and the folder below takes its place.
    for (;;) {
        for (const std::string &file : m_files)
            ::unlinkat(m_parent.get(), (m_name + "/" + file).c_str(), 0);
        const bool isBottom = ::renameat(m_parent.get(), inner.c_str(), m_parent.get(), staging.c_str()) != 0;
        ::unlinkat(m_parent.get(), m_name.c_str(), AT_REMOVEDIR);
        if (isBottom)
            break;
        ::renameat(m_parent.get(), staging.c_str(), m_parent.get(), m_name.c_str());
    }
}

bool PlantedTree::isWhole() const
{
    FileDescriptor at(::openat(m_parent.get(), m_name.c_str(), folderFlags));
    for (int level = 0; level < m_depth; ++level) {
        if (!at)
            return false;
        for (const std::string &file : m_files) {
            struct stat status{};
            if (::fstatat(at.get(), file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
                return false;
        }
        FileDescriptor next(::openat(at.get(), m_name.c_str(), folderFlags));
        if (level == m_depth - 1)
            return !next;
        at = std::move(next);
    }
    return false;
}

int PlantedTree::runInChild(const std::function<int()> &work, int descriptors)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit limit{rlim_t(descriptors), rlim_t(descriptors)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(2);
        ::_exit(work());
    }
    int status = -1;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return status;
}
