#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// The four-byte acknowledge record with which the radar (or the radar server,
// when it refuses a command) answers a command: identifier, an extra byte that
// is kept but not interpreted, and the code (0 success, 255 busy, else refusal).
class AckMessage
{
public:
    static constexpr int s_size = 4;

    AckMessage() = default;
    AckMessage(quint16 messageId, quint8 extraByte, quint8 ackCode);

    // Parses one record at the start of a buffer and returns it as a new object
    // that the caller owns and deletes; null when fewer than four bytes are left
    // or the identifier is not one of `acceptedIds`.
    static AckMessage *extract(const void *buffer, int size, const QList<quint16> &acceptedIds);

    QByteArray serialize() const;

    bool operator==(const AckMessage &other) const;
    bool operator!=(const AckMessage &other) const { return !(*this == other); }

    quint16 id = 0;
    quint8 extra = 0;
    quint8 code = 0;
};
