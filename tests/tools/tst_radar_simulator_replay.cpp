/*
 * Runs the radar-simulator program on generated record files and checks what it replays, through a
 * RadarStreamReader attached to the line the program prints. asFastAsTheLineTakes replays at speed
 * 0 and compares the received bytes with data packets built from the same frame contents, covering
 * several files, looping, a TCP line, a late reader and a paused start. recordedPace checks that
 * packets arrive spaced by the recorded stamp gaps divided by the speed, or one period apart in a
 * loop. Each test writes its files into a temporary directory, starts the program, waits for its
 * startup text, then attaches the reader to the named line.
 */
#include "CanRecord.h"
#include "ProgramProcess.h"
#include "RadarPacketBuilder.h"
#include "RadarProtocol.h"
#include "RadarStreamReader.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Moment of the first record; every later record adds its gap to it.
const QDateTime s_recorded(QDate(2024, 3, 5), QTime(14, 59, 58, 900), Qt::UTC);

// The content of a radar frame with `objects` road objects; `index` makes each one unique.
QByteArray frameContent(const RadarProtocol &radar, quint32 index, int objects)
{
    // A frame is one synchronization record, one sensor control record, one object control record,
    // then one record per road object with consecutive ids from roadObjectCanIdMin. The counters
    // sit in the upper 32 bits, e.g. index 3 gives 198 for sensor control and 3 for object
    // control. The object value is the wire test's worked example plus index, so every frame
    // differs.
    QByteArray content = CanRecord(radar.synchronizationCanId(), 0).serialize();
    content += CanRecord(radar.sensorControlCanId(), quint64(index * 66) << 32).serialize();
    content += CanRecord(radar.objectControlCanId(), quint64(index) << 32).serialize();
    for (int i = 0; i < objects; ++i) {
        const quint16 id = quint16(radar.roadObjectCanIdMin() + i);
        content += CanRecord(id, Q_UINT64_C(0x14524B3CE8FA1F9C) + index).serialize();
    }
    return content;
}

// The stamp's hex followed directly by the content's hex, one record per text line.
QByteArray recordLine(const QDateTime &moment, const QByteArray &content)
{
    return RadarPacketBuilder::stamp(moment).toHex() + content.toHex() + '\n';
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Succeeds only if the file opens and every byte is written.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray ack(const RadarProtocol &radar, quint8 code)
{
    const quint16 id = radar.ackMessageCanId();
    // Four bytes: the ack CAN id high byte first, a zero byte, then the code.
    return QByteArray() + char(id >> 8) + char(id & 0xFF) + '\0' + char(code);
}

QByteArray getFrequencyCommand(const RadarProtocol &radar)
{
    // The command value is fixed; the test only needs it answered, with ack(radar, 0) as the first
    // four bytes of the response.
    const quint64 v = (Q_UINT64_C(0x41) << 24) | (Q_UINT64_C(2) << 16) | (Q_UINT64_C(0x24) << 8);
    return RadarPacketBuilder::commandPacket(radar.version(), CanRecord(radar.commandCanId(), v).serialize());
}

QString lineFromOutput(const QString &output)
{
    // Captures the word between "ready on " and " (", the line name to attach to; with no match
    // the result is an empty string.
    static const QRegularExpression ready(QStringLiteral("ready on (\\S+) \\("));
    return ready.match(output).captured(1);
}

} // namespace

class TestRadarSimulatorReplay : public QObject
{
    Q_OBJECT

private slots:
    void asFastAsTheLineTakes_data();
    void asFastAsTheLineTakes();
    void recordedPace_data();
    void recordedPace();
};

void TestRadarSimulatorReplay::asFastAsTheLineTakes_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QVector<int>>("fileSizes");
    QTest::addColumn<bool>("loop");
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("startPaused");

    // More bytes than the line holds unread, so the replay has to wait for the reader.
    QTest::newRow("Velk, two files in the order given") << int(RadarProtocol::Velk) << QVector<int>{40, 25} << false
                                                        << false << false;
    QTest::newRow("Kelm, one file") << int(RadarProtocol::Kelm) << QVector<int>{60} << false << false << false;
    // Small files so two and a half rounds come quickly; this row only checks that round 2 starts.
    QTest::newRow("loop plays the files again") << int(RadarProtocol::Velk) << QVector<int>{8, 7} << true << false
                                                << false;
    // The arguments give port 0, so the real port is read back from the printed line name.
    QTest::newRow("TCP line waits for its peer") << int(RadarProtocol::Kelm) << QVector<int>{50} << false << true
                                                 << false;
    // Without a clock to follow, a pause holds the replay: nothing is skipped.
    QTest::newRow("started paused, resumed later") << int(RadarProtocol::Velk) << QVector<int>{30} << false << false
                                                   << true;
}

void TestRadarSimulatorReplay::asFastAsTheLineTakes()
{
    QFETCH(int, protocol);
    QFETCH(QVector<int>, fileSizes);
    QFETCH(bool, loop);
    QFETCH(bool, tcp);
    QFETCH(bool, startPaused);

    const RadarProtocol radar(static_cast<RadarProtocol::Version>(protocol));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // Each file: packets 66 ms apart, with a refusal, a response and a malformed line among them.
    QStringList arguments{QStringLiteral("-m"), QStringLiteral("-p"), radar.name().toLower(),
                          QStringLiteral("--speed"), QStringLiteral("0")};
    // Warnings the program must print exactly once, one per file, each with the file path and the
    // number of its malformed line.
    QStringList malformedLines;
    QByteArray expected;
    // Keeps counting across files, so stamps, counters and expected packets continue from file to
    // file; at the end it is the number of data packets.
    quint32 index = 0;
    for (int f = 0; f < fileSizes.size(); ++f) {
        const QString path = dir.filePath(QStringLiteral("tessan_record_%1.txt").arg(f));
        QByteArray file;
        int lineNumber = 0;
        for (int i = 0; i < fileSizes.at(f); ++i, ++index) {
            const QByteArray content = frameContent(radar, index, 4);
            file += recordLine(s_recorded.addMSecs(66 * index), content);
            // Only data packets are expected on the line; the refusal, response and malformed
            // lines added below must produce no bytes.
            expected += RadarPacketBuilder::dataPacket(radar.version(), content);
            ++lineNumber;
            if (i == 2) {
                // A refusal line carries no stamp, only the message's hex.
                file += RadarPacketBuilder::rejectMessage(radar.version()).toHex() + '\n';
                ++lineNumber;
            } else if (i == 3) {
                // A recorded response, stamped 10 ms after its packet.
                file += recordLine(s_recorded.addMSecs(66 * index + 10), ack(radar, 0));
                ++lineNumber;
            } else if (i == 4) {
                file += "2344540g\n";
                malformedLines << QStringLiteral("Record file %1, line %2 skipped").arg(path).arg(++lineNumber);
            }
        }
        QVERIFY(writeFile(path, file));
        // The first file always follows --replay; later files follow bare, or each with its own
        // --replay when looping, so both forms are used.
        arguments << (f == 0 || loop ? QStringList{QStringLiteral("--replay"), path} : QStringList{path});
    }
    if (loop)
        arguments << QStringLiteral("--loop");
    if (tcp)
        arguments << QStringLiteral("--tcp") << QStringLiteral("0");
    if (startPaused)
        arguments << QStringLiteral("--silent");
    // Number of data packets over all files, which the program must report at the end.
    const int packets = index;
    // A looping run is checked over two full rounds plus the first half of the third's bytes, e.g.
    // files of 8 and 7 packets give 15 packets twice and then half of a round's bytes; the cut may
    // fall inside a packet since only bytes are compared.
    const QByteArray stream = loop ? expected + expected + expected.left(expected.size() / 2) : expected;

    ProgramProcess simulator(QStringLiteral("radar-simulator"));
    QVERIFY(simulator.start(arguments, QString(), startPaused));
    // Waits for the startup text ending in " protocol)." before the line name is read from the
    // output; on failure all output is printed.
    QVERIFY2(simulator.waitForOutput(QStringLiteral(" protocol).")), qUtf8Printable(simulator.allOutput()));
    RadarStreamReader line(radar.version());
    QTcpSocket socket;
    if (tcp) {
        // Nobody has the line yet: at speed 0 the replay waits for a peer instead of losing packets.
        QVERIFY(simulator.waitForOutput(QStringLiteral("Replaying"), 2000));
        const QString name = lineFromOutput(simulator.standardOutput());
        // The port is the text after the first colon of the printed line name.
        socket.connectToHost(QHostAddress::LocalHost, quint16(name.section(QLatin1Char(':'), 1).toUInt()));
        QVERIFY(socket.waitForConnected(5000));
        line.useSocket(&socket);
    } else {
        // A reader that comes late: the replay has long filled what the line holds unread and must wait.
        QTest::qWait(200);
        QVERIFY(line.openDevice(lineFromOutput(simulator.standardOutput())));
    }
    // Before the resume command nothing may have arrived: collect takes in what is pending and the
    // byte count must still be 0.
    if (startPaused) {
        line.collect();
        QCOMPARE(line.bytes.size(), 0);
        QVERIFY(simulator.writeInput("resume\n"));
    }

    // Waits for at least the whole expected stream and compares only that prefix, since a loop
    // keeps sending.
    QVERIFY2(line.waitForBytes(stream.size()), qUtf8Printable(simulator.allOutput()));
    QCOMPARE(line.bytes.left(stream.size()).toHex(' '), stream.toHex(' '));
    const QString output = simulator.allOutput();
    // Each malformed line is reported exactly once, even when the loop plays its file again.
    for (const QString &warning : qAsConst(malformedLines))
        QVERIFY2(output.count(warning) == 1, qUtf8Printable(output));
    if (loop) {
        // A looping run never ends, so the test stops once round 2 is announced.
        QVERIFY(simulator.waitForOutput(QStringLiteral("Replay starts again from the first record file (round 2).")));
        return;
    }

    // The end is told; no data packets follow, but commands are still answered.
    QVERIFY(simulator.waitForOutput(QStringLiteral("Replay finished after %1 data packets").arg(packets)));
    // After the end a command must still be answered, with one response starting with ack(radar,
    // 0).
    QVERIFY(line.write(getFrequencyCommand(radar)));
    QVERIFY(line.waitForResponses(1));
    QCOMPARE(line.responses.at(0).left(4).toHex(' '), ack(radar, 0).toHex(' '));
    QCOMPARE(line.dataPackets.size(), packets);
    // The response packet is rebuilt from the received response minus its last byte; the line must
    // hold exactly the stream plus that packet, so nothing else came after the end.
    const QByteArray response = RadarPacketBuilder::responsePacket(radar.version(), line.responses.at(0).chopped(1));
    QCOMPARE(line.bytes.size(), stream.size() + response.size());
}

void TestRadarSimulatorReplay::recordedPace_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QVector<int>>("recordedGapsMs");
    QTest::addColumn<QVector<int>>("expectedMs"); // after the second packet, by when the reader surely reads

    // Splits an option string at single spaces into program arguments.
    const auto options = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    // Offsets count from the second packet: the gaps 150, 300 and 150 after it give 150, 450 and
    // 600 ms; the first gap, 200, is not checked.
    QTest::newRow("recorded pace") << options("--speed 1") << QVector<int>{200, 150, 300, 150}
                                   << QVector<int>{150, 450, 600};
    // Gaps four times as long at speed 4 give the same offsets: 800/4, 600/4, 1200/4 and 600/4 are
    // 200, 150, 300 and 150.
    QTest::newRow("four times as fast") << options("--speed 4") << QVector<int>{800, 600, 1200, 600}
                                        << QVector<int>{150, 450, 600};
    // At speed 2 the gaps become 200, 200, 0 and 200, so the packets after the second arrive at
    // 200, 200 and 400 ms.
    QTest::newRow("a stamp stepping back counts as no gap") << options("--speed 2") << QVector<int>{400, 400, -5000, 400}
                                                            << QVector<int>{200, 200, 400};
    // With no gaps the file holds a single packet, sent once per round every 200 ms.
    QTest::newRow("rounds of a loop follow one period apart") << options("--loop -i 200") << QVector<int>{}
                                                              << QVector<int>{200, 400, 600};
}

void TestRadarSimulatorReplay::recordedPace()
{
    QFETCH(QStringList, arguments);
    QFETCH(QVector<int>, recordedGapsMs);
    QFETCH(QVector<int>, expectedMs);

    const RadarProtocol radar(RadarProtocol::Velk);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("paced.txt"));
    QDateTime moment = s_recorded;
    // The first record has counter 0; each gap adds one record, so the file holds one packet more
    // than there are gaps.
    QByteArray file = recordLine(moment, frameContent(radar, 0, 1));
    for (int i = 0; i < recordedGapsMs.size(); ++i) {
        moment = moment.addMSecs(recordedGapsMs.at(i));
        file += recordLine(moment, frameContent(radar, quint32(i + 1), 1));
    }
    QVERIFY(writeFile(path, file));

    ProgramProcess simulator(QStringLiteral("radar-simulator"));
    QVERIFY(simulator.start(QStringList{QStringLiteral("-m"), QStringLiteral("--replay"), path} + arguments));
    QVERIFY2(simulator.waitForOutput(QStringLiteral(" protocol).")), qUtf8Printable(simulator.allOutput()));
    RadarStreamReader line(radar.version());
    QVERIFY(line.openDevice(lineFromOutput(simulator.standardOutput())));
    // Waits for the second packet plus one packet per expected offset.
    QVERIFY(line.waitForDataPackets(expectedMs.size() + 2));

    QStringList arrivals;
    for (const RadarStreamReader::DataPacket &packet : qAsConst(line.dataPackets))
        arrivals << QString::number(packet.arrivalMs - line.dataPackets.at(1).arrivalMs);
    for (int i = 0; i < expectedMs.size(); ++i) {
        const qint64 offset = line.dataPackets.at(i + 2).arrivalMs - line.dataPackets.at(1).arrivalMs;
        // An offset passes from half to one and a half times its expectation, e.g. 450 ms passes
        // from 225 to 675 ms.
        QVERIFY2(offset >= expectedMs.at(i) / 2 && offset <= expectedMs.at(i) * 3 / 2,
                 qPrintable(arrivals.join(QLatin1Char(' '))));
    }
}

QTEST_GUILESS_MAIN(TestRadarSimulatorReplay)
#include "tst_radar_simulator_replay.moc"
