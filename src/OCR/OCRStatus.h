#pragma once

#include <QObject>

// The observable health of text recognition: whether it keeps failing, and how many
// frames the backfill still has to do. Its fields belong to the main thread: writers
// on other threads post their change there and do not wait for it, and the changes
// land in the order they were posted.
class OCRStatus : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isStalled READ isStalled NOTIFY isStalledChanged)
    Q_PROPERTY(int backfillRemaining READ backfillRemaining NOTIFY backfillRemainingChanged)

public:
    // Created on first use and bound to the application's main thread.
    static OCRStatus &shared();

    bool isStalled() const { return m_isStalled; }
    int backfillRemaining() const { return m_backfillRemaining; }

    // Queue a change on the main thread. Without an application object there is no
    // main loop to post to, and the change applies at once.
    void postIsStalled(bool stalled);
    void postBackfillRemaining(int remaining);

signals:
    void isStalledChanged(bool stalled);
    void backfillRemainingChanged(int remaining);

private:
    OCRStatus();
    void setIsStalled(bool stalled);
    void setBackfillRemaining(int remaining);

    bool m_isStalled = false;
    int m_backfillRemaining = 0;
};
