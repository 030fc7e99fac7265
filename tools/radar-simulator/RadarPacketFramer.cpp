/*
 * Wraps outgoing content into packets and cuts incoming command packets out of a buffer that lives
 * across calls. An outgoing packet is start sequence, content, XOR of the content, stop sequence.
 * appendReceived adds each chunk to m_buffer, aligns the buffer's front to the next start sequence
 * and returns one CommandPacket per start..stop span. doDiscard trims the front and counts the
 * dropped bytes other than 0xFF, which takeDiscardedCount returns and resets.
 */
#include "RadarPacketFramer.h"

RadarPacketFramer::RadarPacketFramer(const RadarProtocol &protocol)
    : m_protocol(protocol)
{
}

quint8 RadarPacketFramer::xorByte(const QByteArray &data)
{
    // XOR over no bytes is 0.
    quint8 result = 0;
    for (const char byte : data)
        result ^= quint8(byte);
    return result;
}

QByteArray RadarPacketFramer::radarDataPacket(const QByteArray &content) const
{
    return doFrame(m_protocol.startSeqRadarData(), content, m_protocol.stopSeqRadarData());
}

QByteArray RadarPacketFramer::responsePacket(const QByteArray &content) const
{
    return doFrame(m_protocol.startSeqResponse(), content, m_protocol.stopSeqResponse());
}

QByteArray RadarPacketFramer::doFrame(const QByteArray &start, const QByteArray &content,
                                      const QByteArray &stop) const
{
    QByteArray packet;
    packet.reserve(start.size() + content.size() + 1 + stop.size());
    packet.append(start);
    packet.append(content);
    // The XOR covers only the content, not the start or stop sequence.
    packet.append(char(xorByte(content)));
    packet.append(stop);
    return packet;
}

QVector<RadarPacketFramer::CommandPacket> RadarPacketFramer::appendReceived(const QByteArray &bytes)
{
    const QByteArray start = m_protocol.startSeqCommand();
    const QByteArray stop = m_protocol.stopSeqCommand();
    QVector<CommandPacket> packets;
    m_buffer.append(bytes);

    for (;;) {
        const int startPos = m_buffer.indexOf(start);
        if (startPos < 0) {
            // Keep a tail that may be the beginning of a start sequence split between chunks.
            doDiscard(qMax(0, m_buffer.size() - (start.size() - 1)));
            break;
        }
        doDiscard(startPos);

        // Both searches begin after the start sequence at the front, so it is not found again as
        // the next start.
        const int stopPos = m_buffer.indexOf(stop, start.size());
        const int nextStart = m_buffer.indexOf(start, start.size());
        // A new start before the stop means the earlier packet lost its end: resynchronise there.
        if (nextStart >= 0 && (stopPos < 0 || nextStart < stopPos)) {
            doDiscard(nextStart);
            continue;
        }
        if (stopPos < 0) {
            // Dropping only the start sequence lets the loop look for a later start inside the
            // runaway bytes.
            if (m_buffer.size() > s_maxBufferedBytes)
                doDiscard(start.size());
            else
                break;
            continue;
        }

        const QByteArray body = m_buffer.mid(start.size(), stopPos - start.size());
        m_buffer.remove(0, stopPos + stop.size());

        CommandPacket packet;
        // The body is empty when the stop sequence directly follows the start; such a packet is
        // passed on with an empty message.
        packet.complete = !body.isEmpty();
        if (packet.complete) {
            // The body's last byte is the received XOR; a 9-byte body gives an 8-byte message.
            packet.message = body.left(body.size() - 1);
            packet.receivedXor = quint8(body.back());
            packet.expectedXor = xorByte(packet.message);
        }
        packets.append(packet);
    }
    return packets;
}

int RadarPacketFramer::takeDiscardedCount()
{
    const int count = m_discarded;
    m_discarded = 0;
    return count;
}

void RadarPacketFramer::doDiscard(int count)
{
    if (count <= 0)
        return;
    // The 0xFF wake-up bytes that precede every command are expected, not garbage.
    for (int i = 0; i < count; ++i) {
        if (quint8(m_buffer.at(i)) != 0xFF)
            ++m_discarded;
    }
    m_buffer.remove(0, count);
}
