#include "Platform/Services/DownloadRecord.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

fs::path normal(const fs::path &path)
{
    std::error_code error;
    const fs::path whole = fs::absolute(path, error);
    return (error ? path : whole).lexically_normal();
}

bool leadsOutside(const fs::path &relative)
{
    return relative.empty() || relative.is_absolute() || *relative.begin() == "..";
}

std::size_t depthOf(const fs::path &path)
{
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

} // namespace

DownloadRecord::DownloadRecord(fs::path folder, Keeping keeping) : m_folder(normal(folder)), m_keeping(keeping)
{
    if (m_keeping == Keeping::inFolder)
        load();
}

fs::path DownloadRecord::absolute(const Note &note) const
{
    return (m_folder / note.path).lexically_normal();
}

bool DownloadRecord::identify(const fs::path &file, Note &note)
{
    struct statx status{};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) != 0 ||
        !S_ISREG(status.stx_mode))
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
    if (!identify(absolute(note), now))
        return false;
    if (now.device != note.device || now.inode != note.inode || now.birth != note.birth)
        return false;
    return note.birth != 0 || (now.size == note.size && now.changed == note.changed);
}

void DownloadRecord::makeFolders(const fs::path &path, const std::function<void(const fs::path &)> &create)
{
    const fs::path target = normal(path);
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path at = target; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        if (fs::is_directory(at, error))
            break;
        missing.push_back(at);
    }
    if (create)
        create(target);
    else
        fs::create_directories(target);
    // Noted once all exist, so that a kept record made with its folder has somewhere to live.
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (fs::symlink_status(*at, error).type() != fs::file_type::directory)
            continue;
        Note note;
        note.isFolder = true;
        note.path = at->lexically_relative(m_folder);
        note.thisRun = true;
        append(note);
    }
}

void DownloadRecord::noteFile(const fs::path &file)
{
    Note note;
    const fs::path whole = normal(file);
    if (!identify(whole, note))
        return;
    note.path = whole.lexically_relative(m_folder);
    note.thisRun = true;
    append(note);
}

void DownloadRecord::noteWholeFolder()
{
    Note root;
    root.isFolder = true;
    root.path = ".";
    root.thisRun = true;
    append(root);
    std::error_code error;
    for (fs::recursive_directory_iterator it(m_folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        const fs::file_type type = it->symlink_status(typeError).type();
        if (it->path() == recordFile() || typeError)
            continue;
        if (type == fs::file_type::directory) {
            Note folder;
            folder.isFolder = true;
            folder.path = it->path().lexically_relative(m_folder);
            folder.thisRun = true;
            append(folder);
        } else if (type == fs::file_type::regular) {
            noteFile(it->path());
        }
    }
}

bool DownloadRecord::wrote(const fs::path &file) const
{
    const fs::path relative = normal(file).lexically_relative(m_folder);
    return std::any_of(m_notes.begin(), m_notes.end(), [&](const Note &note) {
        return !note.isFolder && note.path == relative && !leadsOutside(note.path) && isSameFile(note);
    });
}

std::size_t DownloadRecord::writtenCount() const
{
    return static_cast<std::size_t>(std::count_if(m_notes.begin(), m_notes.end(), [this](const Note &note) {
        return !note.isFolder && !leadsOutside(note.path) && isSameFile(note);
    }));
}

std::vector<fs::path> DownloadRecord::othersThanWritten(std::size_t most) const
{
    std::vector<fs::path> others;
    const auto made = [this](const fs::path &relative) {
        return std::any_of(m_notes.begin(), m_notes.end(),
                           [&](const Note &note) { return note.isFolder && note.path == relative; });
    };
    std::error_code error;
    for (fs::recursive_directory_iterator it(m_folder, error), end; !error && it != end && others.size() < most;
         it.increment(error)) {
        if (it->path() == recordFile())
            continue;
        const fs::path relative = it->path().lexically_relative(m_folder);
        std::error_code typeError;
        const fs::file_type type = it->symlink_status(typeError).type();
        const bool ours = type == fs::file_type::directory ? made(relative)
                                                           : type == fs::file_type::regular && wrote(it->path());
        if (!ours)
            others.push_back(relative);
    }
    return others;
}

std::size_t DownloadRecord::removeWritten(Scope scope)
{
    const auto inScope = [scope](const Note &note) { return scope == Scope::all || note.thisRun; };
    std::size_t removed = 0;
    std::vector<Note> kept;
    std::vector<Note> folders;
    for (const Note &note : m_notes) {
        if (!inScope(note)) {
            kept.push_back(note);
        } else if (note.isFolder) {
            folders.push_back(note);
        } else if (!leadsOutside(note.path) && isSameFile(note)) {
            std::error_code error;
            if (fs::remove(absolute(note), error))
                ++removed;
            else if (error)
                kept.push_back(note);
        }
        // A file changed or gone since is no longer the download's.
    }
    // Deepest first, so that a folder's own folders go before it.
    std::sort(folders.begin(), folders.end(),
              [this](const Note &a, const Note &b) { return depthOf(absolute(a)) > depthOf(absolute(b)); });
    // Whether the folder stays (it holds something, or could not be removed).
    const auto removeIfEmpty = [this](const Note &note) {
        const fs::path folder = absolute(note);
        std::error_code error;
        if (fs::symlink_status(folder, error).type() != fs::file_type::directory)
            return false;
        if (fs::is_empty(folder, error) && !error)
            fs::remove(folder, error);
        return fs::exists(folder, error);
    };
    // The record's own folder and those above it go last, once the record is gone.
    std::vector<Note> enclosing;
    for (const Note &note : folders) {
        if (leadsOutside(note.path) || note.path == ".")
            enclosing.push_back(note);
        else if (removeIfEmpty(note))
            kept.push_back(note);
    }
    if (m_keeping == Keeping::inFolder && !kept.empty()) {
        m_notes = std::move(kept);
        m_notes.insert(m_notes.end(), enclosing.begin(), enclosing.end());
        save();
        return removed;
    }
    if (m_keeping == Keeping::inFolder) {
        std::error_code ignored;
        fs::remove(recordFile(), ignored);
    }
    for (const Note &note : enclosing) {
        // What stays of them is forgotten with a kept record.
        if (removeIfEmpty(note) && m_keeping == Keeping::inMemory)
            kept.push_back(note);
    }
    m_notes = std::move(kept);
    return removed;
}

void DownloadRecord::append(const Note &note)
{
    const auto same = [&](const Note &other) { return other.isFolder == note.isFolder && other.path == note.path; };
    const bool known = std::any_of(m_notes.begin(), m_notes.end(), same);
    std::erase_if(m_notes, same);
    m_notes.push_back(note);
    if (m_keeping != Keeping::inFolder)
        return;
    if (known) {
        save();
        return;
    }
    std::ofstream stream(recordFile(), std::ios::app | std::ios::binary);
    if (note.isFolder)
        stream << "D " << std::quoted(note.path.generic_string()) << "\n";
    else
        stream << "F " << note.device << " " << note.inode << " " << note.birth << " " << note.size << " " << note.changed
               << " " << std::quoted(note.path.generic_string()) << "\n";
}

void DownloadRecord::save() const
{
    std::ofstream stream(recordFile(), std::ios::trunc | std::ios::binary);
    for (const Note &note : m_notes) {
        if (note.isFolder)
            stream << "D " << std::quoted(note.path.generic_string()) << "\n";
        else
            stream << "F " << note.device << " " << note.inode << " " << note.birth << " " << note.size << " " << note.changed
               << " " << std::quoted(note.path.generic_string()) << "\n";
    }
}

void DownloadRecord::load()
{
    std::ifstream stream(recordFile(), std::ios::binary);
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
        note.path = fs::path(path).lexically_normal();
        // A file the record would place outside its folder is not one a download wrote there.
        if (!note.isFolder && leadsOutside(note.path))
            continue;
        m_notes.push_back(note);
    }
}
