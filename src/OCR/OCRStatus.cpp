#include "OCR/OCRStatus.h"

#include <QCoreApplication>
#include <QMetaObject>

OCRStatus &OCRStatus::shared()
{
    // Never destroyed: posted changes may still arrive while the process ends.
    static OCRStatus *status = new OCRStatus();
    return *status;
}

OCRStatus::OCRStatus()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        moveToThread(application->thread());
}

void OCRStatus::postIsStalled(bool stalled)
{
    if (!QCoreApplication::instance()) {
        setIsStalled(stalled);
        return;
    }
    QMetaObject::invokeMethod(this, [this, stalled] { setIsStalled(stalled); }, Qt::QueuedConnection);
}

void OCRStatus::postBackfillRemaining(int remaining)
{
    if (!QCoreApplication::instance()) {
        setBackfillRemaining(remaining);
        return;
    }
    QMetaObject::invokeMethod(this, [this, remaining] { setBackfillRemaining(remaining); }, Qt::QueuedConnection);
}

void OCRStatus::setIsStalled(bool stalled)
{
    if (m_isStalled == stalled)
        return;
    m_isStalled = stalled;
    emit isStalledChanged(stalled);
}

void OCRStatus::setBackfillRemaining(int remaining)
{
    if (m_backfillRemaining == remaining)
        return;
    m_backfillRemaining = remaining;
    emit backfillRemainingChanged(remaining);
}
