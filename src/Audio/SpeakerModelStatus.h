#pragma once

#include <QObject>
#include <QString>

// Whether the diarizer's models loaded, for the settings page: unknown until
// the first diarization (or a retry) tries them, then loaded or unavailable
// with the reason. Beside it, whether the models folder holds every model in
// the form this build loads, as the diarizer last looked (on its worker, when
// asked): unknown until then. Lives on the main thread; the diarizer posts its
// changes.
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

    // unreadable: a model's place, or the memory figure, could not be looked
    // at now; what the folder holds is unknown, never taken for missing.
    enum class Files { unknown, whole, refused, unreadable };
    Files files() const { return m_files; }
    // The first model that is missing or does not load, or the look that
    // failed, and why; empty otherwise.
    QString filesRefusal() const { return m_filesRefusal; }

    // The converter's command that writes the models into the folder as it
    // was when last looked at: with "--replace" where models are there. Empty
    // until the folder has been looked at.
    QString converterCommand() const { return m_converterCommand; }

    void setFiles(Files files, const QString &refusal = {}, const QString &converterCommand = {});

signals:
    void changed();

private:
    State m_state = State::unknown;
    QString m_reason;
    Files m_files = Files::unknown;
    QString m_filesRefusal;
    QString m_converterCommand;
};
