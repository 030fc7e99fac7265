/*
 * Runs a loopback WebSocket server that tracks connected clients, records what they send and
 * answers each binary message from a queue of prepared replies. onNewConnection wires each
 * accepted client; a client that disconnects removes itself.
 */
#include "FakeTessanServer.h"

#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

FakeTessanServer::FakeTessanServer(QObject *parent)
    : QObject(parent)
    , m_server(new QWebSocketServer(QStringLiteral("FakeTessanServer"), QWebSocketServer::NonSecureMode, this))
{
    connect(m_server, &QWebSocketServer::newConnection, this, &FakeTessanServer::onNewConnection);
}

FakeTessanServer::~FakeTessanServer()
{
    stop();
}

bool FakeTessanServer::listen(quint16 port)
{
    if (!m_server->listen(QHostAddress::LocalHost, port))
        return false;
    // Kept so port() and url() still give the chosen port after stop() closes the server.
    m_port = m_server->serverPort();
    return true;
}

void FakeTessanServer::stop()
{
    // Works on a copy and disconnects each client from this object first, so the disconnected
    // handler cannot edit m_clients during the loop.
    const QList<QWebSocket *> clients = m_clients;
    m_clients.clear();
    for (QWebSocket *client : clients) {
        client->disconnect(this);
        client->abort();
        client->deleteLater();
    }
    m_server->close();
}

QUrl FakeTessanServer::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_port));
}

void FakeTessanServer::sendBinary(const QByteArray &data)
{
    for (QWebSocket *client : qAsConst(m_clients))
        client->sendBinaryMessage(data);
}

void FakeTessanServer::sendText(const QString &text)
{
    for (QWebSocket *client : qAsConst(m_clients))
        client->sendTextMessage(text);
}

void FakeTessanServer::onNewConnection()
{
    while (QWebSocket *client = m_server->nextPendingConnection()) {
        client->setParent(this);
        m_clients.append(client);
        // Counts every accepted connection, closed ones included, unlike clientCount().
        ++m_connectionCount;
        connect(client, &QWebSocket::disconnected, this, [this, client] {
            m_clients.removeAll(client);
            client->deleteLater();
        });
        connect(client, &QWebSocket::textMessageReceived, this, [this](const QString &text) { m_texts.append(text); });
        connect(client, &QWebSocket::binaryMessageReceived, this, [this, client](const QByteArray &data) {
            m_commands.append(data);
            // Each command consumes one queued reply, then the default is used; an empty reply
            // sends nothing.
            const QByteArray reply = m_replies.isEmpty() ? m_defaultReply : m_replies.takeFirst();
            if (!reply.isEmpty())
                client->sendBinaryMessage(reply);
        });
    }
}
