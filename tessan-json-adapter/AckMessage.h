#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <memory>

// The four-byte acknowledge record with which the radar (or the radar server,
// when it refuses a command) answers a command: identifier, an extra byte that
// is kept but not interpreted, and the code (0 success, 255 busy, else refusal).
class AckMessage
{
public:
    static constexpr int s_size = 4;

    AckMessage(quint16 id, quint8 extra, quint8 code);

    // Parses one record at the start of a buffer; null when fewer than four bytes
    // are left or the identifier is not one of `acceptedIds`.
    static std::unique_ptr<AckMessage> extract(const void *data, int size, const QList<quint16> &acceptedIds);

    quint16 id() const { return m_id; }
    quint8 extra() const { return m_extra; }
    quint8 code() const { return m_code; }

    QByteArray serialize() const;

    bool operator==(const AckMessage &other) const;
    bool operator!=(const AckMessage &other) const { return !(*this == other); }

private:
    quint16 m_id = 0;
    quint8 m_extra = 0;
    quint8 m_code = 0;
};
