#pragma once

#include <QString>
#include <QtGlobal>

// The radar's mounting position as the radar keeps it: distances in centimetres
// with a separate sign, angles in hundredths of a degree from 0 to 359.99.
// It is written by three setup messages (told apart by their top byte) and read
// back as the setup response group.
class RadarPosition
{
public:
    // Applies one setup message (the record's 64-bit value); false for an unknown part.
    bool applySetupMessage(quint64 value);

    // Distances in m and angles in degrees, angles above 180 as negative values.
    double height() const { return signedDistance(m_heightRaw, m_heightNegative); }
    double xOffset() const { return signedDistance(m_xRaw, m_xNegative); }
    double yOffset() const { return signedDistance(m_yRaw, m_yNegative); }
    double azimuth() const { return signedAngle(m_azimuthRaw); }
    double altitude() const { return signedAngle(m_altitudeRaw); }
    double roll() const { return signedAngle(m_rollRaw); }

    quint32 heightRaw() const { return m_heightRaw; }
    bool heightNegative() const { return m_heightNegative; }
    quint32 xRaw() const { return m_xRaw; }
    bool xNegative() const { return m_xNegative; }
    quint32 yRaw() const { return m_yRaw; }
    bool yNegative() const { return m_yNegative; }
    quint16 azimuthRaw() const { return m_azimuthRaw; }
    quint16 altitudeRaw() const { return m_altitudeRaw; }
    quint16 rollRaw() const { return m_rollRaw; }

    QString toText() const;

private:
    static double signedDistance(quint32 raw, bool negative) { return (negative ? -0.01 : 0.01) * raw; }
    static double signedAngle(quint16 raw) { return raw * 0.01 > 180.0 ? raw * 0.01 - 360.0 : raw * 0.01; }

    // A radar mounted 6 m above the road, looking straight along it.
    quint32 m_heightRaw = 600;
    bool m_heightNegative = false;
    quint32 m_xRaw = 0;
    bool m_xNegative = false;
    quint32 m_yRaw = 0;
    bool m_yNegative = false;
    quint16 m_azimuthRaw = 0;
    quint16 m_altitudeRaw = 0;
    quint16 m_rollRaw = 0;
};
