#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The constants of one radar protocol version: the byte sequences that open and
// close the packets on the serial line and the identifiers of the CAN-style
// records inside them. The two versions differ only in these values.
class RadarProtocol
{
public:
    enum Version { Velk = 0, Kelm = 1 };

    explicit RadarProtocol(Version version = Velk);

    // Accepts "velk" or "kelm" in any letter case.
    static bool fromName(const QString &name, Version *version);

    Version version() const { return m_version; }
    QString name() const;

    QByteArray startSeqCommand() const;
    QByteArray stopSeqCommand() const;
    QByteArray startSeqResponse() const;
    QByteArray stopSeqResponse() const;
    QByteArray startSeqRadarData() const;
    QByteArray stopSeqRadarData() const;

    quint16 ackMessageCanId() const;
    quint16 synchronizationCanId() const;
    quint16 sensorControlCanId() const;
    quint16 objectControlCanId() const;
    quint16 roadObjectCanIdMin() const;
    quint16 roadObjectCanIdMax() const;
    quint16 udtResponseCanId() const;
    quint16 radarSetupCanId() const;
    quint16 commandCanId() const;

private:
    // Every Kelm identifier is the Velk identifier less this amount.
    quint16 canIdShift() const { return m_version == Kelm ? 0x100 : 0; }

    Version m_version;
};
