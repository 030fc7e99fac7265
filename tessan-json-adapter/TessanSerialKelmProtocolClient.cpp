/*
 * Supplies the fixed CAN identifiers of the Kelm protocol to the shared serial connection client
 * through its overrides. Each method returns a constant. Every identifier is exactly 0x100 below
 * its counterpart in the Velk client, for example 0x2FF against 0x3FF.
 */
#include "TessanSerialKelmProtocolClient.h"

TessanSerialKelmProtocolClient::TessanSerialKelmProtocolClient(QObject *parent)
    : ITessanSerialConnectionClient(parent)
{
}

TessanSerialKelmProtocolClient::~TessanSerialKelmProtocolClient() = default;

quint16 TessanSerialKelmProtocolClient::synchronizationCanId() const
{
    return 0x2FF;
}

quint16 TessanSerialKelmProtocolClient::sensorControlCanId() const
{
    return 0x500;
}

quint16 TessanSerialKelmProtocolClient::objectControlCanId() const
{
    return 0x501;
}

quint16 TessanSerialKelmProtocolClient::roadObjectCanIdMin() const
{
    // The road-object identifiers form a range from this minimum up to roadObjectCanIdMax().
    return 0x510;
}

quint16 TessanSerialKelmProtocolClient::roadObjectCanIdMax() const
{
    return 0x54F;
}

quint16 TessanSerialKelmProtocolClient::udtResponseCanId() const
{
    return 0x400;
}

quint16 TessanSerialKelmProtocolClient::radarSetupCanId() const
{
    return 0x3A0;
}

quint16 TessanSerialKelmProtocolClient::commandCanId() const
{
    return 0x3F2;
}

const QList<quint16> &TessanSerialKelmProtocolClient::ackMessageCanIds() const
{
    // The list is a function-local static built once, so the returned reference stays valid for
    // the life of the program.
    static const QList<quint16> ids = {0x3F0};
    return ids;
}
