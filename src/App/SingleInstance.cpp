#include "App/SingleInstance.h"

#include "Platform/Console.h"
#include "Platform/FileLock.h"
#include "Platform/Paths.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>

namespace {

// The one request a later start makes.
constexpr char showPopoverRequest[] = "show-popover\n";
// How often a later start looks again for a running copy not yet listening.
constexpr qint64 listenerRetryMilliseconds = 50;

} // namespace

SingleInstance::SingleInstance(const std::filesystem::path &dataRoot, QObject *parent)
    : QObject(parent), m_dataRoot(dataRoot), m_lock(std::make_unique<FileLock>(dataRoot / lockFileName))
{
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
    const QString path = socketPath(m_dataRoot);
    // Holding the lock proves that a socket file left at that path is stale.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        Console::log("Instance", "cannot listen for later starts: " + m_server->errorString().toStdString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this, onShowPopover] {
        while (QLocalSocket *client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [client, onShowPopover] {
                while (client->canReadLine()) {
                    if (client->readLine() == showPopoverRequest && onShowPopover)
                        onShowPopover();
                }
                // A peer that sends something else, or too much, is dropped.
                if (client->bytesAvailable() > 256)
                    client->abort();
            });
        }
    });
    return true;
}

bool SingleInstance::askRunningCopyToShowPopover(int timeoutMilliseconds) const
{
    // The running copy takes the lock before it listens, and a copy started at
    // the same instant may find it in between: a socket not there yet, or not
    // yet accepting, is tried again until the time is up.
    const QDeadlineTimer deadline(timeoutMilliseconds);
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(socketPath(m_dataRoot));
        if (socket.waitForConnected(int(deadline.remainingTime())))
            break;
        socket.abort();
        if (deadline.hasExpired())
            return false;
        QThread::msleep(std::min<qint64>(listenerRetryMilliseconds, deadline.remainingTime()));
    }
    socket.write(showPopoverRequest);
    const bool written = socket.waitForBytesWritten(timeoutMilliseconds);
    socket.disconnectFromServer();
    return written;
}
