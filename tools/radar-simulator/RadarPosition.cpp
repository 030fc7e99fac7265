/*
 * Decodes the three setup messages into raw fields and formats the position for logs. Each part
 * overwrites only its own fields, so parts may come in any order or alone.
 */
#include "RadarPosition.h"

namespace {

constexpr quint32 s_distanceMask = 0x1FFFF; // 17 bits of centimetres

} // namespace

bool RadarPosition::applySetupMessage(quint64 value)
{
    // The top byte selects the part.
    switch (quint8(value >> 56)) {
    case 0x00: // part A: lateral and longitudinal offsets
        // Bit 55 y sign, bits 32..48 y centimetres, bit 31 x sign, bits 8..24 x centimetres.
        m_yNegative = (value >> 55) & 1;
        m_yRaw = quint32(value >> 32) & s_distanceMask;
        m_xNegative = (value >> 31) & 1;
        m_xRaw = quint32(value >> 8) & s_distanceMask;
        return true;
    case 0x10: // part B: altitude, azimuth and height
        // Altitude bits 40..55, azimuth 24..39, height sign bit 23, height centimetres 0..16.
        m_altitudeRaw = quint16(value >> 40);
        m_azimuthRaw = quint16(value >> 24);
        m_heightNegative = (value >> 23) & 1;
        m_heightRaw = quint32(value) & s_distanceMask;
        return true;
    case 0x20: // part C: roll
        // Roll is the low 16 bits.
        m_rollRaw = quint16(value);
        return true;
    default:
        return false;
    }
}

QString RadarPosition::toText() const
{
    return QStringLiteral("height %1 m, x offset %2 m, y offset %3 m, azimuth %4 deg, altitude %5 deg, roll %6 deg")
        .arg(height(), 0, 'f', 2)
        .arg(xOffset(), 0, 'f', 2)
        .arg(yOffset(), 0, 'f', 2)
        .arg(azimuth(), 0, 'f', 2)
        .arg(altitude(), 0, 'f', 2)
        .arg(roll(), 0, 'f', 2);
}
