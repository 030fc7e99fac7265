#pragma once

#include <QByteArray>
#include <QDateTime>

// Radar serial packets of both protocol versions as test fixtures, from the
// protocol's literal byte sequences: radar data and response packets with a
// correct (or a chosen) XOR byte, command packets, and date-time stamps.
class RadarPacketBuilder
{
public:
    enum Version { Velk = 0, Kelm = 1 };

    static QByteArray startCommand(int version);
    static QByteArray startResponse(int version);
    static QByteArray startData(int version);
    static QByteArray stopCommand(int version);
    static QByteArray stopResponse(int version);
    static QByteArray stopData(int version);
    static QByteArray ackId(int version);

    static char xorOf(const QByteArray &bytes);

    static QByteArray dataPacket(int version, const QByteArray &content);
    static QByteArray dataPacketWithXor(int version, const QByteArray &content, char xorByte);
    static QByteArray responsePacket(int version, const QByteArray &content);
    // What the radar receives for a client's command.
    static QByteArray commandPacket(int version, const QByteArray &message);
    // The five-byte busy reply to a client whose command was refused.
    static QByteArray rejectMessage(int version);

    // The 12-byte "#DT" date-time stamp of a moment (written in UTC).
    static QByteArray stamp(const QDateTime &moment);
};
