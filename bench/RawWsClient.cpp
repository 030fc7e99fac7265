/*
 * Reads one loopback connection without Qt's socket classes. connectTo opens a TCP socket, retries
 * until the peer listens, then makes it non-blocking. handshake upgrades the connection to
 * WebSocket; after that, consume parses server frames from whatever byte chunks pump or handshake
 * give it, keeping partial header and payload state between calls. Each completed frame goes to
 * frameEnd, which queues text messages as JSON for request and takeTexts, counts binary messages,
 * answers pings and records a close. Without handshake, consume counts every byte as data.
 */
#include "RawWsClient.h"
#include "bench_support.h"

#include <QJsonDocument>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// One read buffer is shared by every instance; pump hands each read to consume in full before
// reading again, so nothing in it has to outlive a call.
char RawWsClient::s_buffer[256 * 1024];

bool RawWsClient::connectTo(quint16 port, int receiveBuffer)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0)
        return false;
    // Set before connect, since the receive buffer size takes part in what is agreed when the
    // connection opens.
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Up to 100 attempts 50 ms apart, about 5 s, for a server that is still starting; the socket
    // stays blocking until connected, so each connect waits for its answer.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
            return true;
        }
        sleepMs(50);
    }
    return false;
}

bool RawWsClient::handshake()
{
    // Set before any byte is read, so frame bytes that arrive behind the HTTP answer are parsed as
    // frames by consume.
    m_ws = true;
    const QByteArray request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!sendRaw(request))
        return false;
    QByteArray answer;
    const qint64 deadline = monoNs() + 5000000000LL;
    // Read errors such as EAGAIN just go round the loop again; only end of stream ends the wait
    // early.
    while (!answer.contains("\r\n\r\n") && monoNs() < deadline) {
        pollFor(POLLIN, 50);
        char buffer[1024];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0)
            answer.append(buffer, int(n));
        else if (n == 0)
            return false;
    }
    const int end = answer.indexOf("\r\n\r\n");
    if (end < 0 || !answer.startsWith("HTTP/1.1 101"))
        return false;
    // Bytes after the blank line already belong to the first frames; if consume did not see them,
    // the frame parser would start in the middle of a frame.
    const QByteArray rest = answer.mid(end + 4);
    consume(rest.constData(), size_t(rest.size()));
    return true;
}

QJsonObject RawWsClient::request(const QJsonObject &command)
{
    // The answer is the first text message after those already queued; earlier messages stay for
    // takeTexts.
    const int before = m_texts.size();
    sendText(QJsonDocument(command).toJson(QJsonDocument::Compact));
    const qint64 deadline = monoNs() + 5000000000LL;
    while (m_texts.size() == before && monoNs() < deadline && !m_closed) {
        pollFor(POLLIN, 20);
        pump();
    }
    // On timeout or close the result is an empty object; the answer is removed from the queue and
    // any later messages stay.
    return m_texts.size() > before ? m_texts.takeAt(before) : QJsonObject();
}

QList<QJsonObject> RawWsClient::takeTexts()
{
    QList<QJsonObject> texts;
    texts.swap(m_texts);
    return texts;
}

// Reads until the socket holds nothing more (EAGAIN); end of stream or any other error marks the
// connection closed. The count returned covers this call only, while dataBytes covers the whole
// connection.
qint64 RawWsClient::pump()
{
    qint64 data = 0;
    for (;;) {
        const ssize_t n = ::read(m_fd, s_buffer, sizeof s_buffer);
        if (n > 0) {
            data += consume(s_buffer, size_t(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            m_closed = true;
        return data;
    }
}

bool RawWsClient::pollFor(short events, int timeoutMs) const
{
    pollfd p{m_fd, events, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

void RawWsClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Reset so that a second close, for example from the destructor, does not close the same
    // number again.
    m_fd = -1;
}

bool RawWsClient::sendRaw(const QByteArray &bytes)
{
    size_t done = 0;
    // Loops over partial writes; when the send buffer is full it waits up to 50 ms for room and
    // tries again, and any other failure returns false.
    while (done < size_t(bytes.size())) {
        const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size()) - done);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno == EAGAIN)
            pollFor(POLLOUT, 50);
        else
            return false;
    }
    return true;
}

void RawWsClient::sendFrame(int opcode, const QByteArray &payload)
{
    QByteArray frame;
    // The FIN bit is set, so every message goes out as a single frame.
    frame.append(char(0x80 | opcode));
    const quint64 size = quint64(payload.size());
    // Lengths below 126 fit in the second byte; 126 adds a 16-bit length and 127 a 64-bit one,
    // both big-endian. For a 300-byte payload: 0xFE, then 0x01 0x2C.
    if (size < 126) {
        frame.append(char(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.append(char(0x80 | 126));
        frame.append(char((size >> 8) & 0xFF));
        frame.append(char(size & 0xFF));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((size >> shift) & 0xFF));
    }
    frame.append(QByteArray(4, '\0'));
    frame.append(payload);
    sendRaw(frame);
}

qint64 RawWsClient::consume(const char *p, size_t n)
{
    if (!m_ws) {
        m_dataBytes += qint64(n);
        return qint64(n);
    }
    qint64 data = 0;
    while (n > 0) {
        // Header bytes are gathered one at a time in m_header, since a header may be split across
        // reads; its size of 2, 4 or 10 bytes is known once the second byte is in.
        if (m_payloadLeft == 0 && !m_inFrame) {
            m_header.append(*p++);
            --n;
            if (m_header.size() < 2)
                continue;
            const int lengthCode = quint8(m_header.at(1)) & 0x7F;
            const int headerSize = lengthCode < 126 ? 2 : (lengthCode == 126 ? 4 : 10);
            if (m_header.size() < headerSize)
                continue;
            quint64 length = quint64(lengthCode);
            if (lengthCode == 126) {
                length = (quint64(quint8(m_header.at(2))) << 8) | quint8(m_header.at(3));
            } else if (lengthCode == 127) {
                length = 0;
                for (int i = 2; i < 10; ++i)
                    length = (length << 8) | quint8(m_header.at(i));
            }
            m_opcode = quint8(m_header.at(0)) & 0x0F;
            m_header.clear();
            m_payloadLeft = qint64(length);
            m_inFrame = true;
            // The first 12 payload bytes of a binary message are its stamp and are not counted.
            // Example: a 112-byte payload split 8 + 104 over two reads gives 8 stamp bytes, then 4
            // stamp and 100 data bytes.
            if (m_opcode == 0x2)
                m_stampLeft = 12;
            m_collected.clear();
            // An empty frame completes here, because the payload branch below is never reached for
            // it.
            if (m_payloadLeft == 0)
                frameEnd();
            continue;
        }
        const qint64 take = qMin<qint64>(qint64(n), m_payloadLeft);
        // Binary and continuation payloads are only counted, never stored; frames with other
        // opcodes collect their payload for frameEnd.
        if (m_opcode == 0x2 || m_opcode == 0x0) {
            const qint64 stamp = qMin(take, m_stampLeft);
            m_stampLeft -= stamp;
            data += take - stamp;
        } else {
            m_collected.append(p, int(take));
        }
        p += take;
        n -= size_t(take);
        m_payloadLeft -= take;
        if (m_payloadLeft == 0)
            frameEnd();
    }
    m_dataBytes += data;
    return data;
}

void RawWsClient::frameEnd()
{
    m_inFrame = false;
    // Opcodes follow WebSocket: 0x1 text, 0x2 binary, 0x8 close, and 0x9 ping, answered with a
    // pong (0xA) carrying the same payload. A text payload that is not a JSON object is queued as
    // an empty object.
    if (m_opcode == 0x1) {
        m_texts.append(QJsonDocument::fromJson(m_collected).object());
    } else if (m_opcode == 0x2) {
        ++m_binaryMessages;
    } else if (m_opcode == 0x9) {
        sendFrame(0xA, m_collected);
    } else if (m_opcode == 0x8) {
        // The close status is the first two payload bytes, big-endian; 1005 is the standard code
        // for a close that carries no status.
        m_closeCode = m_collected.size() >= 2 ? (quint8(m_collected.at(0)) << 8) | quint8(m_collected.at(1)) : 1005;
        m_closed = true;
    }
}
