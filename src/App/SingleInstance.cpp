#include "App/SingleInstance.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileDescriptor.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/FileLock.h"
#include "Platform/Core/Paths.h"
#include "Platform/Services/LocalSocketChannel.h"

#include <QCryptographicHash>
#include <QElapsedTimer>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The one request a later start makes, and the running copy's answer once
// it has opened its popover.
constexpr char showPopoverRequest[] = "show-popover\n";
constexpr char shownAnswer[] = "shown\n";

// How long one try at one socket may wait for a listener.
constexpr int tryMilliseconds = 200;

// The socket the running copy wrote into the data root, if it has.
std::optional<QString> recordedSocket(const std::filesystem::path &dataRoot)
{
    try {
        // A socket's path: a larger file is not one of ours.
        const std::string path = stringOf(FileIO::readFile(dataRoot / SingleInstance::socketFileName, 4096));
        if (!path.empty() && path.front() == '/' && path.find('\n') == std::string::npos)
            return QString::fromStdString(path);
    } catch (const std::exception &) {
        // Not written yet, or unreadable: the socket of this process's own runtime folder is tried.
    }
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
        if (::ftruncate(file.get(), 0) == 0 &&
            FileDescriptor::writeAll(file.get(), bytesOf(std::to_string(::getpid()) + "\n")))
            return;
    } catch (const ConfinedFileError &) {
    }
    Console::log("Instance", "cannot write this copy's process id into " + lockFile.string());
}

} // namespace

SingleInstance::SingleInstance(const std::filesystem::path &dataRoot, QObject *parent)
    : QObject(parent), m_dataRoot(dataRoot), m_lock(std::make_unique<FileLock>(dataRoot / lockFileName))
{
    if (m_lock->isLocked())
        recordProcessId(dataRoot / lockFileName);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::isRunningCopy() const
{
    // A data root whose lock cannot be taken at all (a read-only folder, say)
    // does not stop the start: only a live holder does.
    return m_lock->state() != FileLock::State::heldByAnotherHolder;
}

void SingleInstance::holdUntilExit()
{
    if (m_lock->isLocked())
        m_lock->holdUntilExit();
}

QString SingleInstance::socketPath(const std::filesystem::path &dataRoot)
{
    std::error_code ignored;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(dataRoot, ignored);
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString((canonical.empty() ? dataRoot : canonical).string()),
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
    const QString path = socketPath(m_dataRoot);
    m_listener = LocalSocketChannel::listen(path, onLine, this, &failure);
    if (!m_listener) {
        Console::log("Instance", "cannot listen for later starts: " + failure);
        return false;
    }
    try {
        FileIO::writeFileDurably(m_dataRoot / socketFileName, bytesOf(path.toStdString()));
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
}

std::optional<qint64> SingleInstance::runningCopyProcessId() const
{
    const FileDescriptor file(::open((m_dataRoot / lockFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    // A process id and its newline; anything longer is not one.
    char text[32];
    const ssize_t length = ::read(file.get(), text, sizeof text);
    if (length <= 1 || text[length - 1] != '\n')
        return std::nullopt;
    qint64 id = 0;
    const auto [end, error] = std::from_chars(text, text + length - 1, id);
    if (error != std::errc() || end != text + length - 1 || id <= 0)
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
    const QString own = socketPath(m_dataRoot);
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        const std::optional<QString> recorded = recordedSocket(m_dataRoot);
        for (const QString &path : recorded && *recorded != own ? QStringList{*recorded, own} : QStringList{own}) {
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
