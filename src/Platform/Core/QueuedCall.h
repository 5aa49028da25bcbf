#pragma once

#include <QObject>

#include <functional>

// The one way background work hands a result back: work queued on the event loop
// of the application's thread, which owns every object it is posted for. The
// work travels through a locked queue of our own, so everything the caller did
// before posting happens before the work runs, and the thread checker sees it
// so (Qt's own event queue is invisible to it).
//
// Work runs caught, as every loop's tasks do: what it throws ends that work
// alone and is said as "QueuedCall: a task failed: <reason>"; the event loop
// and the work queued after it go on.
namespace QueuedCall {

// Queues `work` on the application's thread; it does not run when `context` is
// gone by then. Runs it at once on the caller's thread when there is no
// application object (tools without an event loop).
void post(QObject *context, std::function<void()> work);

// The same with the application object as the context.
void postToApplication(std::function<void()> work);

} // namespace QueuedCall
