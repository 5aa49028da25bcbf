#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>

class QObject;

// Lines of text between processes of one user over a private local socket
// (Qt's local sockets, which a module of ours brings in with the first socket).
namespace LocalSocketChannel {

// Listens at `path`, removing a socket file left there first (the caller knows
// it is stale), and hands each line a peer sends, with its newline, to
// `onLine` on the calling thread; only this user may connect, and a peer that
// sends more than a short line without ending it is dropped. The listener is
// a child of `parent` and stops when it goes. Nothing when it cannot listen:
// `failure`, when given, then says why.
QObject *listen(const QString &path, std::function<void(const QByteArray &line)> onLine, QObject *parent,
                std::string *failure = nullptr);

// Sends `line` to the listener at `path`, trying again until
// `timeoutMilliseconds` have passed while there is none yet; whether it was
// sent.
bool send(const QString &path, const QByteArray &line, int timeoutMilliseconds);

} // namespace LocalSocketChannel
