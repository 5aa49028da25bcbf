#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class FileLock;

// One running copy of the application per data root. The copy that holds the
// exclusive lock on the data root's "lumora.lock" is the running copy, and
// writes its process id into that file; it listens on a private local socket
// named after the data root, through which a later start asks it to open its
// popover before that later start exits. The socket lies in the running
// copy's runtime folder, and a later start may have another one (a shell
// beside a private desktop): the running copy writes where it listens into the
// data root's "lumora.socket", where a later start finds it. The lock goes
// with the process, so a lock file left by a crash blocks nothing.
//
// A start that cannot take the lock at all (too many open files, a read
// error) cannot tell whether a copy runs: it never runs itself, and asks the
// running copy for its popover as a later start does (whyLockUnavailable()).
//
// A link or a second name of another file at "lumora.lock" is never opened:
// the start is refused, with a line saying why (whyRefused()). A lock file
// replaced while a copy runs (removed, or renamed over) gives a later start a
// lock of its own on the new file; that start then finds the running copy
// listening on its socket, and is a later start all the same. (The running
// copy keeps the file it locked rather than looking for changes: a later
// start asks the one thing that tells, whether a copy answers.)
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *lockFileName = "lumora.lock";
    // Holds the path of the socket the running copy listens on.
    static constexpr const char *socketFileName = "lumora.socket";

    // Tries the lock once; `dataRoot` must exist.
    explicit SingleInstance(const std::filesystem::path &dataRoot, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process holds the data root.
    bool isRunningCopy() const;
    // Why this start could not take the lock, in one line naming the lock
    // file and the system's reason; nothing when it took it, or found it
    // held or refused. Such a start never runs: it may be beside a running copy.
    std::optional<std::string> whyLockUnavailable() const;
    // Whether the data root's folder itself refused the lock file (no
    // permission to make it, say): a cause of the files, which a check of the
    // folder says better than the lock does. False for a cause of the moment
    // (too many open files, a read error) and for none.
    bool isLockRefusedByTheFolder() const;
    // Why the data root's lock file may not be used, in one line for the
    // user: a link or another file's second name is at its name. Nothing
    // when it may; this is then the running copy or a later start.
    std::optional<std::string> whyRefused() const;

    // The running copy keeps the data root until the process has ended, past
    // this object and the whole shutdown, so that a later start never runs
    // beside a copy that is still ending.
    void holdUntilExit();

    // Running copy: answers later starts by calling `onShowPopover` on this
    // object's thread, and writes where it listens into the data root. False
    // when the socket cannot be opened (later starts then still exit, without
    // the popover, and say that the running copy did not answer).
    bool listen(std::function<void()> onShowPopover);

    // Running copy: stops answering later starts and removes the socket, so
    // that nothing of it is left in the runtime folder when the process ends,
    // and removes what it wrote into the data root (where it listened, its
    // process id), so that nothing there names a process that has ended. The
    // data root stays held.
    void stopListening();

    // Later start: asks the running copy to open its popover, waiting at most
    // `timeoutMilliseconds` for it to listen (a copy started at the same
    // instant holds the lock a moment before it does) and to answer that it
    // has. False when it could not be reached or did not answer in that time
    // (a copy that is stopped or hangs).
    bool askRunningCopyToShowPopover(int timeoutMilliseconds = 5000) const;

    // A start that does not run: asks the running copy for its popover and
    // says in one line what came of it, for standard output when it answered
    // (the process then exits with 0), else for standard error (exit 1): the
    // running copy did not answer, or, when this start could not take the
    // lock, why, and that nothing answered.
    struct HandOver
    {
        bool answered = false;
        std::string line;
    };
    HandOver handOver(int timeoutMilliseconds) const;

    // Later start: the process id that the running copy wrote into the lock
    // file when it took the data root; nothing when there is none to read.
    std::optional<qint64> runningCopyProcessId() const;

    // The socket through which the copies of one data root talk, in this
    // process's runtime folder. Throws FileError when the data root's path
    // cannot be looked at (the socket's name comes from the folder it leads to).
    static QString socketPath(const std::filesystem::path &dataRoot);

private:
    std::filesystem::path m_dataRoot;
    // None when the lock was let go because a running copy answers on its
    // socket (its lock file was replaced).
    std::unique_ptr<FileLock> m_lock;
    // Why a lock taken was let go: where a running copy would listen could
    // not be looked at, so it could not be asked.
    std::string m_lookFailure;
    // Whether this copy wrote where it listens into the data root.
    bool m_recordedSocket = false;
    // The socket a running copy listens on; a child of this object.
    QObject *m_listener = nullptr;
};
