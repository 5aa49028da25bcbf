#include "Platform/Services/LocalSocketChannel.h"

#include "Platform/Core/BackendModule.h"
#include "Platform/Core/FileDescriptor.h"
#include "Platform/Services/LocalSocketBackend.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace LocalSocketChannel {
namespace {

// The socket module, opened by the first call.
const LocalSocketBackend *backend(std::string *failure)
{
    return openModuleBackend<LocalSocketBackend>(LUMORA_LOCAL_SOCKET_MODULE, localSocketBackendEntryName,
                                           "the local socket library", failure);
}

} // namespace

QObject *listen(const QString &path, LineHandler onLine, QObject *parent, std::string *failure)
{
    const LocalSocketBackend *sockets = backend(failure);
    return sockets ? sockets->listen(path, std::move(onLine), parent, failure) : nullptr;
}

Answer ask(const QString &path, const QByteArray &line, int connectMilliseconds, int answerMilliseconds)
{
    const LocalSocketBackend *sockets = backend(nullptr);
    return sockets ? sockets->ask(path, line, connectMilliseconds, answerMilliseconds) : Answer{};
}

bool isListening(const QString &path)
{
    const QByteArray name = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || std::size_t(name.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket)
        return false;
    int result;
    do {
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    // A listener whose queue of connections is full is there all the same.
    return result == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

} // namespace LocalSocketChannel
