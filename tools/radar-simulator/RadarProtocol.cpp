/*
 * Gives each protocol version its constants. The six four-byte packet delimiters are chosen by
 * testing for Kelm, and each record identifier is a fixed Velk value less canIdShift, so Velk and
 * any other value share the same numbers.
 */
#include "RadarProtocol.h"

namespace {

QByteArray sequence(quint8 b0, quint8 b1, quint8 b2, quint8 b3)
{
    // Converting to char keeps bytes above 0x7F as the same bit patterns.
    const char bytes[4] = {char(b0), char(b1), char(b2), char(b3)};
    return QByteArray(bytes, 4);
}

} // namespace

RadarProtocol::RadarProtocol(Version version)
    : m_version(version)
{
}

bool RadarProtocol::fromName(const QString &name, Version *version)
{
    // Surrounding spaces and letter case are ignored, so " KELM " is accepted; on failure *version
    // is left untouched.
    const QString lower = name.trimmed().toLower();
    if (lower == QLatin1String("velk")) {
        *version = Velk;
        return true;
    }
    if (lower == QLatin1String("kelm")) {
        *version = Kelm;
        return true;
    }
    return false;
}

QString RadarProtocol::name() const
{
    // Any version other than Kelm is named Velk.
    return m_version == Kelm ? QStringLiteral("Kelm") : QStringLiteral("Velk");
}

QByteArray RadarProtocol::startSeqCommand() const
{
    return m_version == Kelm ? sequence(0xAA, 0xAB, 0xAC, 0xAD) : sequence(0xAA, 0xBA, 0xCA, 0xDA);
}

QByteArray RadarProtocol::stopSeqCommand() const
{
    return m_version == Kelm ? sequence(0xDA, 0xDB, 0xDC, 0xDD) : sequence(0xAD, 0xBD, 0xCD, 0xDD);
}

QByteArray RadarProtocol::startSeqResponse() const
{
    return m_version == Kelm ? sequence(0xBA, 0xBB, 0xBC, 0xBD) : sequence(0xAB, 0xBB, 0xCB, 0xDB);
}

QByteArray RadarProtocol::stopSeqResponse() const
{
    return m_version == Kelm ? sequence(0xFA, 0xFB, 0xFC, 0xFD) : sequence(0xAF, 0xBF, 0xCF, 0xDF);
}

QByteArray RadarProtocol::startSeqRadarData() const
{
    return m_version == Kelm ? sequence(0xCA, 0xCB, 0xCC, 0xCD) : sequence(0xAC, 0xBC, 0xCC, 0xDC);
}

QByteArray RadarProtocol::stopSeqRadarData() const
{
    return m_version == Kelm ? sequence(0xEA, 0xEB, 0xEC, 0xED) : sequence(0xAE, 0xBE, 0xCE, 0xDE);
}

// Example: the acknowledge identifier is 0x4F0 for Velk and 0x3F0 for Kelm.
quint16 RadarProtocol::ackMessageCanId() const { return quint16(0x4F0 - canIdShift()); }
quint16 RadarProtocol::synchronizationCanId() const { return quint16(0x3FF - canIdShift()); }
quint16 RadarProtocol::sensorControlCanId() const { return quint16(0x600 - canIdShift()); }
quint16 RadarProtocol::objectControlCanId() const { return quint16(0x601 - canIdShift()); }
// Road objects use 0x610..0x64F for Velk and 0x510..0x54F for Kelm.
quint16 RadarProtocol::roadObjectCanIdMin() const { return quint16(0x610 - canIdShift()); }
quint16 RadarProtocol::roadObjectCanIdMax() const { return quint16(0x64F - canIdShift()); }
quint16 RadarProtocol::udtResponseCanId() const { return quint16(0x500 - canIdShift()); }
quint16 RadarProtocol::radarSetupCanId() const { return quint16(0x4A0 - canIdShift()); }
quint16 RadarProtocol::commandCanId() const { return quint16(0x4F2 - canIdShift()); }
