/*
 * Assembles radar serial packets from per-version marker byte sequences: start marker, content, a
 * one-byte XOR check, stop marker. Data and response packets frame the content the same way with
 * different markers, command packets carry four leading 0xFF bytes, and stamp() passes straight to
 * DateTimeStamp.
 */
#include "RadarPacketBuilder.h"
#include "DateTimeStamp.h"

namespace {

// Only Kelm selects the second sequence; any other version, including an unknown number, gets the
// Velk one.
QByteArray pick(int version, const char *velk, const char *kelm)
{
    return QByteArray::fromHex(version == RadarPacketBuilder::Kelm ? kelm : velk);
}

} // namespace

QByteArray RadarPacketBuilder::startCommand(int version) { return pick(version, "aabacada", "aaabacad"); }
QByteArray RadarPacketBuilder::startResponse(int version) { return pick(version, "abbbcbdb", "babbbcbd"); }
QByteArray RadarPacketBuilder::startData(int version) { return pick(version, "acbcccdc", "cacbcccd"); }
QByteArray RadarPacketBuilder::stopCommand(int version) { return pick(version, "adbdcddd", "dadbdcdd"); }
QByteArray RadarPacketBuilder::stopResponse(int version) { return pick(version, "afbfcfdf", "fafbfcfd"); }
QByteArray RadarPacketBuilder::stopData(int version) { return pick(version, "aebecede", "eaebeced"); }
QByteArray RadarPacketBuilder::ackId(int version) { return pick(version, "04f0", "03f0"); }

// XOR of every byte, zero for an empty array; 01 02 03 gives 00, so appending this byte makes the
// whole run XOR to zero.
char RadarPacketBuilder::xorOf(const QByteArray &bytes)
{
    quint8 result = 0;
    for (const char byte : bytes)
        result ^= quint8(byte);
    return char(result);
}

QByteArray RadarPacketBuilder::dataPacket(int version, const QByteArray &content)
{
    return dataPacketWithXor(version, content, xorOf(content));
}

// Lets a test put a wrong check byte into an otherwise well-formed packet.
QByteArray RadarPacketBuilder::dataPacketWithXor(int version, const QByteArray &content, char xorByte)
{
    return startData(version) + content + xorByte + stopData(version);
}

QByteArray RadarPacketBuilder::responsePacket(int version, const QByteArray &content)
{
    return startResponse(version) + content + xorOf(content) + stopResponse(version);
}

QByteArray RadarPacketBuilder::commandPacket(int version, const QByteArray &message)
{
    return QByteArray(4, char(0xFF)) + startCommand(version) + message + xorOf(message) + stopCommand(version);
}

QByteArray RadarPacketBuilder::rejectMessage(int version)
{
    // Two identifier bytes, two fixed bytes and the XOR of those four make five bytes.
    const QByteArray record = ackId(version) + QByteArray::fromHex("00ff");
    return record + xorOf(record);
}

QByteArray RadarPacketBuilder::stamp(const QDateTime &moment)
{
    return DateTimeStamp::encode(moment);
}
