/*
 * Checks how RecordFileReader classifies single record file lines and reads whole files. parseLine
 * maps a line to a kind, its content, a time, a flag for the other protocol version and a problem
 * text. readBytes reads a whole text, keeps data packets with their line numbers and times, counts
 * responses, refusals and malformed lines, and warns once per malformed line, which a message
 * handler collects here. readFile must fail with an explanation on paths it cannot read.
 */
#include "DateTimeStamp.h"
#include "RadarProtocol.h"
#include "RecordFileReader.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Kind = RecordFileReader::LineKind;

const QDateTime s_moment(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC);

// A record file line as the radar server writes it for a packet.
QByteArray stampedLine(const QDateTime &moment, const char *contentHex)
{
    // The stamp's hex takes the first 24 characters of the line, with the content right after it.
    return DateTimeStamp::encode(moment).toHex() + contentHex;
}

// Warnings caught while collectWarnings is the installed handler.
QStringList s_warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Strips terminal colour sequences so warnings compare as plain text; other message types are
    // dropped.
    static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*m"));
    if (type == QtWarningMsg)
        s_warnings.append(QString(message).remove(colour));
}

} // namespace

class TestRecordFileReader : public QObject
{
    Q_OBJECT

private slots:
    void parseLine_data();
    void parseLine();
    void fileOfMixedLines();
    void unreadableFile_data();
    void unreadableFile();
};

void TestRecordFileReader::parseLine_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("otherProtocol");
    QTest::addColumn<QString>("problem");

    // Adds one row; content is given as hex, and otherProtocol and problem default to no flag and
    // no problem.
    const auto row = [](const char *tag, RadarProtocol::Version protocol, const QByteArray &text, Kind kind,
                        const QByteArray &contentHex = QByteArray(), bool otherProtocol = false,
                        const char *problem = "") {
        QTest::newRow(tag) << int(protocol) << text << int(kind) << QByteArray::fromHex(contentHex) << otherProtocol
                           << QString::fromLatin1(problem);
    };
    const auto velk = RadarProtocol::Velk;
    const auto kelm = RadarProtocol::Kelm;
    // Synchronization and object control records of each version.
    const QByteArray velkFrame = "03ff080000000000000000"
                                 "0601080000002a00000000";
    const QByteArray kelmFrame = "02ff080000000000000000"
                                 "0501080000002a00000000";
    // Four message bytes followed by one CAN record.
    const QByteArray velkAnswer = "04f00000"
                                  "0500080000000300002b1d";

    row("Velk radar frame", velk, stampedLine(s_moment, velkFrame), Kind::DataPacket, velkFrame);
    row("Kelm radar frame in upper-case digits", kelm, stampedLine(s_moment, kelmFrame).toUpper(), Kind::DataPacket,
        kelmFrame);
    // A frame of the other version is still a data packet, only flagged.
    row("Kelm frame read for Velk", velk, stampedLine(s_moment, kelmFrame), Kind::DataPacket, kelmFrame, true);
    // A stamp with nothing after it is a data packet with empty content.
    row("stamp alone is an empty packet", velk, stampedLine(s_moment, ""), Kind::DataPacket);
    row("line ending in CR LF", velk, stampedLine(s_moment, velkFrame) + "\r", Kind::DataPacket, velkFrame);
    row("Velk response", velk, stampedLine(s_moment, velkAnswer), Kind::Response, velkAnswer);
    row("Kelm response", kelm, stampedLine(s_moment, "03f00003"), Kind::Response, "03f00003");
    // Refusals carry no stamp: four bytes and their XOR, 04^f0^00^ff being 0b; they get no content
    // and no time.
    row("Velk refusal", velk, "04f000ff0b", Kind::Refusal);
    row("Kelm refusal", kelm, "03f000ff0c", Kind::Refusal);
    row("Kelm refusal read for Velk", velk, "03f000ff0c", Kind::Refusal, "", true);
    row("empty line", velk, "", Kind::Blank);
    row("blanks only", kelm, " \t\r", Kind::Blank);

    // The stamp takes 24 digits, so three more make 27.
    row("odd number of digits", velk, stampedLine(s_moment, "03f"), Kind::Malformed, "", false,
        "odd number of hex digits (27)");
    // Columns count from 1: after the 24 stamp digits and "03f", 'g' is column 28.
    row("not a hex digit", kelm, stampedLine(s_moment, "03fg"), Kind::Malformed, "", false,
        "character 'g' at column 28 is no hex digit");
    // 14 digits are 7 bytes, fewer than a stamp needs.
    row("truncated stamp", velk, stampedLine(s_moment, "").left(14), Kind::Malformed, "", false,
        "7 bytes, too short for a time stamp");
    // With 0c the XOR no longer matches, so the five bytes are judged as a stamped line and found
    // too short.
    row("five bytes with a wrong XOR byte are no refusal", velk, "04f000ff0c", Kind::Malformed, "", false,
        "5 bytes, too short for a time stamp");
    // Thirteen bytes would hold a stamp, but the line does not start with one.
    row("long line without stamp", kelm, "02ff0800000000000000000000", Kind::Malformed, "", false,
        "no time stamp at the start");
    // The stamp is found but is no valid date and time; the problem text repeats it in hex.
    row("stamp of month 13", velk, "234454050de8070e07090000" "03ff", Kind::Malformed, "", false,
        "time stamp 234454050de8070e07090000 is no valid date and time");
}

void TestRecordFileReader::parseLine()
{
    QFETCH(int, protocol);
    QFETCH(QByteArray, text);
    QFETCH(int, kind);
    QFETCH(QByteArray, content);
    QFETCH(bool, otherProtocol);
    QFETCH(QString, problem);

    const RecordFileReader reader{RadarProtocol(static_cast<RadarProtocol::Version>(protocol))};
    const RecordFileReader::Line line = reader.parseLine(text);
    QCOMPARE(int(line.kind), kind);
    QCOMPARE(line.content.toHex(' '), content.toHex(' '));
    QCOMPARE(line.otherProtocol, otherProtocol);
    QCOMPARE(line.problem, problem);
    // Only data packets and responses carry a time; all other kinds must leave it invalid.
    if (kind == int(Kind::DataPacket) || kind == int(Kind::Response))
        QCOMPARE(line.time, s_moment);
    else
        QVERIFY(!line.time.isValid());
}

void TestRecordFileReader::fileOfMixedLines()
{
    const QDateTime later = s_moment.addMSecs(66);
    // Line numbers count every line, blank ones included.
    const QByteArray file = stampedLine(s_moment, "03ff080000000000000000") + '\n' // 1
        + "04f000ff0b\n"                                                           // 2 refusal
        + stampedLine(s_moment, "03f") + '\n'                                      // 3 odd
        + stampedLine(later, "04f00000") + '\n'                                    // 4 response
        + '\n'                                                                     // 5 blank
        + "zz\n"                                                                   // 6 not hex
        + stampedLine(later, "03ff080000000000000001") + '\n';                     // 7

    s_warnings.clear();
    // The handler is installed only around readBytes, then the previous one is restored.
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    RecordFileReader reader{RadarProtocol(RadarProtocol::Velk)};
    reader.readBytes(file, QStringLiteral("field.txt"));
    qInstallMessageHandler(previous);

    // Only malformed lines warn, each naming the file, its line number and the problem; refusals,
    // responses and blank lines stay quiet.
    QCOMPARE(s_warnings, QStringList({
        QStringLiteral("Record file field.txt, line 3 skipped: odd number of hex digits (27)."),
        QStringLiteral("Record file field.txt, line 6 skipped: character 'z' at column 1 is no hex digit."),
    }));
    QCOMPARE(reader.packets().size(), 2);
    QCOMPARE(reader.packets().at(0).lineNumber, 1);
    QCOMPARE(reader.packets().at(0).time, s_moment);
    QCOMPARE(reader.packets().at(1).lineNumber, 7);
    QCOMPARE(reader.packets().at(1).time, later);
    QCOMPARE(reader.packets().at(1).content.toHex(), QByteArray("03ff080000000000000001"));
    QCOMPARE(reader.responseCount(), 1);
    QCOMPARE(reader.refusalCount(), 1);
    QCOMPARE(reader.malformedCount(), 2);
    // A file of Velk frames read for Velk.
    QVERIFY(!reader.looksLikeOtherProtocol());

    // Read again, the same reader keeps nothing of the earlier file.
    reader.readBytes(stampedLine(s_moment, "02ff080000000000000000"), QStringLiteral("kelm.txt"));
    // One Kelm frame read for Velk makes the whole file look like the other protocol.
    QCOMPARE(reader.packets().size(), 1);
    QCOMPARE(reader.responseCount(), 0);
    QVERIFY(reader.looksLikeOtherProtocol());
}

void TestRecordFileReader::unreadableFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing file") << QStringLiteral("missing.txt") << QStringLiteral("No such file");
    QTest::newRow("directory") << QStringLiteral("records") << QStringLiteral("it is a directory");
}

void TestRecordFileReader::unreadableFile()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The records directory exists in both rows, so the path is a directory in one row and missing
    // in the other.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("records")));
    const QString path = dir.filePath(name);

    RecordFileReader reader{RadarProtocol(RadarProtocol::Velk)};
    QVERIFY(!reader.readFile(path));
    // The comment must start with the quoted path and contain the reason; it is printed on
    // failure.
    QVERIFY2(reader.lastComment().startsWith(QStringLiteral("Unable to read record file \"%1\"").arg(path))
                 && reader.lastComment().contains(reason),
             qUtf8Printable(reader.lastComment()));
}

QTEST_GUILESS_MAIN(TestRecordFileReader)
#include "tst_record_file_reader.moc"
