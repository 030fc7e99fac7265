#pragma once

#include "CommandDocument.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>

// `send`: sends one command document to the adapter and waits on the listen port for
// its result (or an error document). The result document goes to standard output,
// everything else to standard error.
class JsonCommandSender : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(JsonCommandSender)

public:
    enum ExitCode {
        ResultTrue = 0,
        ResultFalse = 1,
        NoResult = 2, // error document, time-out, unreadable result, or the command could not be sent
    };

    struct Options
    {
        QString adapterHost = QStringLiteral("127.0.0.1");
        quint16 adapterPort = 7680;
        quint16 listenPort = 7681;
        int timeoutMs = 10000;
    };

    JsonCommandSender(const Options &options, const CommandDocument &command, QObject *parent = nullptr);

    // Binds, sends and starts waiting; `finished` follows, also on failure.
    void start();

signals:
    void finished(int exitCode);

private:
    void onReadyRead();
    void onTimeout();
    void doFinish(int exitCode, const QString &message);

    Options m_options;
    CommandDocument m_command;
    QUdpSocket m_socket;
    QTimer m_timeout;
    int m_otherDatagrams = 0;
    bool m_finished = false;
};
