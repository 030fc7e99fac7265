/*
 * Converts CAN-style records between wire bytes and fields: two identifier bytes most significant
 * first, a length byte, then the data. extract copies the data reversed and serialize writes it
 * reversed again, so a parsed record serializes to the same bytes; fromValue stores the number
 * unreversed, so value() returns it unchanged.
 */
#include "CanMessage.h"

CanMessage::CanMessage(quint16 messageId, quint8 dataLength, const void *source, bool reverseByteOrder)
    : id(messageId)
    , length(qMin(dataLength, s_maxLength))
{
    if (source && length > 0)
        doCopyData(data, source, length, reverseByteOrder);
}

CanMessage *CanMessage::extract(const void *buffer, int size)
{
    if (!buffer || size <= 2)
        return nullptr;
    const auto *bytes = static_cast<const quint8 *>(buffer);
    const quint8 dataLength = bytes[2];
    // A record of length 2 needs at least 5 bytes; a length byte above 8 is refused rather than
    // cut.
    if (dataLength > s_maxLength || size < dataLength + 3)
        return nullptr;
    const quint16 messageId = quint16((bytes[0] << 8) | bytes[1]);
    return new CanMessage(messageId, dataLength, bytes + 3, true);
}

CanMessage CanMessage::fromValue(quint16 messageId, quint64 value)
{
    quint8 bytes[s_maxLength];
    for (int i = 0; i < s_maxLength; ++i)
        bytes[i] = quint8((value >> (8 * i)) & 0xFF);
    return CanMessage(messageId, s_maxLength, bytes, false);
}

quint64 CanMessage::value() const
{
    quint64 result = 0;
    // For a record parsed from wire bytes 0x12 0x34, data holds 0x34 0x12 and the result is
    // 0x1234.
    for (int i = 0; i < length; ++i)
        result |= quint64(data[i]) << (8 * i);
    return result;
}

QByteArray CanMessage::serialize() const
{
    QByteArray bytes;
    bytes.reserve(length + 3);
    bytes.append(char((id >> 8) & 0xFF));
    bytes.append(char(id & 0xFF));
    bytes.append(char(length));
    for (int i = length - 1; i >= 0; --i)
        bytes.append(char(data[i]));
    return bytes;
}

bool CanMessage::operator==(const CanMessage &other) const
{
    if (id != other.id || length != other.length)
        return false;
    for (int i = 0; i < length; ++i) {
        if (data[i] != other.data[i])
            return false;
    }
    return true;
}

void CanMessage::doCopyData(void *destination, const void *source, quint8 count, bool reverseByteOrder) const
{
    auto *to = static_cast<quint8 *>(destination);
    const auto *from = static_cast<const quint8 *>(source);
    for (int i = 0; i < count; ++i)
        to[i] = reverseByteOrder ? from[count - 1 - i] : from[i];
}
