#include "AckMessage.h"

AckMessage::AckMessage(quint16 id, quint8 extra, quint8 code)
    : m_id(id)
    , m_extra(extra)
    , m_code(code)
{
}

std::unique_ptr<AckMessage> AckMessage::extract(const void *data, int size, const QList<quint16> &acceptedIds)
{
    if (!data || size < s_size)
        return nullptr;
    const auto *bytes = static_cast<const quint8 *>(data);
    const quint16 id = quint16((bytes[0] << 8) | bytes[1]);
    if (!acceptedIds.contains(id))
        return nullptr;
    return std::make_unique<AckMessage>(id, bytes[2], bytes[3]);
}

QByteArray AckMessage::serialize() const
{
    QByteArray bytes;
    bytes.reserve(s_size);
    bytes.append(char((m_id >> 8) & 0xFF));
    bytes.append(char(m_id & 0xFF));
    bytes.append(char(m_extra));
    bytes.append(char(m_code));
    return bytes;
}

bool AckMessage::operator==(const AckMessage &other) const
{
    return m_id == other.m_id && m_extra == other.m_extra && m_code == other.m_code;
}
