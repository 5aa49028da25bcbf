#include "Platform/QueuedCall.h"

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

// Lives on the application's thread and runs one queued item per event it
// receives, in the order they were posted.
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

    void push(Item item)
    {
        std::lock_guard guard(m_lock);
        m_items.push_back(std::move(item));
    }

    bool event(QEvent *event) override
    {
        if (event->type() != eventType())
            return QObject::event(event);
        Item item;
        {
            std::lock_guard guard(m_lock);
            if (m_items.empty())
                return true;
            item = std::move(m_items.front());
            m_items.pop_front();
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

    std::mutex m_lock; // guards m_items
    std::deque<Item> m_items;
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
    dispatcher.push(Item{context, std::move(work)});
    QCoreApplication::postEvent(&dispatcher, new QEvent(Dispatcher::eventType()));
}

void QueuedCall::postToApplication(std::function<void()> work)
{
    post(QCoreApplication::instance(), std::move(work));
}
