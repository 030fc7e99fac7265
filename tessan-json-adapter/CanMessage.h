#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

// One CAN-style record of a radar message: identifier, length and up to eight
// data bytes. The data bytes are kept in reverse transmission order, so that for
// a record of length 8 the bytes read as a little-endian number equal the bytes
// on the wire read as a big-endian number: value() gives that number.
class CanMessage
{
public:
    static constexpr quint8 s_maxLength = 8;

    CanMessage(quint16 id, quint8 length, const void *data, bool reverseByteOrder);

    // Parses one record at the start of a buffer; null when the buffer holds no
    // complete record. The record occupies length() + 3 bytes of the buffer.
    static std::unique_ptr<CanMessage> extract(const void *data, int size);
    // A record of length 8 whose data bytes carry `value` most significant byte first on the wire.
    static CanMessage fromValue(quint16 id, quint64 value);

    quint16 id() const { return m_id; }
    quint8 length() const { return m_length; }
    // Data byte `index` in memory order (0 is the last transmitted byte); 0 beyond length().
    quint8 dataByte(int index) const;
    // The data bytes as one number, data byte 0 least significant.
    quint64 value() const;

    QByteArray serialize() const;

    bool operator==(const CanMessage &other) const;
    bool operator!=(const CanMessage &other) const { return !(*this == other); }

private:
    void doCopyData(void *destination, const void *source, quint8 length, bool reverseByteOrder) const;

    quint16 m_id = 0;
    quint8 m_length = 0;
    quint8 m_data[s_maxLength] = {};
};
