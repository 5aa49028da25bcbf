#include "Platform/Core/QueuedCall.h"

#include "Platform/Core/CaughtTask.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace {

// Whatever one piece of work throws ends it alone, said in the log: the
// application's event loop, and the work queued behind it, go on.
void runWork(const std::function<void()> &work)
{
    runCaught("QueuedCall", work);
}

struct Item
{
    std::uint64_t number = 0;
    QPointer<QObject> context;
    std::function<void()> work;
};

// The items waiting for the application's thread, in the order they were posted.
struct Queue
{
    std::mutex lock; // guards items and lastNumber
    std::deque<Item> items;
    std::uint64_t lastNumber = 0;
};

Queue &queue()
{
    static Queue queue;
    return queue;
}

// Lives on the application's thread. A wake-up event runs every item queued by
// the time it is handled, not one item per event: wake-up events can be lost
// (an application object that goes takes its pending events along while the
// items, whose contexts may outlive it, stay) and then an extra one finds
// nothing, so the queue never falls out of step with the events.
class Dispatcher : public QObject
{
public:
    static Dispatcher &shared()
    {
        static Dispatcher dispatcher;
        return dispatcher;
    }

    static QEvent::Type eventType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    bool event(QEvent *event) override
    {
        std::uint64_t mark = 0;
        {
            // Taken before the event is read: it was made before its item was queued.
            Queue &waiting = queue();
            std::unique_lock guard(waiting.lock);
            if (event->type() != eventType()) {
                guard.unlock();
                return QObject::event(event);
            }
            // Items posted while these run come after the mark and wait for
            // their own wake-up, so work that posts again cannot hold the loop.
            mark = waiting.lastNumber;
        }
        // One item at a time from the front, run outside the lock: work may
        // post again or run a nested event loop that dispatches later items,
        // and order stays first in, first out either way.
        while (std::optional<Item> item = takeFirstUpTo(mark)) {
            if (item->context)
                runWork(item->work);
        }
        return true;
    }

private:
    Dispatcher()
    {
        if (QCoreApplication *application = QCoreApplication::instance())
            moveToThread(application->thread());
    }

    static std::optional<Item> takeFirstUpTo(std::uint64_t mark)
    {
        Queue &waiting = queue();
        std::lock_guard guard(waiting.lock);
        if (waiting.items.empty() || waiting.items.front().number > mark)
            return std::nullopt;
        Item item = std::move(waiting.items.front());
        waiting.items.pop_front();
        return item;
    }
};

} // namespace

void QueuedCall::post(QObject *context, std::function<void()> work)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        runWork(work);
        return;
    }
    Dispatcher &dispatcher = Dispatcher::shared();
    auto *wakeUp = new QEvent(Dispatcher::eventType());
    {
        Queue &waiting = queue();
        std::lock_guard guard(waiting.lock);
        waiting.items.push_back(Item{++waiting.lastNumber, context, std::move(work)});
    }
    QCoreApplication::postEvent(&dispatcher, wakeUp);
}

void QueuedCall::postToApplication(std::function<void()> work)
{
    post(QCoreApplication::instance(), std::move(work));
}
