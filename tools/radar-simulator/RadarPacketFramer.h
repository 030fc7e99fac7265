#pragma once

#include "RadarProtocol.h"

#include <QByteArray>
#include <QVector>

// The radar's side of the serial packet format. Outgoing, it wraps record bytes
// into radar data and response packets (start sequence, content, XOR byte, stop
// sequence). Incoming, it cuts command packets out of the byte stream from the
// line, tolerating garbage, split chunks and truncated packets.
class RadarPacketFramer
{
public:
    // One command packet cut out of the stream.
    struct CommandPacket
    {
        QByteArray message;   // the records, without the XOR byte
        quint8 receivedXor = 0;
        quint8 expectedXor = 0;
        bool complete = false; // false when the packet was too short to hold an XOR byte

        bool isValid() const { return complete && receivedXor == expectedXor; }
    };

    // An incomplete packet is dropped when this much is buffered without its stop sequence.
    static constexpr int s_maxBufferedBytes = 1024;

    explicit RadarPacketFramer(const RadarProtocol &protocol);

    static quint8 xorByte(const QByteArray &data);

    QByteArray radarDataPacket(const QByteArray &content) const;
    QByteArray responsePacket(const QByteArray &content) const;

    // Appends bytes from the line and returns the command packets completed by them, in order.
    QVector<CommandPacket> appendReceived(const QByteArray &bytes);

    // Bytes thrown away since the last call (garbage, truncated or runaway packets),
    // not counting the 0xFF wake-up bytes.
    int takeDiscardedCount();

private:
    QByteArray doFrame(const QByteArray &start, const QByteArray &content, const QByteArray &stop) const;
    void doDiscard(int count);

    RadarProtocol m_protocol;
    QByteArray m_buffer;
    int m_discarded = 0;
};
