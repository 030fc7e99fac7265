/*
 * Encodes the radar's records as bytes: a big-endian 16-bit identifier, one length byte, then the
 * data. The typed builders pack their fields into one 64-bit value, which record(id, value)
 * spreads over eight data bytes, most significant first.
 */
#include "RadarMessageBuilder.h"

QByteArray RadarMessageBuilder::record(quint16 id, const QByteArray &data)
{
    QByteArray bytes;
    bytes.append(char((id >> 8) & 0xFF));
    bytes.append(char(id & 0xFF));
    bytes.append(char(data.size()));
    bytes.append(data);
    return bytes;
}

QByteArray RadarMessageBuilder::record(quint16 id, quint64 value)
{
    QByteArray data;
    // Shifts of 56, 48, ..., 0 give eight bytes; a value of 0x0102 yields 00 00 00 00 00 00 01 02.
    for (int shift = 56; shift >= 0; shift -= 8)
        data.append(char((value >> shift) & 0xFF));
    return record(id, data);
}

QByteArray RadarMessageBuilder::roadObject(quint16 id, quint8 objectId, int rawLength, int rawYSpeed, int rawXSpeed,
                                           int rawYRange, int rawXRange)
{
    // Field widths 6+8+11+11+14+14 fill all 64 bits; masking keeps a negative raw value as two's
    // complement within its field, so a rawYSpeed of -1 becomes 0x7FF.
    const quint64 value = (quint64(objectId & 0x3F) << 58) | (quint64(rawLength & 0xFF) << 50)
                          | (quint64(rawYSpeed & 0x7FF) << 39) | (quint64(rawXSpeed & 0x7FF) << 28)
                          | (quint64(rawYRange & 0x3FFF) << 14) | quint64(rawXRange & 0x3FFF);
    return record(id, value);
}

QByteArray RadarMessageBuilder::uptime(quint16 id, quint32 milliseconds)
{
    return record(id, quint64(milliseconds) << 32);
}

QByteArray RadarMessageBuilder::cycle(quint16 id, quint32 number)
{
    return record(id, quint64(number) << 32);
}

QByteArray RadarMessageBuilder::udt(quint16 id, quint16 key, quint64 data)
{
    return record(id, (data << 16) | key);
}

QByteArray RadarMessageBuilder::ack(quint16 id, quint8 code)
{
    QByteArray bytes;
    bytes.append(char((id >> 8) & 0xFF));
    bytes.append(char(id & 0xFF));
    bytes.append(char(0));
    bytes.append(char(code));
    return bytes;
}
