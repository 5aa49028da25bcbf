#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QObject;

// Lines of text between processes of one user over a private local socket
// (Qt's local sockets, which a module of ours brings in with the first socket).
namespace LocalSocketChannel {

// What a peer's line gets back: an answer line (with its newline), or nothing.
using LineHandler = std::function<QByteArray(const QByteArray &line)>;

// Listens at `path`, removing a socket file left there first (the caller knows
// it is stale), and hands each line a peer sends, with its newline, to
// `onLine` on the calling thread, writing back what it returns; only this
// user may connect, and a peer that sends more than a short line without
// ending it is dropped. A line whose peer has hung up by the time it is read
// (it gave up waiting while this process could not answer) is dropped too:
// nobody waits for what it asked. The listener is a child of `parent` and
// stops when it goes. Nothing when it cannot listen: `failure`, when given,
// then says why.
QObject *listen(const QString &path, LineHandler onLine, QObject *parent, std::string *failure = nullptr);

// What ask() came to.
struct Answer
{
    // A listener took the line.
    bool reached = false;
    // Its answer line, when one came in time.
    std::optional<QByteArray> line;
};

// Sends `line` to the listener at `path`, trying for `connectMilliseconds`
// while there is none yet, then waits at most `answerMilliseconds` for the
// listener's answer line: a listener whose process is stopped or hung takes
// the line (the system queues it) and never answers.
Answer ask(const QString &path, const QByteArray &line, int connectMilliseconds, int answerMilliseconds);

// Whether a listener takes connections at `path` now: one connection made and
// closed at once, sending nothing (a listener drops it unread), without
// waiting and without opening the socket module. False when nothing listens
// there, or the path is no socket.
bool isListening(const QString &path);

} // namespace LocalSocketChannel
