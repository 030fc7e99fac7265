#pragma once

#include "RadarProtocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

// Reads the radar server's record files: one message per line in hex digits.
// A radar packet's line is the 12-byte time stamp followed by the packet
// content (no start sequence, XOR byte or stop sequence); the five-byte
// refusals that the server sent to its clients have no stamp. Bytes in,
// (stamp time, packet content) out, with one warning per line it cannot use.
class RecordFileReader
{
public:
    enum class LineKind {
        DataPacket,
        Response,  // content that begins with an acknowledge record
        Refusal,   // the server's five-byte busy reply to a client
        Blank,
        Malformed,
    };

    struct Line
    {
        LineKind kind = LineKind::Blank;
        QDateTime time;               // packets only: the stamp, in UTC
        QByteArray content;           // packets only
        QString problem;              // malformed only: why
        bool otherProtocol = false;   // the identifiers are those of the other protocol version
    };

    struct Packet
    {
        QDateTime time;
        QByteArray content;
        int lineNumber = 0;
    };

    explicit RecordFileReader(const RadarProtocol &protocol);

    Line parseLine(const QByteArray &text) const;

    // Keeps the data packets of a file. False with lastComment when it cannot be read.
    bool readFile(const QString &path);
    // The same for bytes already in memory; `fileName` names them in warnings.
    void readBytes(const QByteArray &bytes, const QString &fileName);

    const QVector<Packet> &packets() const { return m_packets; }
    int responseCount() const { return m_responses; }
    int refusalCount() const { return m_refusals; }
    int malformedCount() const { return m_malformed; }
    // More than half of the packets carry the other protocol version's identifiers.
    bool looksLikeOtherProtocol() const;
    QString lastComment() const { return m_lastComment; }

private:
    bool isAckId(const QByteArray &bytes, const RadarProtocol &protocol) const;

    RadarProtocol m_protocol;
    RadarProtocol m_otherProtocol;
    QVector<Packet> m_packets;
    int m_responses = 0;
    int m_refusals = 0;
    int m_malformed = 0;
    int m_otherProtocolLines = 0;
    QString m_lastComment;
};
