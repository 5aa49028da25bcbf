#include "Audio/ModelFolderStamp.h"

#include <algorithm>

namespace fs = std::filesystem;

ModelFolderStamp ModelFolderStamp::of(const fs::path &folder)
{
    ModelFolderStamp stamp;
    std::error_code error;
    fs::recursive_directory_iterator entries(folder, error), end;
    for (; !error && entries != end; entries.increment(error)) {
        Entry entry;
        entry.path = entries->path().lexically_relative(folder).generic_string();
        std::error_code ignored;
        const bool isFile = entries->is_regular_file(ignored);
        entry.size = isFile ? entries->file_size(ignored) : 0;
        entry.modified = std::int64_t(entries->last_write_time(ignored).time_since_epoch().count());
        stamp.m_entries.push_back(std::move(entry));
    }
    std::sort(stamp.m_entries.begin(), stamp.m_entries.end(),
              [](const Entry &a, const Entry &b) { return a.path < b.path; });
    return stamp;
}
