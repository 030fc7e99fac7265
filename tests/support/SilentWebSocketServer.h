#pragma once

#include <QObject>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

// A WebSocket peer that completes the opening handshake and then ignores every
// frame: it never answers a ping and never completes a closing handshake, like
// a server whose process hangs.
class SilentWebSocketServer : public QObject
{
    Q_OBJECT

public:
    explicit SilentWebSocketServer(QObject *parent = nullptr);

    bool listen();
    QUrl url() const;
    int connectionCount() const { return m_connectionCount; }
    int handshakeCount() const { return m_handshakeCount; }
    // Connections whose peer has closed its side.
    int closedCount() const { return m_closedCount; }

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);

    QTcpServer m_server;
    int m_connectionCount = 0;
    int m_handshakeCount = 0;
    int m_closedCount = 0;
};
