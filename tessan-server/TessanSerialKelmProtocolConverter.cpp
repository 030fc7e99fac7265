/*
 * Hands the Kelm framing's fixed byte sequences to the converter interface. Each accessor returns
 * a reference to one file-level static constant, so every call and every instance gets the same
 * object. That object stays valid for the whole program, and no bytes are built per call.
 */
#include "TessanSerialKelmProtocolConverter.h"

// Start and stop markers come in three kinds, for commands, responses and radar data, each four
// bytes long. The acknowledge identifier is two bytes long.
const QByteArray TessanSerialKelmProtocolConverter::s_startSeqCommand = QByteArray::fromHex("aaabacad");
const QByteArray TessanSerialKelmProtocolConverter::s_startSeqResponse = QByteArray::fromHex("babbbcbd");
const QByteArray TessanSerialKelmProtocolConverter::s_startSeqRadarData = QByteArray::fromHex("cacbcccd");
const QByteArray TessanSerialKelmProtocolConverter::s_stopSeqCommand = QByteArray::fromHex("dadbdcdd");
const QByteArray TessanSerialKelmProtocolConverter::s_stopSeqResponse = QByteArray::fromHex("fafbfcfd");
const QByteArray TessanSerialKelmProtocolConverter::s_stopSeqRadarData = QByteArray::fromHex("eaebeced");
const QByteArray TessanSerialKelmProtocolConverter::s_idSeqAckMessage = QByteArray::fromHex("03f0");

TessanSerialKelmProtocolConverter::TessanSerialKelmProtocolConverter(QObject *parent)
    : ITessanSerialConnectionConverter(parent)
{
}

TessanSerialKelmProtocolConverter::~TessanSerialKelmProtocolConverter() = default;

// A reference to the static is returned, never a temporary, so callers may keep it beyond the
// call.
const QByteArray &TessanSerialKelmProtocolConverter::startSeqCommand() const
{
    return s_startSeqCommand;
}

const QByteArray &TessanSerialKelmProtocolConverter::startSeqResponse() const
{
    return s_startSeqResponse;
}

const QByteArray &TessanSerialKelmProtocolConverter::startSeqRadarData() const
{
    return s_startSeqRadarData;
}

const QByteArray &TessanSerialKelmProtocolConverter::stopSeqCommand() const
{
    return s_stopSeqCommand;
}

const QByteArray &TessanSerialKelmProtocolConverter::stopSeqResponse() const
{
    return s_stopSeqResponse;
}

const QByteArray &TessanSerialKelmProtocolConverter::stopSeqRadarData() const
{
    return s_stopSeqRadarData;
}

const QByteArray &TessanSerialKelmProtocolConverter::idSeqAckMessage() const
{
    return s_idSeqAckMessage;
}
