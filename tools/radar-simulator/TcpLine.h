#pragma once

#include "IRadarLine.h"

#include <QHostAddress>

class QTcpServer;
class QTcpSocket;

// The line as a TCP listener on the loopback interface, for programs that open
// "127.0.0.1:port" instead of a serial device. One connected peer at a time is
// the other end of the line; a second one is turned away while the first stays.
class TcpLine : public IRadarLine
{
    Q_OBJECT
    Q_DISABLE_COPY(TcpLine)

public:
    // Bytes the peer has not taken beyond this are dropped, as on a serial line
    // whose listener does not read.
    static constexpr qint64 s_maxUnsentBytes = 64 * 1024;

    // Port 0 picks a free port; name() tells the one chosen once open.
    explicit TcpLine(quint16 port, QObject *parent = nullptr);
    ~TcpLine() override;

    bool open() override;
    QString name() const override;
    // Without a peer the bytes go nowhere and the write succeeds.
    bool write(const QByteArray &bytes) override;
    void setLossless(bool lossless) override { m_lossless = lossless; }
    // Also false without a peer, so lossless writers wait for one.
    bool canTake(int count) const override;

    bool hasPeer() const { return m_peer != nullptr; }

private:
    void onNewConnection();
    void onPeerReadable();
    void onPeerDisconnected(QTcpSocket *peer);

    QTcpServer *m_server;
    QTcpSocket *m_peer = nullptr;
    QString m_peerName; // kept: a closed socket forgets its peer's address
    quint16 m_port;
    bool m_dropReported = false;
    bool m_lossless = false;
};
