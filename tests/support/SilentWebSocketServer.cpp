/*
 * Accepts TCP connections, answers the HTTP upgrade with a computed 101 response, then parses
 * incoming frames only far enough to log their opcodes and sends nothing more. Each connection
 * gets a Peer holding its socket, handshake state and unparsed bytes; its index into m_opcodes is
 * fixed when accepted, and the disconnected handler frees the Peer while its opcode history stays.
 */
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

SilentWebSocketServer::~SilentWebSocketServer()
{
    // Cuts the socket handlers first, so tearing the sockets down cannot run the disconnected
    // lambda on a Peer deleted just below.
    for (Peer *peer : qAsConst(m_peers))
        disconnect(peer->socket, nullptr, this, nullptr);
    qDeleteAll(m_peers);
}

bool SilentWebSocketServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl SilentWebSocketServer::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort()));
}

void SilentWebSocketServer::dropConnections()
{
    // Iterates a copy, because abort() can emit disconnected at once and that handler removes the
    // Peer from m_peers and deletes it.
    const QList<Peer *> peers = m_peers;
    for (Peer *peer : peers)
        peer->socket->abort();
}

void SilentWebSocketServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        auto *peer = new Peer;
        peer->socket = socket;
        // m_opcodes only grows, so the third connection keeps index 2 even after the first has
        // closed.
        peer->index = m_opcodes.size();
        m_opcodes.append(QList<int>());
        m_peers.append(peer);
        connect(socket, &QTcpSocket::readyRead, this, [this, peer] { onReadyRead(peer); });
        connect(socket, &QTcpSocket::disconnected, this, [this, peer] {
            ++m_closedCount;
            m_peers.removeAll(peer);
            // deleteLater, because the socket is still emitting this signal.
            peer->socket->deleteLater();
            delete peer;
        });
    }
}

void SilentWebSocketServer::onReadyRead(Peer *peer)
{
    peer->buffer += peer->socket->readAll();
    if (peer->upgraded) {
        doReadFrames(peer);
        return;
    }
    const int end = peer->buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;

    QByteArray key;
    // Lines are split on '\n' and trimmed, which also drops the '\r', and the header name is
    // matched case-insensitively; a request without the key is still answered.
    for (const QByteArray &line : peer->buffer.left(end).split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "sec-websocket-key")
            key = line.mid(colon + 1).trimmed();
    }
    peer->buffer.remove(0, end + 4);
    // Base64 of the SHA-1 of the client key followed by the fixed WebSocket GUID.
    const QByteArray accept = QCryptographicHash::hash(key + s_handshakeGuid, QCryptographicHash::Sha1).toBase64();
    peer->socket->write("HTTP/1.1 101 Switching Protocols\r\n"
                        "Upgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    peer->upgraded = true;
    ++m_handshakeCount;
    // Frame bytes that came in the same chunk as the request are read now.
    doReadFrames(peer);
}

// Client frames: opcode byte, mask bit and length (7 bits, or 16 or 64 bits
// following), four mask bytes, payload.
void SilentWebSocketServer::doReadFrames(Peer *peer)
{
    const int index = peer->index;
    QList<int> received;
    for (;;) {
        const QByteArray &b = peer->buffer;
        if (b.size() < 2)
            break;
        const auto at = [&b](int i) { return quint64(quint8(b.at(i))); };
        int header = 2;
        quint64 length = at(1) & 0x7F;
        if (length == 126) {
            header = 4;
            if (b.size() < header)
                break;
            length = (at(2) << 8) | at(3);
        } else if (length == 127) {
            header = 10;
            if (b.size() < header)
                break;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | at(i);
        }
        // A set mask bit adds four mask bytes; the payload is skipped unread. A masked empty ping,
        // 0x89 0x80 plus the mask, spans 6 bytes.
        if (at(1) & 0x80)
            header += 4;
        if (quint64(b.size()) < header + length)
            break;
        received.append(int(at(0) & 0x0F));
        m_opcodes[index].append(received.last());
        peer->buffer.remove(0, int(header + length));
    }
    // Announced last: a receiver may drop the connection, and with it `peer`.
    for (const int opcode : qAsConst(received))
        emit frameReceived(index, opcode);
}
