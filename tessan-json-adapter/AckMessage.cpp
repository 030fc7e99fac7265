/*
 * Converts the four-byte acknowledge record between raw bytes and fields: the identifier travels
 * most significant byte first, then the extra byte and the code, and serialize writes exactly the
 * layout extract reads.
 */
#include "AckMessage.h"

AckMessage::AckMessage(quint16 messageId, quint8 extraByte, quint8 ackCode)
    : id(messageId)
    , extra(extraByte)
    , code(ackCode)
{
}

AckMessage *AckMessage::extract(const void *buffer, int size, const QList<quint16> &acceptedIds)
{
    if (!buffer || size < s_size)
        return nullptr;
    const auto *bytes = static_cast<const quint8 *>(buffer);
    // Bytes 0x01 0x23 give identifier 0x0123; bytes beyond the first four are not read.
    const quint16 messageId = quint16((bytes[0] << 8) | bytes[1]);
    if (!acceptedIds.contains(messageId))
        return nullptr;
    return new AckMessage(messageId, bytes[2], bytes[3]);
}

QByteArray AckMessage::serialize() const
{
    QByteArray bytes;
    bytes.reserve(s_size);
    bytes.append(char((id >> 8) & 0xFF));
    bytes.append(char(id & 0xFF));
    bytes.append(char(extra));
    bytes.append(char(code));
    return bytes;
}

bool AckMessage::operator==(const AckMessage &other) const
{
    return id == other.id && extra == other.extra && code == other.code;
}
