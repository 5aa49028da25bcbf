#include "App/SingleInstance.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FileCalls.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileDescriptor.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/FileLock.h"
#include "Platform/Core/Paths.h"
#include "Platform/Services/LocalSocketChannel.h"

#include <QCryptographicHash>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <thread>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

namespace {

// The one request a later start makes, and the running copy's answer once
// it has opened its popover.
constexpr char showPopoverRequest[] = "show-popover\n";
constexpr char shownAnswer[] = "shown\n";

// How long one try at one socket may wait for a listener.
constexpr int tryMilliseconds = 200;

// The whole of the data root's file `name`, of at most `limit` bytes, read
// only as a plain file of the root's own alone: a link or a second name in
// its place may be any of the user's files, which is never opened. None when
// it is missing, is no such file, or is larger.
std::optional<std::string> readOwnFile(const std::filesystem::path &dataRoot, const char *name, std::uint64_t limit)
{
    try {
        if (const std::optional<ConfinedFile> file = ConfinedFolder(dataRoot).openOwnFileIfPresent(name, limit))
            return file->readAll(limit);
    } catch (const ConfinedFileError &) {
    }
    return std::nullopt;
}

// The socket the running copy wrote into the data root, if it has.
std::optional<QString> recordedSocket(const std::filesystem::path &dataRoot)
{
    // A socket's path: a larger file is not one of ours. Not written yet, or
    // unreadable: the socket of this process's own runtime folder is tried.
    const std::optional<std::string> path = readOwnFile(dataRoot, SingleInstance::socketFileName, 4096);
    if (path && !path->empty() && path->front() == '/' && path->find('\n') == std::string::npos)
        return QString::fromStdString(*path);
    return std::nullopt;
}

// The lock file holds the holder's process id, so that a later start can name
// the copy to end when it does not answer. Written through a descriptor of its
// own, whose close leaves the lock alone: the lock belongs to the lock's own
// opening of the file. Never through a second name of the file, which may be
// any of the user's files: the lock holds all the same, only unnamed.
void recordProcessId(const std::filesystem::path &lockFile)
{
    try {
        const FileDescriptor file =
            ConfinedFolder(lockFile.parent_path()).openFileForWriting(lockFile.filename());
        FileCalls::truncate(file.get(), lockFile);
        if (FileDescriptor::writeAll(file.get(), bytesOf(std::to_string(::getpid()) + "\n")))
            return;
    } catch (const ConfinedFileError &) {
    } catch (const FileError &) {
    }
    Console::log("Instance", "cannot write this copy's process id into " + lockFile.string());
}

// Whether a running copy of this data root listens where later starts look
// for it: at the socket recorded in the data root, or at this process's own.
bool runningCopyListens(const std::filesystem::path &dataRoot)
{
    if (const std::optional<QString> recorded = recordedSocket(dataRoot))
        if (LocalSocketChannel::isListening(*recorded))
            return true;
    return LocalSocketChannel::isListening(SingleInstance::socketPath(dataRoot));
}

} // namespace

SingleInstance::SingleInstance(const std::filesystem::path &dataRoot, QObject *parent)
    : QObject(parent), m_dataRoot(dataRoot), m_lock(std::make_unique<FileLock>(dataRoot / lockFileName))
{
    if (!m_lock->isLocked())
        return;
    // The lock is only as good as its file: one removed or renamed over while
    // a copy ran leaves that copy holding a file without the name. A copy that
    // answers on its socket is running all the same, and this start is a
    // later one; it lets the new file's lock go and writes nothing into it.
    bool listens = false;
    try {
        listens = runningCopyListens(dataRoot);
    } catch (const FileError &error) {
        // Where a running copy would listen is unknown, so whether one runs
        // is too: the lock is let go, and this start asks what it can.
        m_lookFailure = std::string(error.what()) + ", so where a running copy listens is unknown";
        m_lock.reset();
        return;
    }
    if (listens) {
        Console::log("Instance", "the lock file " + (dataRoot / lockFileName).string() +
                                     " is not the one the running copy locked (it was replaced); that copy "
                                     "answers on its socket, so this start is a later one");
        m_lock.reset();
        return;
    }
    recordProcessId(dataRoot / lockFileName);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::isRunningCopy() const
{
    return m_lock && m_lock->isLocked();
}

std::optional<std::string> SingleInstance::whyLockUnavailable() const
{
    if (m_lock && m_lock->state() == FileLock::State::unavailable)
        return m_lock->failure();
    if (!m_lookFailure.empty())
        return m_lookFailure;
    return std::nullopt;
}

bool SingleInstance::isLockRefusedByTheFolder() const
{
    return m_lock && m_lock->state() == FileLock::State::unavailable && m_lock->errorNumber() != 0 &&
           causeOfErrorNumber(m_lock->errorNumber()) == FailureCause::content;
}

std::optional<std::string> SingleInstance::whyRefused() const
{
    if (!m_lock || m_lock->state() != FileLock::State::refused)
        return std::nullopt;
    return m_lock->refusal() + "; the lock is never taken through it, since it may lead to any of your files: "
                               "remove it from the data root and start again";
}

void SingleInstance::holdUntilExit()
{
    if (m_lock && m_lock->isLocked())
        m_lock->holdUntilExit();
}

QString SingleInstance::socketPath(const std::filesystem::path &dataRoot)
{
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(Paths::resolvedPath(dataRoot).string()),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    std::filesystem::path folder;
    try {
        folder = Paths::privateTemporaryDirectory();
    } catch (const std::exception &) {
        folder = dataRoot;
    }
    return QString::fromStdString((folder / ("instance-" + digest.toStdString() + ".socket")).string());
}

bool SingleInstance::listen(std::function<void()> onShowPopover)
{
    if (!isRunningCopy())
        return false;
    // Holding the lock proves that a socket file left at that path is stale.
    std::string failure;
    const auto onLine = [onShowPopover](const QByteArray &line) -> QByteArray {
        if (line != showPopoverRequest)
            return {};
        if (onShowPopover)
            onShowPopover();
        return shownAnswer;
    };
    QString path;
    try {
        path = socketPath(m_dataRoot);
    } catch (const FileError &error) {
        Console::log("Instance", std::string("cannot listen for later starts: ") + error.what());
        return false;
    }
    m_listener = LocalSocketChannel::listen(path, onLine, this, &failure);
    if (!m_listener) {
        Console::log("Instance", "cannot listen for later starts: " + failure);
        return false;
    }
    try {
        FileIO::writeFileDurably(m_dataRoot / socketFileName, bytesOf(path.toStdString()));
        m_recordedSocket = true;
    } catch (const std::exception &error) {
        // Later starts with the same runtime folder still find the socket.
        Console::log("Instance", std::string("cannot record where this copy listens: ") + error.what());
    }
    return true;
}

void SingleInstance::stopListening()
{
    // The listener closes, and removes its socket file, as it goes.
    delete std::exchange(m_listener, nullptr);
    if (!isRunningCopy())
        return;
    // What this copy wrote into the data root goes with it, but only while it
    // is still what this copy wrote.
    const std::string processId = std::to_string(::getpid()) + "\n";
    try {
        const ConfinedFolder root(m_dataRoot);
        if (m_recordedSocket && recordedSocket(m_dataRoot) == socketPath(m_dataRoot))
            root.remove(socketFileName);
        if (readOwnFile(m_dataRoot, lockFileName, 32) == processId) {
            const FileDescriptor file = root.openFileForWriting(lockFileName);
            FileCalls::truncate(file.get(), m_dataRoot / lockFileName);
        }
    } catch (const std::exception &error) {
        Console::log("Instance", std::string("cannot remove what this copy wrote into the data root: ") + error.what());
    }
    m_recordedSocket = false;
}

SingleInstance::HandOver SingleInstance::handOver(int timeoutMilliseconds) const
{
    // A data root reached through a link is named by the folder it leads to:
    // that is where the recordings are. (Only for the line: a look that fails
    // leaves it named as given.)
    std::filesystem::path dataRoot = m_dataRoot;
    try {
        dataRoot = Paths::resolvedPath(m_dataRoot);
    } catch (const FileError &) {
    }
    const std::string lockFile = (dataRoot / lockFileName).string();
    if (askRunningCopyToShowPopover(timeoutMilliseconds)) {
        const std::string through = dataRoot == m_dataRoot ? std::string() : " (through the link " + m_dataRoot.string() + ")";
        return {true, "Lumora is already running on the data root " + dataRoot.string() + through +
                          "; opening its menu there."};
    }
    if (const std::optional<std::string> why = whyLockUnavailable())
        return {false, "lumora: Lumora could not take the lock of its data root (" + *why +
                           ") and no running copy answered, so it does not start: it could run beside one. "
                           "Start it again in a moment."};
    const std::optional<qint64> processId = runningCopyProcessId();
    const std::string holder = processId ? "It is process " + std::to_string(*processId) + ", which holds " : "It holds ";
    return {false, "lumora: the running copy did not answer. " + holder + lockFile +
                       ": if it is still starting, try again in a moment; if it hangs, end it (it quits on SIGTERM), "
                       "then start Lumora again."};
}

std::optional<qint64> SingleInstance::runningCopyProcessId() const
{
    // A process id and its newline; anything longer is not one.
    const std::optional<std::string> text = readOwnFile(m_dataRoot, lockFileName, 32);
    if (!text || text->size() <= 1 || text->back() != '\n')
        return std::nullopt;
    const char *last = text->data() + text->size() - 1;
    qint64 id = 0;
    const auto [end, error] = std::from_chars(text->data(), last, id);
    if (error != std::errc() || end != last || id <= 0)
        return std::nullopt;
    return id;
}

bool SingleInstance::askRunningCopyToShowPopover(int timeoutMilliseconds) const
{
    // The running copy takes the lock before it listens and records where, and
    // a copy started at the same instant may find it in between: the recorded
    // socket and this process's own are tried in turn until the time is up.
    // Once a listener has taken the request, the rest of the time goes to
    // waiting for its answer: a copy that is stopped or hangs takes it and
    // never answers.
    // Where this process's own runtime folder would hold the socket cannot be
    // said when the data root's path cannot be looked at: the recorded socket
    // is asked alone then.
    QString own;
    try {
        own = socketPath(m_dataRoot);
    } catch (const FileError &) {
    }
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        const std::optional<QString> recorded = recordedSocket(m_dataRoot);
        QStringList paths;
        if (recorded && *recorded != own)
            paths << *recorded;
        if (!own.isEmpty())
            paths << own;
        if (paths.isEmpty())
            std::this_thread::sleep_for(std::chrono::milliseconds(tryMilliseconds));
        for (const QString &path : paths) {
            const int left = std::max(timeoutMilliseconds - int(elapsed.elapsed()), 1);
            const LocalSocketChannel::Answer answer =
                LocalSocketChannel::ask(path, showPopoverRequest, std::min(left, tryMilliseconds), left);
            if (answer.reached)
                return answer.line == QByteArray(shownAnswer);
        }
        if (elapsed.elapsed() >= timeoutMilliseconds)
            return false;
    }
}
