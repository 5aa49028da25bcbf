#pragma once

#include <QFileSystemWatcher>

#include <filesystem>
#include <functional>
#include <vector>

// Says when something in one of a set of folders changes (a file or folder
// made, removed or renamed there), on the thread that owns it. It reads
// nothing: what changed is looked at through the file layer afterwards, so a
// folder that cannot be watched is only one whose changes are not said.
class FolderWatcher
{
public:
    explicit FolderWatcher(std::function<void()> onChange);
    FolderWatcher(const FolderWatcher &) = delete;
    FolderWatcher &operator=(const FolderWatcher &) = delete;

    // Watches exactly `folders` from now on; whether any folder newly asked
    // for is watched now.
    bool watch(const std::vector<std::filesystem::path> &folders);

private:
    QFileSystemWatcher m_watcher;
};
