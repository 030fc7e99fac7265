/*
 * Packs answer values into groups of 64-bit UDT records for the given CAN id. Each record keeps
 * its 16-bit key in the low bits and its data fields above that at fixed bit positions. Each
 * method returns its records in key order, so they can be sent together as one group.
 */
#include "UdtResponseEncoder.h"

#include "RadarPosition.h"

namespace {

constexpr quint64 s_offsetMask = 0x3FFFF; // offsets have 18-bit fields in the answer
// Height keeps 17 bits, so its sign flag sits at bit 33, just above them.
constexpr quint64 s_heightMask = 0x1FFFF;
constexpr quint64 s_validParameter = 1;

} // namespace

QVector<CanRecord> UdtResponseEncoder::positionGroup(quint16 udtCanId, const RadarPosition &position)
{
    // Key in bits 0 to 15, x magnitude in 24 to 41 with its sign at 42, and y magnitude in 44 to
    // 61 with its sign at 62. The masks stop a large raw value from spilling into a sign bit or
    // the next field.
    const quint64 v0 = s_setupKey0
        | ((position.xRaw() & s_offsetMask) << 24)
        | (quint64(position.xNegative()) << 42)
        | ((position.yRaw() & s_offsetMask) << 44)
        | (quint64(position.yNegative()) << 62);
    // Key in bits 0 to 15, followed by azimuth, altitude and roll at bits 16, 32 and 48.
    const quint64 v1 = s_setupKey1
        | (quint64(position.azimuthRaw()) << 16)
        | (quint64(position.altitudeRaw()) << 32)
        | (quint64(position.rollRaw()) << 48);
    const quint64 v2 = s_setupKey2
        | ((position.heightRaw() & s_heightMask) << 16)
        | (quint64(position.heightNegative()) << 33);
    return {CanRecord(udtCanId, v0), CanRecord(udtCanId, v1), CanRecord(udtCanId, v2)};
}

QVector<CanRecord> UdtResponseEncoder::readParamGroup(quint16 udtCanId, quint8 action, ValueType type,
                                                      quint8 paramNumber, qint32 value)
{
    // Bit 32 marks the parameter valid; action, value type and parameter number take the bytes at
    // bits 40, 48 and 56.
    const quint64 v1 = s_readParamKey1
        | (s_validParameter << 32)
        | (quint64(action) << 40)
        | (quint64(type) << 48)
        | (quint64(paramNumber) << 56);
    // The value goes in as its 32-bit two's complement in bits 32 to 63, so -1 fills all of them
    // with ones.
    const quint64 v2 = s_readParamKey2 | (quint64(quint32(value)) << 32);
    // The first record carries its key and nothing else.
    return {CanRecord(udtCanId, s_readParamKey0), CanRecord(udtCanId, v1), CanRecord(udtCanId, v2)};
}

QVector<CanRecord> UdtResponseEncoder::deviceInfoGroup(quint16 udtCanId, quint16 firstKey, const QByteArray &text)
{
    // Six text bytes per record above the key, the first byte lowest; unused bytes are zero.
    QByteArray bytes = text.left(s_deviceInfoBytes);
    // A short text is padded with zero bytes to the full 24; a longer one has already been cut by
    // left.
    bytes.append(QByteArray(s_deviceInfoBytes - bytes.size(), '\0'));
    QVector<CanRecord> group;
    // Record number part gets key firstKey + part, so a group uses four consecutive keys. For the
    // text "AB", the first record has 'A' in bits 16 to 23, 'B' in bits 24 to 31, and zeros above.
    for (int part = 0; part < 4; ++part) {
        quint64 value = quint16(firstKey + part);
        for (int i = 0; i < 6; ++i)
            value |= quint64(quint8(bytes.at(part * 6 + i))) << (16 + 8 * i);
        group.append(CanRecord(udtCanId, value));
    }
    return group;
}
