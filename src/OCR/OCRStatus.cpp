#include "OCR/OCRStatus.h"

#include "Platform/Core/QueuedCall.h"

#include <QCoreApplication>

OCRStatus &OCRStatus::shared()
{
    // Everything that posts to it has stopped before the process's statics go.
    static OCRStatus status;
    return status;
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
    QueuedCall::post(this, [this, stalled] { setIsStalled(stalled); });
}

void OCRStatus::postBackfillRemaining(int remaining)
{
    if (!QCoreApplication::instance()) {
        setBackfillRemaining(remaining);
        return;
    }
    QueuedCall::post(this, [this, remaining] { setBackfillRemaining(remaining); });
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
