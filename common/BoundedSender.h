#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QWebSocket;

// Sends messages to WebSocket clients without letting a slow client hold memory
// without end. Qt's sockets accept every message and keep what the peer has
// not taken yet; each client's unsent bytes (its backlog) are counted here from
// what was handed to its socket and what the socket reports as written. A
// client whose backlog exceeds the per-client limit, or the one with the largest
// backlog while all together exceed the total limit, is disconnected with a
// warning; nobody else waits for it.
class BoundedSender : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(BoundedSender)

public:
    // A few seconds of a flooded line, minutes of a radar line at 115200 baud.
    static constexpr qint64 s_defaultClientLimit = 2 * 1024 * 1024;
    static constexpr qint64 s_defaultTotalLimit = 32 * 1024 * 1024;
    // Below this a client's socket takes more data without delay.
    static constexpr qint64 s_defaultLowWatermark = 64 * 1024;

    explicit BoundedSender(QObject *parent = nullptr);

    void setLimits(qint64 clientLimit, qint64 totalLimit);
    qint64 clientLimit() const { return m_clientLimit; }
    qint64 totalLimit() const { return m_totalLimit; }
    void setLowWatermark(qint64 bytes) { m_lowWatermark = bytes; }
    qint64 lowWatermark() const { return m_lowWatermark; }

    void addClient(QWebSocket *socket);
    void removeClient(QWebSocket *socket);
    bool hasClient(QWebSocket *socket) const { return m_backlogs.contains(socket); }

    // Hands one message to the client's socket. False when the client is not
    // known or was disconnected because of its backlog.
    bool sendBinary(QWebSocket *socket, const QByteArray &message);
    bool sendText(QWebSocket *socket, const QString &message);

    qint64 backlog(QWebSocket *socket) const { return m_backlogs.value(socket, 0); }
    qint64 totalBacklog() const;
    // True when the client's socket can take data at once.
    bool isDrained(QWebSocket *socket) const { return backlog(socket) < m_lowWatermark; }

    // Bytes a message occupies on the wire (server frames are not masked).
    static qint64 frameBytes(qint64 payload, qint64 frameSize);

signals:
    // The client's backlog fell below the low watermark, or the client left or
    // was cut off: whoever waits for room may look again.
    void drained(QWebSocket *socket);
    // The client was disconnected because of its backlog; it is no longer tracked.
    void overflowed(QWebSocket *socket, qint64 backlog);

private:
    bool doAccount(QWebSocket *socket, qint64 bytes);
    void doCutOff(QWebSocket *socket, const char *reason);
    void onBytesWritten(QWebSocket *socket, qint64 bytes);

    QHash<QWebSocket *, qint64> m_backlogs;
    qint64 m_clientLimit = s_defaultClientLimit;
    qint64 m_totalLimit = s_defaultTotalLimit;
    qint64 m_lowWatermark = s_defaultLowWatermark;
};
