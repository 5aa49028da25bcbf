#pragma once

#include <QObject>
#include <QString>

#include <string_view>

// The process-wide notification centre: a poster names what changed, every
// observer connected to `posted` hears the name. Posted names carry no object.
class NotificationCenter : public QObject
{
    Q_OBJECT
public:
    static NotificationCenter &shared();
    using QObject::QObject;

    // Observers living on another thread hear it through their event loop.
    void post(std::string_view name);

signals:
    void posted(const QString &name);
};

// Posted once recorded data has been deleted (one recording, a time range of
// screen recordings, or everything), after the store committed: every window
// that shows recorded data reads what it shows again, so nothing deleted stays
// on screen.
inline constexpr const char *recordedDataDeleted = "com.lumora.recordedDataDeleted";
