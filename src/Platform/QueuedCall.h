#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <utility>

// The one way background work hands a result back: a call queued on the event
// loop of a QObject's thread (the main thread for the application's objects).
// Everything the caller did before posting happens before the work runs; the
// hand-off also tells the thread checker so, which cannot see through Qt's
// event queue.
namespace QueuedCall {

namespace Detail {
void releaseToQueue();
void acquireFromQueue();
} // namespace Detail

// Queues `work` on the thread of `context`; it does not run when `context` is
// gone by then.
template<typename Work>
void post(QObject *context, Work &&work)
{
    Detail::releaseToQueue();
    QMetaObject::invokeMethod(
        context,
        [work = std::forward<Work>(work)]() mutable {
            Detail::acquireFromQueue();
            work();
        },
        Qt::QueuedConnection);
}

// Queues `work` on the application's thread; runs it at once on the caller's
// thread when there is no application object (tools without an event loop).
template<typename Work>
void postToApplication(Work &&work)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        work();
        return;
    }
    post(application, std::forward<Work>(work));
}

} // namespace QueuedCall
