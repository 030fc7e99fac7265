#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

// A WebSocket peer that completes the opening handshake and then ignores every
// frame: it never answers a ping and never completes a closing handshake, like
// a server whose process hangs. It notes the opcode of every frame received.
class SilentWebSocketServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int s_opcodeClose = 0x8;
    static constexpr int s_opcodePing = 0x9;

    explicit SilentWebSocketServer(QObject *parent = nullptr);
    ~SilentWebSocketServer() override;

    bool listen();
    QUrl url() const;
    int handshakeCount() const { return m_handshakeCount; }
    // Connections whose peer has closed its side.
    int closedCount() const { return m_closedCount; }
    // Opcodes of the frames received on connection `index` (0 is the first), in order.
    QList<int> opcodes(int index) const { return m_opcodes.value(index); }
    // Cuts every open connection, as a crashing server would.
    void dropConnections();

signals:
    // A frame arrived on connection `index`; opcodes(index) already holds it.
    void frameReceived(int index, int opcode);

private:
    struct Peer
    {
        QTcpSocket *socket = nullptr;
        int index = 0;
        bool upgraded = false;
        QByteArray buffer;
    };

    void onNewConnection();
    void onReadyRead(Peer *peer);
    void doReadFrames(Peer *peer);

    QTcpServer m_server;
    QList<Peer *> m_peers;
    QList<QList<int>> m_opcodes;
    int m_handshakeCount = 0;
    int m_closedCount = 0;
};
