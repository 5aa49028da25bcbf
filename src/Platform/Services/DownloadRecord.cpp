#include "Platform/Services/DownloadRecord.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <optional>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char *logCategory = "DownloadRecord";

fs::path normal(const fs::path &path)
{
    std::error_code error;
    const fs::path whole = fs::absolute(path, error);
    return (error ? path : whole).lexically_normal();
}

std::size_t depthOf(const fs::path &path)
{
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

void writeNote(std::ostream &stream, bool isFolder, const std::string &path, std::uint64_t device, std::uint64_t inode,
               std::int64_t birth, std::uintmax_t size, std::int64_t changed)
{
    if (isFolder)
        stream << "D " << std::quoted(path) << "\n";
    else
        stream << "F " << device << " " << inode << " " << birth << " " << size << " " << changed << " "
               << std::quoted(path) << "\n";
}

} // namespace

std::optional<ConfinedFolder> DownloadRecord::opened() const
{
    try {
        return ConfinedFolder::openIfPresent(m_folder);
    } catch (const ConfinedFileError &refused) {
        // A loop of links or no folder there holds nothing of a download's; a
        // folder that could not be looked at may hold anything.
        if (isOfTheMoment(refused.failureCause()))
            throw;
        return std::nullopt;
    }
}

DownloadRecord::DownloadRecord(fs::path folder, Keeping keeping) : m_folder(normal(folder)), m_keeping(keeping)
{
    if (m_keeping == Keeping::inFolder)
        load();
}

bool DownloadRecord::identify(const fs::path &relative, Note &note) const
{
    const std::optional<ConfinedFolder> folder = opened();
    const std::optional<ConfinedFolder> parent = folder ? folder->parentOf(relative) : std::nullopt;
    if (!parent)
        return false;
    struct statx status{};
    if (::statx(parent->descriptor(), relative.filename().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                &status) != 0) {
        const int error = errno;
        if (isNothingThere(error))
            return false;
        throw ConfinedFileError::ofLook(m_folder, relative, "cannot be looked at", error);
    }
    if (!S_ISREG(status.stx_mode))
        return false;
    note.device = (std::uint64_t(status.stx_dev_major) << 32) | status.stx_dev_minor;
    note.inode = status.stx_ino;
    note.birth = (status.stx_mask & STATX_BTIME)
                     ? std::int64_t(status.stx_btime.tv_sec) * 1'000'000'000 + status.stx_btime.tv_nsec
                     : 0;
    note.size = status.stx_size;
    note.changed = std::int64_t(status.stx_mtime.tv_sec) * 1'000'000'000 + status.stx_mtime.tv_nsec;
    return true;
}

bool DownloadRecord::isSameFile(const Note &note) const
{
    Note now;
    if (note.isFolder || !identify(note.path, now))
        return false;
    if (now.device != note.device || now.inode != note.inode || now.birth != note.birth)
        return false;
    return note.birth != 0 || (now.size == note.size && now.changed == note.changed);
}

void DownloadRecord::makeFolders(const fs::path &path, const std::function<void(const fs::path &)> &create)
{
    const fs::path target = normal(path);
    std::vector<fs::path> missing;
    for (fs::path at = target; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        // A folder that could not be looked at may be the user's: never noted
        // as made (FileIO::statusAt throws).
        const std::optional<FileIO::Status> status = FileIO::statusAt(at, FileIO::Links::followed);
        if (status && status->type == FileIO::Status::Type::folder)
            break;
        missing.push_back(at);
    }
    if (create)
        create(target);
    else
        FileIO::createFolders(target);
    // Noted once all exist, so that a kept record made with its folder has somewhere to live.
    bool noted = false;
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        // Only a folder itself, seen now, is noted: one that could not be
        // looked at stays the user's, never removed as the download's.
        std::optional<FileIO::Status> status;
        try {
            status = FileIO::statusAt(*at);
        } catch (const FileError &) {
        }
        if (!status || status->type != FileIO::Status::Type::folder)
            continue;
        const fs::path relative = at->lexically_relative(m_folder);
        if (relative == "." || ConfinedFolder::isInside(relative)) {
            Note note;
            note.isFolder = true;
            note.path = relative;
            note.thisRun = true;
            append(note);
            noted = true;
        } else if (ConfinedFolder::isInside(m_folder.lexically_relative(*at))) {
            m_madeAbove.push_back(*at);
        }
    }
    if (noted)
        save();
}

void DownloadRecord::noteFile(const fs::path &file)
{
    Note note;
    const fs::path relative = normal(file).lexically_relative(m_folder);
    if (!identify(relative, note))
        return;
    note.path = relative;
    note.thisRun = true;
    append(note);
    save();
}

void DownloadRecord::walk(const std::function<bool(const fs::path &, ConfinedEntry::Type)> &visit) const
{
    const std::optional<ConfinedFolder> root = opened();
    if (!root)
        return;
    // Bounded as a record is: a folder with more entries than a record may
    // note holds more than downloads wrote, and the rest counts as the user's.
    std::size_t left = noteLimit + 1;
    std::vector<std::pair<ConfinedFolder, fs::path>> pending{{*root, fs::path()}};
    while (!pending.empty() && left > 0) {
        const auto [folder, relative] = std::move(pending.back());
        pending.pop_back();
        // A folder that cannot be listed may hold anything: the walk fails
        // rather than say less than the folder holds.
        const ConfinedFolder::Listing listing = folder.list(left);
        left -= listing.entries.size();
        for (const ConfinedEntry &entry : listing.entries) {
            const fs::path path = relative / entry.name;
            if (path == fileName)
                continue;
            if (!visit(path, entry.type))
                return;
            if (entry.type != ConfinedEntry::Type::folder)
                continue;
            try {
                if (std::optional<ConfinedFolder> below = folder.folderIfPresent(entry.name))
                    pending.emplace_back(std::move(*below), path);
            } catch (const ConfinedFileError &refused) {
                // Replaced by a link or a file since it was listed: not walked.
                if (refused.kind() != ConfinedFileError::Kind::link && refused.kind() != ConfinedFileError::Kind::notFolder)
                    throw;
            }
        }
    }
}

void DownloadRecord::noteWholeFolder()
{
    Note root;
    root.isFolder = true;
    root.path = ".";
    root.thisRun = true;
    append(root);
    walk([this](const fs::path &relative, ConfinedEntry::Type type) {
        Note note;
        note.path = relative;
        note.thisRun = true;
        if (type == ConfinedEntry::Type::folder) {
            note.isFolder = true;
            append(note);
        } else if (type == ConfinedEntry::Type::file && identify(note.path, note)) {
            append(note);
        }
        return true;
    });
    save();
}

bool DownloadRecord::wrote(const fs::path &file) const
{
    const fs::path relative = normal(file).lexically_relative(m_folder);
    return std::any_of(m_notes.begin(), m_notes.end(),
                       [&](const Note &note) { return !note.isFolder && note.path == relative && isSameFile(note); });
}

std::size_t DownloadRecord::writtenCount() const
{
    return static_cast<std::size_t>(
        std::count_if(m_notes.begin(), m_notes.end(), [this](const Note &note) { return isSameFile(note); }));
}

std::vector<fs::path> DownloadRecord::othersThanWritten(std::size_t most) const
{
    std::vector<fs::path> others;
    const auto made = [this](const fs::path &relative) {
        return std::any_of(m_notes.begin(), m_notes.end(),
                           [&](const Note &note) { return note.isFolder && note.path == relative; });
    };
    walk([&](const fs::path &relative, ConfinedEntry::Type type) {
        if (others.size() >= most)
            return false;
        const bool ours = type == ConfinedEntry::Type::folder ? made(relative)
                                                              : type == ConfinedEntry::Type::file && wrote(m_folder / relative);
        if (!ours)
            others.push_back(relative);
        return true;
    });
    return others;
}

std::size_t DownloadRecord::removeWritten(Scope scope)
{
    const auto inScope = [scope](const Note &note) { return scope == Scope::all || note.thisRun; };
    std::optional<ConfinedFolder> folder;
    try {
        folder = opened();
    } catch (const ConfinedFileError &error) {
        // Nothing of it can be told apart now: everything stays, and every note.
        Console::log(logCategory, std::string("Kept what downloads wrote in ") + m_folder.string() + ": " + error.what());
        return 0;
    }
    std::size_t removed = 0;
    std::vector<Note> kept;
    std::vector<Note> folders;
    std::optional<Note> self;
    for (const Note &note : m_notes) {
        if (!inScope(note)) {
            kept.push_back(note);
        } else if (note.isFolder && note.path == ".") {
            self = note;
        } else if (note.isFolder) {
            folders.push_back(note);
        } else {
            // Reached from the folder as identified: a link put in place of a
            // folder since leads nowhere. A file that could not be looked at
            // or removed stays, and so does its note.
            try {
                if (isSameFile(note) && folder && folder->remove(note.path))
                    ++removed;
            } catch (const ConfinedFileError &) {
                kept.push_back(note);
            }
        }
        // A file changed or gone since is no longer the download's.
    }
    // Deepest first, so that a folder's own folders go before it. Only an
    // empty folder is removed, and a link in its place is not one.
    std::sort(folders.begin(), folders.end(),
              [](const Note &a, const Note &b) { return depthOf(a.path) > depthOf(b.path); });
    for (const Note &note : folders) {
        if (folder && !folder->removeFolderIfEmpty(note.path))
            kept.push_back(note);
    }
    if (m_keeping == Keeping::inFolder && !kept.empty()) {
        if (self)
            kept.push_back(*self);
        m_notes = std::move(kept);
        try {
            save();
        } catch (const FileError &error) {
            Console::log(logCategory, std::string("Could not update ") + recordFile().string() + ": " + error.what());
        }
    } else {
        if (m_keeping == Keeping::inFolder && folder) {
            try {
                folder->remove(fileName);
            } catch (const ConfinedFileError &) {
                // A folder in its place: no record of ours.
            }
        }
        // The folder itself goes last, once empty; rmdir() never follows a link in its place.
        if (self && ::rmdir(m_folder.c_str()) != 0 && !isNothingThere(errno) && m_keeping == Keeping::inMemory)
            kept.push_back(*self);
        m_notes = std::move(kept);
    }
    // The folders this run made above its folder, deepest first, once empty.
    std::sort(m_madeAbove.begin(), m_madeAbove.end(),
              [](const fs::path &a, const fs::path &b) { return depthOf(a) > depthOf(b); });
    std::erase_if(m_madeAbove, [](const fs::path &folder) {
        return ::rmdir(folder.c_str()) == 0 || isNothingThere(errno);
    });
    return removed;
}

void DownloadRecord::append(const Note &note)
{
    std::erase_if(m_notes, [&](const Note &other) { return other.isFolder == note.isFolder && other.path == note.path; });
    m_notes.push_back(note);
}

void DownloadRecord::save() const
{
    if (m_keeping != Keeping::inFolder)
        return;
    if (m_notes.size() > noteLimit)
        throw FileError("The download record " + recordFile().string() + " would hold more than " +
                            std::to_string(noteLimit) + " notes",
                        EFBIG);
    std::ostringstream text;
    for (const Note &note : m_notes)
        writeNote(text, note.isFolder, note.path.generic_string(), note.device, note.inode, note.birth, note.size,
                  note.changed);
    if (text.view().size() > byteLimit)
        throw FileError("The download record " + recordFile().string() + " would be longer than " +
                            std::to_string(byteLimit) + " bytes",
                        EFBIG);
    // A temporary file beside it, flushed and renamed over it: the record on
    // disk is always one whole, never one cut short by a failed write.
    // Written inside the folder as every file of it is: never through a link in its place.
    std::optional<ConfinedFolder> folder;
    try {
        folder = opened();
    } catch (const ConfinedFileError &error) {
        throw FileError::ofLook("Could not write the download record " + recordFile().string(), error.errorNumber());
    }
    if (!folder)
        throw FileError("Could not write the download record " + recordFile().string(), ENOENT);
    try {
        folder->writeFileDurably(fileName, bytesOf(text.str()));
    } catch (const ConfinedFileError &error) {
        // Its own errno, so its own cause: a folder standing at the record's
        // name is the folder's to mend, too many open files may pass.
        throw FileError::withMessage(error.what(), error.errorNumber());
    }
}

void DownloadRecord::load()
{
    const auto refuse = [this](const std::string &why) {
        Console::log(logCategory, "Ignoring " + recordFile().string() + ", " + why +
                                      ": the files in its folder count as the user's");
    };
    const std::optional<ConfinedFolder> folder = opened();
    if (!folder)
        return;
    // Not a link, never waiting on a pipe put in its place, and read with the
    // cap whatever its size said: the file may grow meanwhile.
    std::string text;
    try {
        const std::optional<ConfinedFile> file = folder->openFileIfPresent(fileName, byteLimit);
        if (!file)
            return;
        text = file->readAll(byteLimit);
    } catch (const ConfinedFileError &error) {
        // Only what stands in the record's place is refused: something put
        // there (a link, a FIFO, a second name) or more than a record holds.
        if (error.kind() == ConfinedFileError::Kind::tooLarge) {
            refuse("which is longer than the " + std::to_string(byteLimit) + " bytes a download's record takes");
            return;
        }
        if (error.isPlanted()) {
            refuse("which is not a plain file");
            return;
        }
        // A record that cannot be opened or read now (a read error, too many
        // open files, its permission taken away) is Lumora's own file, not
        // one to ignore: what it notes would be forgotten, and written over
        // by the next note. A failure of the moment, whatever its errno.
        if (isOfTheMoment(error.failureCause()))
            throw;
        throw FileError::ofLook("Could not read the download record " + recordFile().string(), error.errorNumber());
    }

    std::istringstream stream(text);
    std::vector<Note> notes;
    std::size_t outside = 0;
    std::string kind;
    while (stream >> kind) {
        Note note;
        std::string path;
        if (kind == "D") {
            note.isFolder = true;
        } else if (kind != "F" || !(stream >> note.device >> note.inode >> note.birth >> note.size >> note.changed)) {
            break;
        }
        if (!(stream >> std::quoted(path)))
            break;
        if (notes.size() == noteLimit) {
            refuse("which holds more than the " + std::to_string(noteLimit) + " notes of a download");
            return;
        }
        note.path = path;
        // Nothing outside the folder is a download's to remove.
        if ((note.isFolder && note.path == ".") || ConfinedFolder::isInside(note.path))
            notes.push_back(note);
        else
            ++outside;
    }
    if (outside > 0)
        Console::log(logCategory, "Dropped " + std::to_string(outside) + (outside == 1 ? " note of " : " notes of ") +
                                      recordFile().string() + (outside == 1 ? " that leads" : " that lead") +
                                      " outside its folder");
    m_notes = std::move(notes);
}
