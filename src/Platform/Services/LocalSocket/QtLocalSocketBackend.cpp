#include "Platform/Services/LocalSocketBackend.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <memory>

namespace {

// How often a sender looks again for a listener that is not there yet.
constexpr qint64 listenerRetryMilliseconds = 50;
// A peer that holds more than this without ending a line is dropped.
constexpr qint64 longestLine = 256;

class QtLocalSocketBackend final : public LocalSocketBackend
{
public:
    QObject *listen(const QString &path, std::function<void(const QByteArray &line)> onLine, QObject *parent,
                    std::string *failure) const override
    {
        QLocalServer::removeServer(path);
        auto listener = std::make_unique<QLocalServer>();
        listener->setSocketOptions(QLocalServer::UserAccessOption);
        if (!listener->listen(path)) {
            if (failure)
                *failure = listener->errorString().toStdString();
            return nullptr;
        }
        QLocalServer *server = listener.release();
        server->setParent(parent);
        QObject::connect(server, &QLocalServer::newConnection, server, [server, onLine] {
            while (QLocalSocket *client = server->nextPendingConnection()) {
                QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
                QObject::connect(client, &QLocalSocket::readyRead, server, [client, onLine] {
                    while (client->canReadLine())
                        onLine(client->readLine());
                    if (client->bytesAvailable() > longestLine)
                        client->abort();
                });
            }
        });
        return server;
    }

    bool send(const QString &path, const QByteArray &line, int timeoutMilliseconds) const override
    {
        const QDeadlineTimer deadline(timeoutMilliseconds);
        QLocalSocket socket;
        for (;;) {
            socket.connectToServer(path);
            if (socket.waitForConnected(int(deadline.remainingTime())))
                break;
            socket.abort();
            if (deadline.hasExpired())
                return false;
            QThread::msleep(std::min<qint64>(listenerRetryMilliseconds, deadline.remainingTime()));
        }
        socket.write(line);
        const bool written = socket.waitForBytesWritten(timeoutMilliseconds);
        socket.disconnectFromServer();
        return written;
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) const LocalSocketBackend *lumoraLocalSocketBackend()
{
    static const QtLocalSocketBackend backend;
    return &backend;
}
