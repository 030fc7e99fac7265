#pragma once

#include <QByteArray>
#include <QtGlobal>

// Builds the CAN-style records inside the radar's messages (the content of a
// radar packet, which the radar server forwards after its date-time stamp).
class RadarMessageBuilder
{
public:
    // A record: identifier, length and the data bytes as given.
    static QByteArray record(quint16 id, const QByteArray &data);
    // A record of length 8 whose data bytes carry `value` most significant byte first.
    static QByteArray record(quint16 id, quint64 value);

    // A road object record from its raw field values.
    static QByteArray roadObject(quint16 id, quint8 objectId, int rawLength, int rawYSpeed, int rawXSpeed,
                                 int rawYRange, int rawXRange);
    // A sensor control record with the uptime in milliseconds.
    static QByteArray uptime(quint16 id, quint32 milliseconds);
    // An object control record with the cycle number.
    static QByteArray cycle(quint16 id, quint32 number);
    // A UDT response record: key in bits 0-15, `data` in bits 16-63.
    static QByteArray udt(quint16 id, quint16 key, quint64 data);
    // An acknowledge record.
    static QByteArray ack(quint16 id, quint8 code);
};
