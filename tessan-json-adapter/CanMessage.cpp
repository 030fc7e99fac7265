#include "CanMessage.h"

CanMessage::CanMessage(quint16 id, quint8 length, const void *data, bool reverseByteOrder)
    : m_id(id)
    , m_length(qMin(length, s_maxLength))
{
    if (data && m_length > 0)
        doCopyData(m_data, data, m_length, reverseByteOrder);
}

std::unique_ptr<CanMessage> CanMessage::extract(const void *data, int size)
{
    if (!data || size <= 2)
        return nullptr;
    const auto *bytes = static_cast<const quint8 *>(data);
    const quint8 length = bytes[2];
    if (length > s_maxLength || size < length + 3)
        return nullptr;
    const quint16 id = quint16((bytes[0] << 8) | bytes[1]);
    return std::make_unique<CanMessage>(id, length, bytes + 3, true);
}

CanMessage CanMessage::fromValue(quint16 id, quint64 value)
{
    quint8 bytes[s_maxLength];
    for (int i = 0; i < s_maxLength; ++i)
        bytes[i] = quint8((value >> (8 * i)) & 0xFF);
    return CanMessage(id, s_maxLength, bytes, false);
}

quint8 CanMessage::dataByte(int index) const
{
    return index >= 0 && index < m_length ? m_data[index] : 0;
}

quint64 CanMessage::value() const
{
    quint64 result = 0;
    for (int i = 0; i < m_length; ++i)
        result |= quint64(m_data[i]) << (8 * i);
    return result;
}

QByteArray CanMessage::serialize() const
{
    QByteArray bytes;
    bytes.reserve(m_length + 3);
    bytes.append(char((m_id >> 8) & 0xFF));
    bytes.append(char(m_id & 0xFF));
    bytes.append(char(m_length));
    for (int i = m_length - 1; i >= 0; --i)
        bytes.append(char(m_data[i]));
    return bytes;
}

bool CanMessage::operator==(const CanMessage &other) const
{
    if (m_id != other.m_id || m_length != other.m_length)
        return false;
    for (int i = 0; i < m_length; ++i) {
        if (m_data[i] != other.m_data[i])
            return false;
    }
    return true;
}

void CanMessage::doCopyData(void *destination, const void *source, quint8 length, bool reverseByteOrder) const
{
    auto *to = static_cast<quint8 *>(destination);
    const auto *from = static_cast<const quint8 *>(source);
    for (int i = 0; i < length; ++i)
        to[i] = reverseByteOrder ? from[length - 1 - i] : from[i];
}
