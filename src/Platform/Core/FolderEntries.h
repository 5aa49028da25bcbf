#pragma once

#include <cerrno>
#include <dirent.h>
#include <string_view>

namespace FolderEntries {

// Reads a folder's entries as readdir() answers them: `next` gives the next
// entry, or nullptr at the end, with errno set when the listing failed on the
// way. `visit` gets every entry but "." and ".."; returning false stops the
// reading there. The system's error number when the listing failed part-way,
// so that what was read is never taken for the whole folder; 0 when it was read
// to its end or stopped.
template <class Next, class Visit>
[[nodiscard]] int readAll(Next next, Visit visit)
{
    for (;;) {
        // readdir() leaves errno as it was at the end of a listing.
        errno = 0;
        const dirent *item = next();
        if (!item)
            return errno;
        const std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        if (!visit(*item))
            return 0;
    }
}

} // namespace FolderEntries
