#pragma once

#include <QByteArray>
#include <QtGlobal>

// One CAN-style record as it travels inside a radar packet: identifier (two
// bytes, most significant first), data length (0 to 8) and the data bytes.
// The data bytes are held as one number, `value`, read big-endian from the
// wire, so bit 0 is the least significant bit of the last data byte; every
// field of the radar's messages is a bit range of that number.
class CanRecord
{
public:
    static constexpr int s_headerSize = 3;
    static constexpr quint8 s_maxLength = 8;

    CanRecord() = default;
    CanRecord(quint16 id, quint64 value, quint8 length = s_maxLength);

    // Reads the record that starts at `offset`. False when the bytes there form
    // no complete record (too few bytes, or a length above 8).
    static bool extract(const QByteArray &data, int offset, CanRecord *record);

    quint16 id() const { return m_id; }
    quint8 length() const { return m_length; }
    quint64 value() const { return m_value; }
    // Size of the record on the wire.
    int size() const { return s_headerSize + m_length; }

    QByteArray serialize() const;

    bool operator==(const CanRecord &other) const;

private:
    quint16 m_id = 0;
    quint8 m_length = 0;
    quint64 m_value = 0;
};
