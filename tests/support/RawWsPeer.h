#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpSocket>

// A WebSocket client written out by hand on a TCP socket, for the peers that
// Qt's client cannot play: one that connects from a chosen local address, stops
// halfway through the upgrade request, stops reading, or answers pings as it
// likes. It keeps every frame the server sent, in order.
class RawWsPeer : public QObject
{
    Q_OBJECT

public:
    static constexpr int s_opcodeText = 0x1;
    static constexpr int s_opcodeClose = 0x8;
    static constexpr int s_opcodePing = 0x9;
    static constexpr int s_opcodePong = 0xA;

    struct Frame
    {
        int opcode = 0;
        QByteArray payload;
    };

    explicit RawWsPeer(QObject *parent = nullptr);

    // A TCP connection from `localAddress` (the system's choice when null).
    bool connectTo(const QHostAddress &host, quint16 port, const QHostAddress &localAddress = QHostAddress());
    // Sends the upgrade request for `path`, or its first `bytes` bytes (all when negative).
    void sendUpgradeRequest(int bytes = -1, const QByteArray &path = QByteArrayLiteral("/"));
    // Waits for the server's answer to the upgrade request: true for "101 Switching Protocols".
    bool waitForUpgrade(int timeoutMs = 5000);
    // connectTo() on loopback, the whole request and its answer.
    bool open(quint16 port, const QByteArray &path = QByteArrayLiteral("/"));

    // From here on nothing more is read: the kernel's buffers fill, then the server's.
    void stall();
    // A frame as a client sends it: final, masked.
    void sendFrame(int opcode, const QByteArray &payload);

    // The server closed the connection (or it never opened).
    bool isClosed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    // Everything received before the frames: the answer to the upgrade request.
    QByteArray upgradeAnswer() const { return m_answer; }
    QList<Frame> frames() const { return m_frames; }
    QTcpSocket &socket() { return m_socket; }

signals:
    void frameReceived(int opcode, const QByteArray &payload);

private:
    void onReadyRead();

    QTcpSocket m_socket;
    QByteArray m_answer;
    bool m_upgraded = false;
    QByteArray m_buffer;
    QList<Frame> m_frames;
};
