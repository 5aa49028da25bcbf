#include "Platform/Core/QueuedCall.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>

#include <deque>
#include <mutex>

namespace {

struct Item
{
    QPointer<QObject> context;
    std::function<void()> work;
};

// The items waiting for the application's thread, in the order they were posted.
struct Queue
{
    std::mutex lock; // guards items
    std::deque<Item> items;
};

Queue &queue()
{
    static Queue queue;
    return queue;
}

// Lives on the application's thread and runs one queued item per wake-up event.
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
        Queue &waiting = queue();
        Item item;
        // Items whose context is gone are passed over here: an application
        // object that went with items still queued took their wake-up events
        // along, and those items would otherwise hold back every later one.
        // They are destroyed outside the lock (their captures may post again).
        std::deque<Item> gone;
        {
            // Taken before the event is read: it was made before its item was queued.
            std::unique_lock guard(waiting.lock);
            if (event->type() != eventType()) {
                guard.unlock();
                return QObject::event(event);
            }
            while (!waiting.items.empty() && !waiting.items.front().context) {
                gone.push_back(std::move(waiting.items.front()));
                waiting.items.pop_front();
            }
            if (waiting.items.empty())
                return true;
            item = std::move(waiting.items.front());
            waiting.items.pop_front();
        }
        if (item.context)
            item.work();
        return true;
    }

private:
    Dispatcher()
    {
        if (QCoreApplication *application = QCoreApplication::instance())
            moveToThread(application->thread());
    }
};

} // namespace

void QueuedCall::post(QObject *context, std::function<void()> work)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        work();
        return;
    }
    Dispatcher &dispatcher = Dispatcher::shared();
    auto *wakeUp = new QEvent(Dispatcher::eventType());
    {
        Queue &waiting = queue();
        std::lock_guard guard(waiting.lock);
        waiting.items.push_back(Item{context, std::move(work)});
    }
    QCoreApplication::postEvent(&dispatcher, wakeUp);
}

void QueuedCall::postToApplication(std::function<void()> work)
{
    post(QCoreApplication::instance(), std::move(work));
}
