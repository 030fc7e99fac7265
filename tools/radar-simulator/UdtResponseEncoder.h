#pragma once

#include "CanRecord.h"

#include <QByteArray>
#include <QVector>

class RadarPosition;

// Builds the answer groups that the radar sends for get commands: UDT response
// records, each tagged with a 16-bit key in its lowest bits, that together carry
// one value. A group is only understood when all its records arrive in one packet.
class UdtResponseEncoder
{
public:
    static constexpr quint16 s_setupKey0 = 0x80;
    static constexpr quint16 s_setupKey1 = 0x90;
    static constexpr quint16 s_setupKey2 = 0xA0;
    static constexpr quint16 s_readParamKey0 = 0x2B1B;
    static constexpr quint16 s_readParamKey1 = 0x2B1C;
    static constexpr quint16 s_readParamKey2 = 0x2B1D;
    static constexpr quint16 s_hardwareInfoFirstKey = 0x6A;
    static constexpr quint16 s_firmwareInfoFirstKey = 0x33;
    // Device information texts are cut to this many bytes (six per record, four records).
    static constexpr int s_deviceInfoBytes = 24;

    // Response types of a read parameter answer.
    enum ValueType : quint8 { IntegerValue = 2, FixedValue = 3 };

    static QVector<CanRecord> positionGroup(quint16 udtCanId, const RadarPosition &position);
    static QVector<CanRecord> readParamGroup(quint16 udtCanId, quint8 action, ValueType type,
                                             quint8 paramNumber, qint32 value);
    static QVector<CanRecord> deviceInfoGroup(quint16 udtCanId, quint16 firstKey, const QByteArray &text);
};
