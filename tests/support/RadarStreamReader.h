#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QString>
#include <QVector>

#include <functional>

class QTcpSocket;

// The far end of the radar simulator's line, as a program that opened it sees
// it: reads from a device (pty slave or link) or from a connected TCP socket,
// keeps every byte, and cuts out the radar data and response packets, each
// body being the content followed by the XOR byte. Arrival times count from
// the reader's creation.
class RadarStreamReader
{
public:
    struct DataPacket
    {
        QByteArray body;
        qint64 arrivalMs = 0;
    };

    explicit RadarStreamReader(int version);
    ~RadarStreamReader();
    RadarStreamReader(const RadarStreamReader &) = delete;
    RadarStreamReader &operator=(const RadarStreamReader &) = delete;

    bool openDevice(const QString &path);
    // Reads from `socket` (not owned) instead of a device.
    void useSocket(QTcpSocket *socket);

    bool write(const QByteArray &bytes);
    // Takes what has arrived, without waiting.
    void collect();
    // Takes bytes that came some other way (through a server in between).
    void feed(const QByteArray &chunk);
    // Reads as bytes arrive until the counts are reached; false on timeout.
    bool waitForDataPackets(int count, int timeoutMs = 10000);
    bool waitForResponses(int count, int timeoutMs = 10000);
    bool waitForBytes(int count, int timeoutMs = 10000);

    // What a packet with this content yields: the content and its XOR byte.
    static QByteArray body(const QByteArray &content);
    // True when the last byte of `body` is the XOR of the others.
    static bool xorMatches(const QByteArray &body);

    QByteArray bytes;              // everything read, in order
    QVector<DataPacket> dataPackets;
    QByteArrayList responses;
    int discardedBytes = 0;        // bytes outside any packet (garbage)

private:
    bool doWait(int timeoutMs, const std::function<bool()> &done);
    void doRead(int waitMs);
    void doCut();

    int m_version;
    int m_fd = -1;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_buffer;
    QElapsedTimer m_clock;
};
