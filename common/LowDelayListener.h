#pragma once

#include <QTcpServer>

class QWebSocketServer;

// Accepts TCP connections for a WebSocket server and switches Nagle's rule off
// on each before handing it over: otherwise a small frame sent behind an
// unacknowledged one waits for the peer's delayed acknowledgement, tens of
// milliseconds. The WebSocket server itself does not listen.
class LowDelayListener : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(LowDelayListener)

public:
    explicit LowDelayListener(QWebSocketServer *server, QObject *parent = nullptr);

private:
    void onNewConnection();

    QWebSocketServer *m_server;
};
