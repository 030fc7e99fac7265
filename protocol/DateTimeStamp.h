#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>

// The 12-byte date-time stamp in front of every chunk of line data from the
// serial port server and every radar message from the radar server:
// "#DT", day, month, year (LE 16-bit), hour, minute, second, milliseconds
// (LE 16-bit), all UTC.
struct DateTimeStamp
{
    static constexpr int s_size = 12;

    static QByteArray marker() { return QByteArrayLiteral("#DT"); }

    // The stamp of a moment, converted to UTC first.
    static QByteArray encode(const QDateTime &moment)
    {
        const QDateTime utc = moment.toUTC();
        const QDate date = utc.date();
        const QTime time = utc.time();
        const auto year = quint16(date.year());
        const auto msec = quint16(time.msec());

        QByteArray stamp = marker();
        stamp.reserve(s_size);
        stamp.append(char(date.day()));
        stamp.append(char(date.month()));
        stamp.append(char(year & 0xFF));
        stamp.append(char((year >> 8) & 0xFF));
        stamp.append(char(time.hour()));
        stamp.append(char(time.minute()));
        stamp.append(char(time.second()));
        stamp.append(char(msec & 0xFF));
        stamp.append(char((msec >> 8) & 0xFF));
        return stamp;
    }

    // True when `data` is long enough for a stamp and begins with its marker.
    static bool startsWithStamp(const QByteArray &data)
    {
        return data.size() >= s_size && data.startsWith(marker());
    }

    // The moment of a stamp (the first 12 bytes of `stamp`) in UTC; an invalid
    // date-time for a short stamp, a missing marker or fields that form no date.
    static QDateTime decode(const QByteArray &stamp)
    {
        if (!startsWithStamp(stamp))
            return QDateTime();
        const auto *bytes = reinterpret_cast<const quint8 *>(stamp.constData());
        const QDate date(bytes[5] | (bytes[6] << 8), bytes[4], bytes[3]);
        const QTime time(bytes[7], bytes[8], bytes[9], bytes[10] | (bytes[11] << 8));
        if (!date.isValid() || !time.isValid())
            return QDateTime();
        return QDateTime(date, time, Qt::UTC);
    }
};
