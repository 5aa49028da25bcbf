#include "Audio/ModelFolderStamp.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/EntryStatus.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileIO.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// Whether a stamp that met `cause` still holds all the folder holds: a
// refusal of what was found (a link, no folder) is what the folder holds;
// a failure that may pass is not.
bool keepsWhole(FailureCause cause)
{
    return !isOfTheMoment(cause);
}

} // namespace

ModelFolderStamp::Entry ModelFolderStamp::entryOf(std::string path, const EntryStatus &status)
{
    // A folder's size says nothing of what it holds; its entries and times do.
    return {std::move(path), status.mode, status.isFile() ? std::uintmax_t(status.size) : 0, status.device,
            status.inode, status.modified, status.changed};
}

// Adds every entry of a folder, then walks into its folders, until a bound is met.
class ModelFolderStamp::Walk
{
public:
    explicit Walk(ModelFolderStamp &stamp) : m_stamp(stamp) {}

    void folder(const ConfinedFolder &folder, const std::string &prefix, int depth)
    {
        const std::size_t room = mostEntries - m_stamp.m_entries.size();
        const ConfinedFolder::Listing listing = folder.list(room);
        m_stamp.m_isCut = m_stamp.m_isCut || listing.isCut;
        std::vector<std::string> folders;
        for (const ConfinedEntry &item : listing.entries) {
            // Asked of the entry itself, relative to the folder walked: a link is never followed.
            std::optional<EntryStatus> status;
            try {
                // Gone since it was listed is what the folder holds (none).
                status = EntryStatus::at(folder.descriptor(), item.name, folder.path() / item.name);
            } catch (const FileError &error) {
                m_stamp.m_isWhole = m_stamp.m_isWhole && keepsWhole(error.failureCause());
            }
            if (!status)
                continue;
            m_stamp.m_entries.push_back(entryOf(prefix + item.name, *status));
            if (status->isFolder())
                folders.push_back(item.name);
        }
        for (const std::string &name : folders) {
            if (depth == deepestFolder || m_stamp.m_entries.size() == mostEntries) {
                m_stamp.m_isCut = true;
                return;
            }
            try {
                this->folder(folder.folder(name), prefix + name + "/", depth + 1);
            } catch (const ConfinedFileError &error) {
                // Gone, or replaced since it was listed: stamped as it was seen.
                m_stamp.m_isWhole = m_stamp.m_isWhole && keepsWhole(error.failureCause());
            }
        }
    }

private:
    ModelFolderStamp &m_stamp;
};

ModelFolderStamp ModelFolderStamp::of(const fs::path &folder, const Clock &clock)
{
    ModelFolderStamp empty;
    try {
        if (const std::optional<ConfinedFolder> root = ConfinedFolder::openIfPresent(folder))
            return of(*root, clock);
    } catch (const ConfinedFileError &error) {
        // Unreadable: stamped as empty.
        empty.m_isWhole = keepsWhole(error.failureCause());
    }
    empty.m_takenAt = clock.steadyNow();
    return empty;
}

ModelFolderStamp ModelFolderStamp::of(const ConfinedFolder &folder, const Clock &clock)
{
    ModelFolderStamp stamp;
    // Taken before the folder is looked at: what it says held at least from then.
    stamp.m_takenAt = clock.steadyNow();
    // The folder itself: another folder renamed into its place is another inode.
    try {
        stamp.m_folder = entryOf({}, EntryStatus::of(folder.descriptor(), folder.path()));
    } catch (const FileError &) {
        stamp.m_isWhole = false;
    }
    try {
        Walk(stamp).folder(folder, {}, 0);
    } catch (const ConfinedFileError &error) {
        // Unreadable: what was seen, if anything.
        stamp.m_isWhole = stamp.m_isWhole && keepsWhole(error.failureCause());
    }
    std::sort(stamp.m_entries.begin(), stamp.m_entries.end(),
              [](const Entry &a, const Entry &b) { return a.path < b.path; });
    return stamp;
}

bool ModelFolderStamp::isSteadySince(const ModelFolderStamp &earlier) const
{
    return *this == earlier && m_takenAt - earlier.m_takenAt >= settlingTime;
}
