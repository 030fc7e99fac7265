/*
 * Converts records between wire bytes and a header plus one big-endian number. extract checks that
 * a whole record lies at the offset before reading it, serialize writes the fields back in the
 * same order, and the constructor caps the length at 8 and masks the value to it.
 */
#include "CanRecord.h"

// Bits beyond the length are cleared, so records built from the same bytes compare equal: length 2
// with value 0x12345 keeps 0x2345. Length 8 skips the mask, since a 64-bit shift would be
// undefined.
CanRecord::CanRecord(quint16 id, quint64 value, quint8 length)
    : m_id(id)
    , m_length(qMin(length, s_maxLength))
    , m_value(m_length == s_maxLength ? value : value & ((quint64(1) << (8 * m_length)) - 1))
{
}

bool CanRecord::extract(const QByteArray &data, int offset, CanRecord *record)
{
    if (offset < 0 || data.size() - offset < s_headerSize)
        return false;
    const auto byteAt = [&data](int index) { return quint8(data.at(index)); };
    const quint8 length = byteAt(offset + 2);
    if (length > s_maxLength || data.size() - offset < s_headerSize + length)
        return false;
    quint64 value = 0;
    for (int i = 0; i < length; ++i)
        value = (value << 8) | byteAt(offset + s_headerSize + i);
    *record = CanRecord(quint16((byteAt(offset) << 8) | byteAt(offset + 1)), value, length);
    return true;
}

QByteArray CanRecord::serialize() const
{
    QByteArray bytes;
    bytes.reserve(size());
    bytes.append(char(m_id >> 8));
    bytes.append(char(m_id & 0xFF));
    bytes.append(char(m_length));
    for (int i = m_length - 1; i >= 0; --i)
        bytes.append(char((m_value >> (8 * i)) & 0xFF));
    return bytes;
}

bool CanRecord::operator==(const CanRecord &other) const
{
    return m_id == other.m_id && m_length == other.m_length && m_value == other.m_value;
}
