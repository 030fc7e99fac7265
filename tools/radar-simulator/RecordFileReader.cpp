/*
 * Turns record files into data packets: readFile loads a whole file and passes its bytes to
 * readBytes, which cuts them at newlines and classifies each line with parseLine. parseLine wants
 * an even count of hex digits, then tries a stampless refusal first, then demands a valid time
 * stamp and sorts the rest into responses and data packets. Only data packets are kept, with their
 * line numbers; responses, refusals, malformed lines and lines carrying the other protocol
 * version's identifiers are just counted. The counts are reset on every read and feed
 * looksLikeOtherProtocol.
 */
#include "RecordFileReader.h"
#include "log.h"

#include "DateTimeStamp.h"
#include "RadarPacketFramer.h"

#include <QFile>
#include <QFileInfo>

namespace {

// Two identifier bytes, a zero byte, 0xFF and the XOR byte of the first four.
constexpr int s_refusalSize = 5;

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Any version other than Velk maps to Velk.
RadarProtocol::Version otherVersion(RadarProtocol::Version version)
{
    return version == RadarProtocol::Velk ? RadarProtocol::Kelm : RadarProtocol::Velk;
}

} // namespace

RecordFileReader::RecordFileReader(const RadarProtocol &protocol)
    : m_protocol(protocol)
    , m_otherProtocol(otherVersion(protocol.version()))
{
}

// High byte first: an identifier 0x0123 matches input starting with bytes 01 23; input shorter
// than two bytes never matches.
bool RecordFileReader::isAckId(const QByteArray &bytes, const RadarProtocol &protocol) const
{
    const quint16 id = protocol.ackMessageCanId();
    return bytes.size() >= 2 && quint8(bytes.at(0)) == (id >> 8) && quint8(bytes.at(1)) == (id & 0xFF);
}

RecordFileReader::Line RecordFileReader::parseLine(const QByteArray &text) const
{
    // A line of nothing but whitespace stays Blank.
    Line line;
    const QByteArray digits = text.trimmed();
    if (digits.isEmpty())
        return line;

    // Every early return from here on leaves a Malformed line with its problem set.
    line.kind = LineKind::Malformed;
    for (int i = 0; i < digits.size(); ++i) {
        // The column counts within the trimmed text, so leading whitespace is not counted.
        if (!isHexDigit(digits.at(i))) {
            line.problem = QStringLiteral("character '%1' at column %2 is no hex digit")
                               .arg(QString::fromLatin1(digits.mid(i, 1)))
                               .arg(i + 1);
            return line;
        }
    }
    if (digits.size() % 2 != 0) {
        line.problem = QStringLiteral("odd number of hex digits (%1)").arg(digits.size());
        return line;
    }
    const QByteArray bytes = QByteArray::fromHex(digits);

    // Tried before the stamp checks because refusals carry no stamp; the size test makes the at(2)
    // to at(4) reads in range.
    if (bytes.size() == s_refusalSize && bytes.at(2) == '\0' && quint8(bytes.at(3)) == 0xFF
        && RadarPacketFramer::xorByte(bytes.left(4)) == quint8(bytes.at(4))
        && (isAckId(bytes, m_protocol) || isAckId(bytes, m_otherProtocol))) {
        line.kind = LineKind::Refusal;
        line.otherProtocol = isAckId(bytes, m_otherProtocol);
        return line;
    }
    if (bytes.size() < DateTimeStamp::s_size) {
        line.problem = QStringLiteral("%1 bytes, too short for a time stamp").arg(bytes.size());
        return line;
    }
    if (!DateTimeStamp::startsWithStamp(bytes)) {
        line.problem = QStringLiteral("no time stamp at the start");
        return line;
    }
    line.time = DateTimeStamp::decode(bytes);
    if (!line.time.isValid()) {
        line.problem = QStringLiteral("time stamp %1 is no valid date and time")
                           .arg(QString::fromLatin1(bytes.left(DateTimeStamp::s_size).toHex()));
        return line;
    }
    // Content may be empty when the line is exactly a stamp; it then matches no acknowledge
    // identifier and becomes a data packet.
    line.content = bytes.mid(DateTimeStamp::s_size);
    if (isAckId(line.content, m_protocol) || isAckId(line.content, m_otherProtocol)) {
        line.kind = LineKind::Response;
        line.otherProtocol = isAckId(line.content, m_otherProtocol);
        return line;
    }
    line.kind = LineKind::DataPacket;
    // A radar frame opens with its synchronization record.
    const quint16 otherSync = m_otherProtocol.synchronizationCanId();
    // Only the other version's synchronization identifier is tested, so a packet opening with
    // anything else counts as this version's.
    line.otherProtocol = line.content.size() >= 2 && quint8(line.content.at(0)) == (otherSync >> 8)
        && quint8(line.content.at(1)) == (otherSync & 0xFF);
    return line;
}

bool RecordFileReader::looksLikeOtherProtocol() const
{
    // Malformed lines are left out of the total: e.g. 3 other-version lines among 5 packets,
    // responses and refusals give 6 > 5, true; 2 give 4 > 5, false.
    return m_otherProtocolLines * 2 > m_packets.size() + m_responses + m_refusals;
}

bool RecordFileReader::readFile(const QString &path)
{
    // Reset before any failure, so a failed read leaves empty results rather than the previous
    // file's.
    m_packets.clear();
    m_responses = m_refusals = m_malformed = m_otherProtocolLines = 0;
    if (QFileInfo(path).isDir()) {
        m_lastComment = QStringLiteral("Unable to read record file \"%1\": it is a directory.").arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_lastComment = QStringLiteral("Unable to read record file \"%1\": %2.").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    // Checked after readAll because reading can fail partway through the file.
    if (file.error() != QFileDevice::NoError) {
        m_lastComment = QStringLiteral("Unable to read record file \"%1\": %2.").arg(path, file.errorString());
        return false;
    }
    readBytes(bytes, path);
    return true;
}

void RecordFileReader::readBytes(const QByteArray &bytes, const QString &fileName)
{
    m_packets.clear();
    m_responses = m_refusals = m_malformed = m_otherProtocolLines = 0;
    int lineNumber = 0;
    int start = 0;
    // A last line without a newline is still parsed; a trailing newline adds no empty line, since
    // start then equals the size and the loop ends.
    while (start < bytes.size()) {
        int end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        // Blank lines count too, so stored line numbers match the file's.
        ++lineNumber;
        const Line line = parseLine(bytes.mid(start, end - start));
        start = end + 1;
        if (line.otherProtocol)
            ++m_otherProtocolLines;
        switch (line.kind) {
        case LineKind::DataPacket:
            m_packets.append(Packet{line.time, line.content, lineNumber});
            break;
        case LineKind::Response:
            ++m_responses;
            break;
        case LineKind::Refusal:
            ++m_refusals;
            break;
        case LineKind::Blank:
            break;
        case LineKind::Malformed:
            ++m_malformed;
            logWarning(QStringLiteral("Record file %1, line %2 skipped: %3.")
                           .arg(highlight(fileName), highlight(lineNumber), line.problem));
            break;
        }
    }
}
