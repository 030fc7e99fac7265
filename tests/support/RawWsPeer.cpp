/*
 * Speaks WebSocket by hand over a QTcpSocket: a fixed upgrade request goes out, and onReadyRead()
 * takes the HTTP answer up to the blank line, then cuts server frames from the same buffer,
 * storing and announcing each. stall() breaks the readyRead link on purpose so data piles up
 * unread.
 */
#include "RawWsPeer.h"

#include <QtEndian>
#include <QTest>

namespace {

QByteArray upgradeRequest(const QByteArray &path)
{
    // The key is fixed and the server's accept value is never checked; only the status line
    // matters in waitForUpgrade().
    return "GET " + path
           + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

} // namespace

RawWsPeer::RawWsPeer(QObject *parent)
    : QObject(parent)
{
    connect(&m_socket, &QTcpSocket::readyRead, this, &RawWsPeer::onReadyRead);
}

bool RawWsPeer::connectTo(const QHostAddress &host, quint16 port, const QHostAddress &localAddress)
{
    if (!localAddress.isNull() && !m_socket.bind(localAddress))
        return false;
    m_socket.connectToHost(host, port);
    return m_socket.waitForConnected(5000);
}

void RawWsPeer::sendUpgradeRequest(int bytes, const QByteArray &path)
{
    const QByteArray request = upgradeRequest(path);
    m_socket.write(bytes < 0 ? request : request.left(bytes));
    m_socket.flush();
}

bool RawWsPeer::waitForUpgrade(int timeoutMs)
{
    // A closed socket ends the wait early, and the result is false unless the answer's status line
    // is 101.
    const bool answered = QTest::qWaitFor([this] { return m_upgraded || isClosed(); }, timeoutMs);
    return answered && m_upgraded && m_answer.startsWith("HTTP/1.1 101");
}

bool RawWsPeer::open(quint16 port, const QByteArray &path)
{
    if (!connectTo(QHostAddress::LocalHost, port))
        return false;
    sendUpgradeRequest(-1, path);
    return waitForUpgrade();
}

void RawWsPeer::stall()
{
    disconnect(&m_socket, &QTcpSocket::readyRead, this, &RawWsPeer::onReadyRead);
    // A small window fills the kernel's buffers sooner.
    m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    // With a one-byte read buffer Qt stops pulling data from the kernel, so the backlog stays in
    // the socket and then in the server.
    m_socket.setReadBufferSize(1);
}

void RawWsPeer::sendFrame(int opcode, const QByteArray &payload)
{
    QByteArray frame;
    frame.append(char(0x80 | (opcode & 0x0F)));
    // Payloads under 126 bytes fit the 7-bit length; larger ones take the marker 126 and a 16-bit
    // big-endian length.
    if (payload.size() < 126) {
        frame.append(char(0x80 | payload.size()));
    } else {
        frame.append(char(0x80 | 126));
        frame.append(char((payload.size() >> 8) & 0xFF));
        frame.append(char(payload.size() & 0xFF));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (int i = 0; i < payload.size(); ++i)
        frame.append(char(payload.at(i) ^ mask[i % 4]));
    m_socket.write(frame);
    m_socket.flush();
}

void RawWsPeer::onReadyRead()
{
    m_buffer += m_socket.readAll();
    if (!m_upgraded) {
        // Nothing is parsed until the blank line ending the HTTP answer arrives; bytes after it
        // may already be frames and stay in the buffer.
        const int end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_answer = m_buffer.left(end + 4);
        m_buffer.remove(0, end + 4);
        m_upgraded = true;
    }
    // Server frames are not masked: opcode, length (7 bits, 16 or 64 more), payload.
    for (;;) {
        if (m_buffer.size() < 2)
            return;
        const auto *bytes = reinterpret_cast<const uchar *>(m_buffer.constData());
        qint64 length = bytes[1] & 0x7F;
        int header = 2;
        if (length == 126) {
            if (m_buffer.size() < 4)
                return;
            length = qFromBigEndian<quint16>(bytes + 2);
            header = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10)
                return;
            length = qint64(qFromBigEndian<quint64>(bytes + 2));
            header = 10;
        }
        // A frame is taken only when whole; a partial one waits for the next readyRead.
        if (m_buffer.size() < header + length)
            return;
        const Frame frame{bytes[0] & 0x0F, m_buffer.mid(header, int(length))};
        m_buffer.remove(0, header + int(length));
        m_frames.append(frame);
        emit frameReceived(frame.opcode, frame.payload);
    }
}
