/*
 * The Velk counterpart of the Kelm converter, with the same seven accessors. Each returns a const
 * reference to a static defined here, so the bytes are made once before main runs and no call
 * builds them anew.
 */
#include "TessanSerialVelkProtocolConverter.h"

// The values are fixed per radar version. TessanServer creates this class when radar_protocol is
// the Velk version and the Kelm class otherwise, so only one set is in use at a time.
const QByteArray TessanSerialVelkProtocolConverter::s_startSeqCommand = QByteArray::fromHex("aabacada");
const QByteArray TessanSerialVelkProtocolConverter::s_startSeqResponse = QByteArray::fromHex("abbbcbdb");
const QByteArray TessanSerialVelkProtocolConverter::s_startSeqRadarData = QByteArray::fromHex("acbcccdc");
const QByteArray TessanSerialVelkProtocolConverter::s_stopSeqCommand = QByteArray::fromHex("adbdcddd");
const QByteArray TessanSerialVelkProtocolConverter::s_stopSeqResponse = QByteArray::fromHex("afbfcfdf");
const QByteArray TessanSerialVelkProtocolConverter::s_stopSeqRadarData = QByteArray::fromHex("aebecede");
const QByteArray TessanSerialVelkProtocolConverter::s_idSeqAckMessage = QByteArray::fromHex("04f0");

TessanSerialVelkProtocolConverter::TessanSerialVelkProtocolConverter(QObject *parent)
    : ITessanSerialConnectionConverter(parent)
{
}

TessanSerialVelkProtocolConverter::~TessanSerialVelkProtocolConverter() = default;

// The base class reads the markers only through these overrides, so changing a value here changes
// only the Velk framing.
const QByteArray &TessanSerialVelkProtocolConverter::startSeqCommand() const
{
    return s_startSeqCommand;
}

const QByteArray &TessanSerialVelkProtocolConverter::startSeqResponse() const
{
    return s_startSeqResponse;
}

const QByteArray &TessanSerialVelkProtocolConverter::startSeqRadarData() const
{
    return s_startSeqRadarData;
}

const QByteArray &TessanSerialVelkProtocolConverter::stopSeqCommand() const
{
    return s_stopSeqCommand;
}

const QByteArray &TessanSerialVelkProtocolConverter::stopSeqResponse() const
{
    return s_stopSeqResponse;
}

const QByteArray &TessanSerialVelkProtocolConverter::stopSeqRadarData() const
{
    return s_stopSeqRadarData;
}

const QByteArray &TessanSerialVelkProtocolConverter::idSeqAckMessage() const
{
    return s_idSeqAckMessage;
}
