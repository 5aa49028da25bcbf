#include "App/SingleInstance.h"

#include "Platform/Console.h"
#include "Platform/FileLock.h"
#include "Platform/LocalSocketChannel.h"
#include "Platform/Paths.h"

#include <QCryptographicHash>

namespace {

// The one request a later start makes.
constexpr char showPopoverRequest[] = "show-popover\n";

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
    // Holding the lock proves that a socket file left at that path is stale.
    std::string failure;
    const auto onLine = [onShowPopover](const QByteArray &line) {
        if (line == showPopoverRequest && onShowPopover)
            onShowPopover();
    };
    m_listener = LocalSocketChannel::listen(socketPath(m_dataRoot), onLine, this, &failure);
    if (!m_listener) {
        Console::log("Instance", "cannot listen for later starts: " + failure);
        return false;
    }
    return true;
}

bool SingleInstance::askRunningCopyToShowPopover(int timeoutMilliseconds) const
{
    // The running copy takes the lock before it listens, and a copy started at
    // the same instant may find it in between: a socket not there yet, or not
    // yet accepting, is tried again until the time is up.
    return LocalSocketChannel::send(socketPath(m_dataRoot), showPopoverRequest, timeoutMilliseconds);
}
