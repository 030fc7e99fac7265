#pragma once

#include <QByteArray>
#include <QtGlobal>

// One CAN-style record of a radar message: identifier, length and up to eight
// data bytes. The data bytes are kept in reverse transmission order, so that for
// a record of length 8 the bytes read as a little-endian number equal the bytes
// on the wire read as a big-endian number: value() gives that number.
class CanMessage
{
public:
    static constexpr quint8 s_maxLength = 8;

    CanMessage() = default;
    // Takes at most eight bytes from `source`; no source, or length 0, gives zero data bytes.
    CanMessage(quint16 messageId, quint8 dataLength, const void *source, bool reverseByteOrder);

    // Parses one record at the start of a buffer and returns it as a new object
    // that the caller owns and deletes; null when the buffer holds no complete
    // record. The record occupies length + 3 bytes of the buffer.
    static CanMessage *extract(const void *buffer, int size);
    // A record of length 8 whose data bytes carry `value` most significant byte first on the wire.
    static CanMessage fromValue(quint16 messageId, quint64 value);

    // The data bytes as one number, data[0] least significant.
    quint64 value() const;

    QByteArray serialize() const;

    bool operator==(const CanMessage &other) const;
    bool operator!=(const CanMessage &other) const { return !(*this == other); }

    quint16 id = 0;
    quint8 length = 0;
    // data[0] is the last transmitted data byte, data[length - 1] the first; bytes beyond length are 0.
    quint8 data[s_maxLength] = {};

private:
    void doCopyData(void *destination, const void *source, quint8 count, bool reverseByteOrder) const;
};
