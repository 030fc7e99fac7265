/*
 * Counts each WebSocket client's unsent bytes and cuts off clients that fall too far behind. A
 * client must be added with addClient() before sendBinary() or sendText() accept it. Each send
 * adds the message's wire size through doAccount(), and the socket's bytesWritten signal subtracts
 * through onBytesWritten(). doAccount() enforces the per-client limit and then the total limit
 * through doCutOff(), which stops tracking the client, aborts its socket and emits overflowed and
 * drained. drained also fires when a backlog drops below the low watermark and when removeClient()
 * drops a client.
 */
#include "BoundedSender.h"
#include "log.h"

#include <QHostAddress>
#include <QWebSocket>

BoundedSender::BoundedSender(QObject *parent)
    : QObject(parent)
{
}

void BoundedSender::setLimits(qint64 clientLimit, qint64 totalLimit)
{
    m_clientLimit = clientLimit;
    m_totalLimit = totalLimit;
}

void BoundedSender::addClient(QWebSocket *socket)
{
    // Null or already known sockets are ignored, so a second add neither resets the backlog nor
    // connects the signal twice.
    if (!socket || m_backlogs.contains(socket))
        return;
    m_backlogs.insert(socket, 0);
    // The socket reports every write to the kernel, the handshake and control
    // frames included; those were never counted here, so the count stops at 0.
    connect(socket, &QWebSocket::bytesWritten, this,
            [this, socket](qint64 bytes) { onBytesWritten(socket, bytes); });
}

void BoundedSender::removeClient(QWebSocket *socket)
{
    if (!m_backlogs.remove(socket))
        return;
    // Drops only this object's connections to the socket, so a late bytesWritten no longer reaches
    // onBytesWritten().
    socket->disconnect(this);
    emit drained(socket);
}

qint64 BoundedSender::frameBytes(qint64 payload, qint64 frameSize)
{
    auto header = [](qint64 size) -> qint64 { return size < 126 ? 2 : (size <= 0xFFFF ? 4 : 10); };
    // A frame size of 0 or less, or a payload that fits in one frame, means a single frame.
    if (frameSize <= 0 || payload <= frameSize)
        return payload + header(payload);
    // Example: 300 bytes with a frame size of 128 give 2 full frames and 44 bytes left, so 300 +
    // 2*4 + 2 = 310 bytes.
    const qint64 full = payload / frameSize;
    const qint64 last = payload - full * frameSize;
    return payload + full * header(frameSize) + (last > 0 ? header(last) : 0);
}

bool BoundedSender::sendBinary(QWebSocket *socket, const QByteArray &message)
{
    if (!m_backlogs.contains(socket))
        return false;
    // A partial write counts as failure, and nothing is added to the backlog.
    if (socket->sendBinaryMessage(message) != message.size())
        return false;
    return doAccount(socket, frameBytes(message.size(), qint64(socket->outgoingFrameSize())));
}

bool BoundedSender::sendText(QWebSocket *socket, const QString &message)
{
    if (!m_backlogs.contains(socket))
        return false;
    const qint64 sent = socket->sendTextMessage(message);
    // An empty text may report 0 bytes and still counts as sent; its frame header is charged.
    if (sent <= 0 && !message.isEmpty())
        return false;
    // The backlog is charged by the UTF-8 size, which is the payload of the text frame.
    return doAccount(socket, frameBytes(message.toUtf8().size(), qint64(socket->outgoingFrameSize())));
}

qint64 BoundedSender::totalBacklog() const
{
    qint64 total = 0;
    for (auto it = m_backlogs.cbegin(); it != m_backlogs.cend(); ++it)
        total += it.value();
    return total;
}

bool BoundedSender::doAccount(QWebSocket *socket, qint64 bytes)
{
    qint64 &backlog = m_backlogs[socket];
    backlog += bytes;
    // Example with the defaults: a client at 2,000,000 bytes that is handed a 100,000-byte message
    // reaches 2,100,000, which is over 2,097,152, so it is cut off before the total is checked.
    if (backlog > m_clientLimit) {
        doCutOff(socket, "its limit");
        return false;
    }
    // All together over the total: the client holding the most goes first.
    while (totalBacklog() > m_totalLimit && !m_backlogs.isEmpty()) {
        // Each doCutOff() takes the victim out of m_backlogs, so the total shrinks every round and
        // the loop ends. Among equal backlogs, the first in hash order goes.
        auto largest = m_backlogs.cbegin();
        for (auto it = m_backlogs.cbegin(); it != m_backlogs.cend(); ++it) {
            if (it.value() > largest.value())
                largest = it;
        }
        QWebSocket *victim = largest.key();
        doCutOff(victim, "the limit of all clients");
        // Only the caller's own removal makes the send fail; cutting off other clients leaves this
        // send successful.
        if (victim == socket)
            return false;
    }
    return true;
}

void BoundedSender::doCutOff(QWebSocket *socket, const char *reason)
{
    const qint64 backlog = m_backlogs.take(socket);
    socket->disconnect(this);
    logWarning(QStringLiteral("Client (%1) does not take its data: %2 bytes unsent, over %3. Disconnecting...")
                   .arg(highlight(QStringLiteral("address %1, port %2")
                                      .arg(socket->peerAddress().toString())
                                      .arg(socket->peerPort())),
                        highlight(backlog), QLatin1String(reason)));
    emit overflowed(socket, backlog);
    // Its buffered bytes are dropped at once; the disconnection is reported
    // through the socket's own signal.
    socket->abort();
    emit drained(socket);
}

void BoundedSender::onBytesWritten(QWebSocket *socket, qint64 bytes)
{
    auto it = m_backlogs.find(socket);
    if (it == m_backlogs.end())
        return;
    const bool wasFull = it.value() >= m_lowWatermark;
    it.value() = qMax<qint64>(0, it.value() - bytes);
    // drained fires only on the crossing from at or above the watermark to below it, not on every
    // write.
    if (wasFull && it.value() < m_lowWatermark)
        emit drained(socket);
}
