#include "Platform/Services/LocalSocketChannel.h"

#include "Platform/Core/BackendModule.h"
#include "Platform/Services/LocalSocketBackend.h"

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

} // namespace LocalSocketChannel
