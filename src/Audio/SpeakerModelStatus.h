#pragma once

#include <QObject>
#include <QString>

// Whether the diarizer's models loaded, for the settings page: unknown until
// the first diarization (or a retry) tries them, then loaded or unavailable
// with the reason. Lives on the main thread; the diarizer posts its changes.
class SpeakerModelStatus : public QObject
{
    Q_OBJECT

public:
    enum class State { unknown, loaded, unavailable };

    explicit SpeakerModelStatus(QObject *parent = nullptr) : QObject(parent) {}

    State state() const { return m_state; }
    // Why the models are unavailable; empty otherwise.
    QString reason() const { return m_reason; }

    void set(State state, const QString &reason = {});

signals:
    void changed();

private:
    State m_state = State::unknown;
    QString m_reason;
};
