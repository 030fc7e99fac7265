#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>

// One client connection read straight from its socket: plain TCP for the
// serial-to-network peers, WebSocket for tarvo-server (frames parsed as they
// stream by, the 12-byte stamp of each binary message not counted as line
// data). Blocking only where it says so, so a benchmark can serve many at once.
class RawWsClient
{
public:
    RawWsClient() = default;
    ~RawWsClient() { close(); }
    RawWsClient(const RawWsClient &) = delete;
    RawWsClient &operator=(const RawWsClient &) = delete;

    // A receive buffer above 0 is set before connecting (a small one makes a slow reader).
    bool connectTo(quint16 port, int receiveBuffer = 0);
    bool handshake();

    void sendText(const QByteArray &text) { sendFrame(0x1, text); }
    void sendBinary(const QByteArray &data) { sendFrame(0x2, data); }
    // Sends the command and reads until its answer (the next text message) is in, up to 5 s.
    QJsonObject request(const QJsonObject &command);

    // Reads what the socket holds; returns the line data bytes among it.
    qint64 pump();
    bool pollFor(short events, int timeoutMs) const;
    void close();

    int fd() const { return m_fd; }
    bool isClosed() const { return m_closed; }
    qint64 dataBytes() const { return m_dataBytes; }
    qint64 binaryMessages() const { return m_binaryMessages; }
    // The status code of the close frame received, -1 before one came.
    int closeCode() const { return m_closeCode; }
    // Text messages received and not taken yet.
    QList<QJsonObject> takeTexts();

private:
    bool sendRaw(const QByteArray &bytes);
    // Client frames are masked; a zero mask keeps the payload as it is.
    void sendFrame(int opcode, const QByteArray &payload);
    qint64 consume(const char *p, size_t n);
    void frameEnd();

    static char s_buffer[256 * 1024];
    int m_fd = -1;
    bool m_ws = false;
    bool m_closed = false;
    QByteArray m_header;
    QByteArray m_collected;
    bool m_inFrame = false;
    int m_opcode = 0;
    qint64 m_payloadLeft = 0;
    qint64 m_stampLeft = 0;
    qint64 m_dataBytes = 0;
    qint64 m_binaryMessages = 0;
    int m_closeCode = -1;
    QList<QJsonObject> m_texts;
};
