#include "Platform/Services/LocalSocketBackend.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <memory>

#include <poll.h>

namespace {

// How often a sender looks again for a listener that is not there yet.
constexpr qint64 listenerRetryMilliseconds = 50;
// A peer that holds more than this without ending a line is dropped.
constexpr qint64 longestLine = 256;

// Whether the peer of `client` has closed its end: its lines were sent, but
// nobody reads the answers any more. The system tells it at once, even while
// the lines it sent are still unread.
bool hasHungUp(const QLocalSocket &client)
{
    if (client.state() != QLocalSocket::ConnectedState)
        return true;
    pollfd peer{int(client.socketDescriptor()), POLLRDHUP, 0};
    if (peer.fd < 0)
        return true;
    return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class QtLocalSocketBackend final : public LocalSocketBackend
{
public:
    QObject *listen(const QString &path, LocalSocketChannel::LineHandler onLine, QObject *parent,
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
                    while (client->canReadLine()) {
                        const QByteArray line = client->readLine();
                        if (hasHungUp(*client)) {
                            client->abort();
                            return;
                        }
                        if (const QByteArray answer = onLine(line); !answer.isEmpty())
                            client->write(answer);
                    }
                    if (client->bytesAvailable() > longestLine)
                        client->abort();
                });
            }
        });
        return server;
    }

    LocalSocketChannel::Answer ask(const QString &path, const QByteArray &line, int connectMilliseconds,
                                   int answerMilliseconds) const override
    {
        LocalSocketChannel::Answer answer;
        QLocalSocket socket;
        if (!deliver(socket, path, line, connectMilliseconds))
            return answer;
        answer.reached = true;
        const QDeadlineTimer deadline(answerMilliseconds);
        while (!socket.canReadLine() && socket.bytesAvailable() <= longestLine && !deadline.hasExpired() &&
               socket.state() == QLocalSocket::ConnectedState)
            socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
        if (socket.canReadLine())
            answer.line = socket.readLine();
        socket.abort();
        return answer;
    }

private:
    // Connects to the listener at `path`, trying again until the time is up
    // while there is none yet, and writes `line`: whether it was written.
    static bool deliver(QLocalSocket &socket, const QString &path, const QByteArray &line, int timeoutMilliseconds)
    {
        const QDeadlineTimer deadline(timeoutMilliseconds);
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
        return socket.waitForBytesWritten(timeoutMilliseconds);
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) const LocalSocketBackend *lumoraLocalSocketBackend()
{
    static const QtLocalSocketBackend backend;
    return &backend;
}
