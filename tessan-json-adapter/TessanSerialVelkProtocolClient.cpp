/*
 * Supplies the fixed CAN identifiers of the Velk protocol to the shared serial connection client
 * through its overrides. Each method returns a constant. Every identifier is exactly 0x100 above
 * its counterpart in the Kelm client, for example 0x600 against 0x500.
 */
#include "TessanSerialVelkProtocolClient.h"

TessanSerialVelkProtocolClient::TessanSerialVelkProtocolClient(QObject *parent)
    : ITessanSerialConnectionClient(parent)
{
}

TessanSerialVelkProtocolClient::~TessanSerialVelkProtocolClient() = default;

quint16 TessanSerialVelkProtocolClient::synchronizationCanId() const
{
    return 0x3FF;
}

quint16 TessanSerialVelkProtocolClient::sensorControlCanId() const
{
    return 0x600;
}

quint16 TessanSerialVelkProtocolClient::objectControlCanId() const
{
    return 0x601;
}

quint16 TessanSerialVelkProtocolClient::roadObjectCanIdMin() const
{
    // The road-object identifiers form a range from this minimum up to roadObjectCanIdMax().
    return 0x610;
}

quint16 TessanSerialVelkProtocolClient::roadObjectCanIdMax() const
{
    return 0x64F;
}

quint16 TessanSerialVelkProtocolClient::udtResponseCanId() const
{
    return 0x500;
}

quint16 TessanSerialVelkProtocolClient::radarSetupCanId() const
{
    return 0x4A0;
}

quint16 TessanSerialVelkProtocolClient::commandCanId() const
{
    return 0x4F2;
}

const QList<quint16> &TessanSerialVelkProtocolClient::ackMessageCanIds() const
{
    // The list is a function-local static built once, so the returned reference stays valid for
    // the life of the program.
    static const QList<quint16> ids = {0x4F0};
    return ids;
}
