#include "SilentWebSocketServer.h"

#include <QCryptographicHash>
#include <QTcpSocket>

namespace {

const QByteArray s_handshakeGuid = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");

} // namespace

SilentWebSocketServer::SilentWebSocketServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &SilentWebSocketServer::onNewConnection);
}

bool SilentWebSocketServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl SilentWebSocketServer::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort()));
}

void SilentWebSocketServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        ++m_connectionCount;
        socket->setProperty("handshakeDone", false);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            ++m_closedCount;
            socket->deleteLater();
        });
    }
}

void SilentWebSocketServer::onReadyRead(QTcpSocket *socket)
{
    if (socket->property("handshakeDone").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    if (!request.contains("\r\n\r\n"))
        return;

    QByteArray key;
    for (const QByteArray &line : request.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "sec-websocket-key")
            key = line.mid(colon + 1).trimmed();
    }
    const QByteArray accept = QCryptographicHash::hash(key + s_handshakeGuid, QCryptographicHash::Sha1).toBase64();
    socket->write("HTTP/1.1 101 Switching Protocols\r\n"
                  "Upgrade: websocket\r\n"
                  "Connection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    socket->setProperty("handshakeDone", true);
    ++m_handshakeCount;
}
