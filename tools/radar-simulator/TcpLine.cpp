/*
 * Serves the radar line as a loopback TCP listener that at most one peer holds at a time. open
 * starts listening, and onNewConnection adopts the first pending socket as the peer while aborting
 * any others that arrive while it stays. Bytes from the peer leave through dataReceived, while
 * write and canTake work on that peer's send buffer. When the peer disconnects, the pointer is
 * cleared and the next connection can take the line.
 */
#include "TcpLine.h"
#include "log.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace {

QString peerText(const QTcpSocket *socket)
{
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

} // namespace

TcpLine::TcpLine(quint16 port, QObject *parent)
    : IRadarLine(parent)
    , m_server(new QTcpServer(this))
    , m_port(port)
{
    connect(m_server, &QTcpServer::newConnection, this, &TcpLine::onNewConnection);
}

TcpLine::~TcpLine() = default;

bool TcpLine::open()
{
    // A second open fails instead of binding the server again.
    if (m_server->isListening())
        return doFail(QStringLiteral("The line is already open."));
    if (!m_server->listen(QHostAddress::LocalHost, m_port)) {
        return doFail(QStringLiteral("Unable to listen on %1:%2: %3.")
                          .arg(QHostAddress(QHostAddress::LocalHost).toString())
                          .arg(m_port)
                          .arg(m_server->errorString()));
    }
    return true;
}

QString TcpLine::name() const
{
    return QStringLiteral("%1:%2").arg(QHostAddress(QHostAddress::LocalHost).toString()).arg(m_server->serverPort());
}

bool TcpLine::write(const QByteArray &bytes)
{
    if (!m_peer)
        return true;
    // In lossy mode a backlog above s_maxUnsentBytes drops this whole write, not only its excess;
    // in lossless mode every write is queued.
    if (!m_lossless && m_peer->bytesToWrite() > s_maxUnsentBytes) {
        // The drop is logged once per peer, because a new connection resets the flag.
        if (!m_dropReported) {
            m_dropReported = true;
            logInfo(QStringLiteral("The peer does not read: bytes it has not taken in time are dropped, "
                                   "as on a serial line without a listener."));
        }
        return true;
    }
    const qint64 written = m_peer->write(bytes);
    // A short count from the socket counts as a failed line, and doFail returns the result.
    if (written != bytes.size())
        return doFail(QStringLiteral("Unable to write to the peer: %1.").arg(m_peer->errorString()));
    return true;
}

bool TcpLine::canTake(int count) const
{
    // An empty buffer takes any count, so a single write larger than s_maxUnsentBytes still
    // passes. Otherwise, for example, 60000 queued bytes plus 6000 more exceed 65536 and are
    // refused.
    return m_peer && (m_peer->bytesToWrite() == 0 || m_peer->bytesToWrite() + count <= s_maxUnsentBytes);
}

void TcpLine::onNewConnection()
{
    // Drains every pending socket, because one newConnection signal can stand for several
    // connections.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (m_peer) {
            logWarning(QStringLiteral("Connection from %1 refused: %2 already has the line.")
                           .arg(highlight(peerText(socket)), highlight(m_peerName)));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_peer = socket;
        m_peerName = peerText(socket);
        // Writes are small and should leave as they are made, split pieces included.
        m_peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_dropReported = false;
        connect(m_peer, &QTcpSocket::readyRead, this, &TcpLine::onPeerReadable);
        // The socket is captured so that onPeerDisconnected can ignore a disconnect from any
        // socket that is not the current peer.
        connect(m_peer, &QTcpSocket::disconnected, this, [this, socket] { onPeerDisconnected(socket); });
        logInfo(QStringLiteral("Peer %1 connected: it has the line now.").arg(highlight(m_peerName)));
    }
}

void TcpLine::onPeerReadable()
{
    if (!m_peer)
        return;
    const QByteArray data = m_peer->readAll();
    if (!data.isEmpty())
        emit dataReceived(data);
}

void TcpLine::onPeerDisconnected(QTcpSocket *peer)
{
    if (peer != m_peer)
        return;
    m_peer = nullptr;
    logInfo(QStringLiteral("Peer %1 disconnected: the line is free.").arg(highlight(m_peerName)));
    peer->deleteLater();
}
