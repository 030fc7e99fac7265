#include "LowDelayListener.h"

#include <QTcpSocket>
#include <QWebSocketServer>

LowDelayListener::LowDelayListener(QWebSocketServer *server, QObject *parent)
    : QTcpServer(parent)
    , m_server(server)
{
    connect(this, &QTcpServer::newConnection, this, &LowDelayListener::onNewConnection);
}

void LowDelayListener::onNewConnection()
{
    while (QTcpSocket *socket = nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The WebSocket server takes the socket over, handshake and all.
        m_server->handleConnection(socket);
    }
}
