#pragma once

// LocalSocketChannel's interface to the module that holds Qt's local sockets
// (Qt Network, and the Kerberos and proxy libraries it brings). Only the
// single-instance channel uses them, once the status item is up.

#include "Platform/Services/LocalSocketChannel.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>

class QObject;

class LocalSocketBackend
{
public:
    // What LocalSocketChannel's functions document.
    virtual QObject *listen(const QString &path, LocalSocketChannel::LineHandler onLine, QObject *parent,
                            std::string *failure) const = 0;
    virtual LocalSocketChannel::Answer ask(const QString &path, const QByteArray &line, int connectMilliseconds,
                                           int answerMilliseconds) const = 0;

protected:
    ~LocalSocketBackend() = default;
};

// The module's one export: a function that returns its backend, which lives
// as long as the process.
inline constexpr const char *localSocketBackendEntryName = "lumoraLocalSocketBackend";
