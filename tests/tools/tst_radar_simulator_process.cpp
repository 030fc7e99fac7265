/*
 * Tests the radar-simulator program as a separate process: each test starts its own simulator,
 * reads the ready line it prints to learn the pseudo-terminal or TCP line it serves, and only then
 * opens that line with a RadarStreamReader. The reader collects data packets and command
 * responses; the helpers in the anonymous namespace split bodies into CanRecords, build
 * frequency-channel commands and the expected acknowledge bytes, and find gaps between packet
 * arrivals. The tests check packet checksums, cycle numbers, command answers, refusals, silence,
 * console commands, start-up errors and whether a seed repeats the byte stream.
 */
#include "CanRecord.h"
#include "ProgramProcess.h"
#include "RadarPacketBuilder.h"
#include "RadarProtocol.h"
#include "RadarStreamReader.h"
#include "WsTestClient.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Splits `content` into consecutive CanRecords starting at `offset`, moving on by each record's
// size and stopping at the first position where CanRecord::extract fails, so bytes after the last
// whole record are ignored.
QVector<CanRecord> records(const QByteArray &content, int offset = 0)
{
    QVector<CanRecord> result;
    CanRecord record;
    while (CanRecord::extract(content, offset, &record)) {
        result.append(record);
        offset += record.size();
    }
    return result;
}

// The cycle number of a data packet body of the simulator's road scene.
quint64 cycleOf(const RadarProtocol &radar, const QByteArray &body)
{
    // The trailing byte is dropped before splitting, as in the other tests that check it with
    // xorMatches first; a result of 0 stands for a body whose third record is missing or is not
    // the object-control record.
    const QVector<CanRecord> frame = records(body.chopped(1));
    if (frame.size() < 3 || frame.at(2).id() != radar.objectControlCanId())
        return 0;
    return frame.at(2).value() >> 32;
}

// Set (type 0) or get (type 2) the frequency channel.
QByteArray frequencyCommand(const RadarProtocol &radar, quint8 type, qint32 value)
{
    // Layout: the value in bits 32 to 63, 0x41 in bits 24 to 31, the type in bits 16 to 23, 0x24
    // in bits 8 to 15, and a zero low byte. The cast through quint32 keeps a negative value from
    // sign-extending into the lower bits. Example: type 0, value 3 gives 0x0000000341002400.
    const quint64 v = (quint64(quint32(value)) << 32) | (Q_UINT64_C(0x41) << 24) | (quint64(type) << 16)
        | (Q_UINT64_C(0x24) << 8);
    return CanRecord(radar.commandCanId(), v).serialize();
}

QByteArray commandPacket(const RadarProtocol &radar, const QByteArray &message)
{
    // Wraps one serialized command message in a packet of the protocol version in use.
    return RadarPacketBuilder::commandPacket(radar.version(), message);
}

// The acknowledge record with `code`, as the first four bytes of a response body.
QByteArray ack(const RadarProtocol &radar, quint8 code)
{
    const quint16 id = radar.ackMessageCanId();
    // The id goes high byte first, then a zero byte, then the code; the tests expect code 0 for an
    // accepted command, 5 for a damaged one, 1 for the default refusal and 255 for busy.
    return QByteArray() + char(id >> 8) + char(id & 0xFF) + '\0' + char(code);
}

// The line name and protocol from the simulator's ready line.
QString lineFromOutput(const QString &output, QString *protocolName = nullptr)
{
    // Captures the line name as a run of non-space characters and the protocol as a word; without
    // a match both captures come back empty, so callers see an empty name rather than an error.
    static const QRegularExpression ready(QStringLiteral("ready on (\\S+) \\((\\w+) protocol\\)\\."));
    const QRegularExpressionMatch match = ready.match(output);
    if (protocolName)
        *protocolName = match.captured(2);
    return match.captured(1);
}

// Starts the simulator on a pseudo-terminal and opens the line from the reader's side.
bool startOnPty(ProgramProcess &simulator, const QStringList &arguments, RadarStreamReader &line,
                bool withInput = false)
{
    // Prepends "-m" like every other start in this file, and waits for the text that ends the
    // ready line; on failure all output goes to a warning so the failing test shows why.
    if (!simulator.start(QStringList{QStringLiteral("-m")} + arguments, QString(), withInput)
        || !simulator.waitForOutput(QStringLiteral(" protocol)."))) {
        qWarning("%s", qUtf8Printable(simulator.allOutput()));
        return false;
    }
    return line.openDevice(lineFromOutput(simulator.standardOutput()));
}

// The largest gap between two data packets that follow each other, and the index of the later one.
int largestGap(const QVector<RadarStreamReader::DataPacket> &packets, qint64 *gapMs)
{
    // With fewer than two packets the result is -1 and the gap is -1. The strict comparison keeps
    // the earliest of equal gaps. Example: arrivals 0, 20, 40, 740 and 760 ms give a gap of 700 at
    // index 3.
    int at = -1;
    *gapMs = -1;
    for (int i = 1; i < packets.size(); ++i) {
        const qint64 gap = packets.at(i).arrivalMs - packets.at(i - 1).arrivalMs;
        if (gap > *gapMs) {
            *gapMs = gap;
            at = i;
        }
    }
    return at;
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data supplies the rows for the slot
// of the same name without the suffix.
class TestRadarSimulatorProcess : public QObject
{
    Q_OBJECT

private slots:
    void packetsAndCommandsOnTheLine_data();
    void packetsAndCommandsOnTheLine();
    void startFailures_data();
    void startFailures();
    void consoleCommands();
    void tcpLine();
    void tarvoServerOpensTheTcpLine();
    void commandsAnsweredWithoutCarryingOut_data();
    void commandsAnsweredWithoutCarryingOut();
    void silence_data();
    void silence();
    void seedRepeatsTheStream();
};

void TestRadarSimulatorProcess::packetsAndCommandsOnTheLine_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("useLink");
    QTest::addColumn<QStringList>("extraArguments");
    QTest::addColumn<QString>("expectedOutput");

    // With useLink the simulator gets --link and the reader opens the symbolic link; otherwise it
    // opens the pseudo-terminal name printed in the ready line.
    QTest::newRow("Velk through the link") << int(RadarProtocol::Velk) << true << QStringList() << QString();
    QTest::newRow("Kelm through the printed name") << int(RadarProtocol::Kelm) << false << QStringList() << QString();
    QTest::newRow("Velk with garbage before every packet")
        << int(RadarProtocol::Velk) << true << QStringList{QStringLiteral("--garbage-every"), QStringLiteral("1")}
        << QString();
    // The reader joins the pieces; the simulator's debug lines tell that they were written apart.
    QTest::newRow("Kelm with every packet in pieces")
        << int(RadarProtocol::Kelm) << false
        << QStringList{QStringLiteral("--split-every"), QStringLiteral("1"), QStringLiteral("-D")}
        << QStringLiteral("Sent data packet in ");
    // Garbage before every third packet together with split packets; the expected debug line shows
    // that responses, too, were written in pieces.
    QTest::newRow("Velk with garbage and every packet in pieces")
        << int(RadarProtocol::Velk) << true
        << QStringList{QStringLiteral("--split-every"), QStringLiteral("1"), QStringLiteral("--garbage-every"),
                       QStringLiteral("3"), QStringLiteral("-D")}
        << QStringLiteral("Sent response packet in ");
}

void TestRadarSimulatorProcess::packetsAndCommandsOnTheLine()
{
    QFETCH(int, protocol);
    QFETCH(bool, useLink);
    QFETCH(QStringList, extraArguments);
    QFETCH(QString, expectedOutput);

    // Whether garbage was asked for decides what the discarded-byte check at the end expects.
    const RadarProtocol radar(static_cast<RadarProtocol::Version>(protocol));
    const bool garbage = extraArguments.contains(QStringLiteral("--garbage-every"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("radar"));

    ProgramProcess simulator(QStringLiteral("radar-simulator"));
    // -i sets the interval (the option named --interval in the start-failure rows) and -p takes
    // the protocol name in lower case.
    QStringList arguments{QStringLiteral("-m"), QStringLiteral("-i"), QStringLiteral("20"), QStringLiteral("-p"),
                          radar.name().toLower()};
    if (useLink)
        arguments << QStringLiteral("--link") << link;
    QVERIFY(simulator.start(arguments + extraArguments));
    QVERIFY2(simulator.waitForOutput(QStringLiteral(" protocol).")), qUtf8Printable(simulator.allOutput()));

    QString protocolName;
    const QString slave = lineFromOutput(simulator.standardOutput(), &protocolName);
    QCOMPARE(protocolName, radar.name());
    // The printed line must be a pseudo-terminal slave, and the link, when used, must point
    // exactly at it.
    QVERIFY(slave.startsWith(QLatin1String("/dev/pts/")));
    if (useLink)
        QCOMPARE(QFileInfo(link).symLinkTarget(), slave);

    RadarStreamReader line(radar.version());
    QVERIFY(line.openDevice(useLink ? link : slave));
    // Each of at least eight packets must pass its checksum, hold seven records with the
    // object-control record third, and carry a cycle number exactly one above the previous
    // packet's, so no packet was lost, doubled or broken by garbage or splitting.
    QVERIFY(line.waitForDataPackets(8));
    quint64 previousCycle = 0;
    for (int i = 0; i < line.dataPackets.size(); ++i) {
        const QByteArray &body = line.dataPackets.at(i).body;
        QVERIFY2(RadarStreamReader::xorMatches(body), body.toHex(' ').constData());
        const QVector<CanRecord> frame = records(body.chopped(1));
        QCOMPARE(frame.size(), 3 + 4);
        QCOMPARE(frame.at(2).id(), radar.objectControlCanId());
        const quint64 cycle = frame.at(2).value() >> 32;
        if (i > 0)
            QCOMPARE(cycle, previousCycle + 1);
        previousCycle = cycle;
    }

    // Set, then get the frequency channel: both answered, the get with the value.
    QVERIFY(line.write(commandPacket(radar, frequencyCommand(radar, 0, 3))));
    QVERIFY(line.waitForResponses(1));
    QVERIFY(line.write(commandPacket(radar, frequencyCommand(radar, 2, 0))));
    QVERIFY(line.waitForResponses(2));

    QVERIFY(RadarStreamReader::xorMatches(line.responses.at(0)));
    // The set is answered with the bare acknowledge record, compared after dropping the trailing
    // byte.
    QCOMPARE(line.responses.at(0).chopped(1).toHex(' '), ack(radar, 0).toHex(' '));
    const QByteArray answer = line.responses.at(1);
    QVERIFY(RadarStreamReader::xorMatches(answer));
    QCOMPARE(answer.left(4).toHex(' '), ack(radar, 0).toHex(' '));
    // The get answer holds records after the four acknowledge bytes; its third record carries the
    // channel 3 that was set before in its upper 32 bits.
    const QVector<CanRecord> group = records(answer.chopped(1), 4);
    QCOMPARE(group.size(), 3);
    QCOMPARE(group.at(2).value() >> 32, Q_UINT64_C(3));
    // The simulator also reports on its output that it carried out the set.
    QVERIFY(simulator.waitForOutput(QStringLiteral("Command set frequency channel to 3: done.")));

    // A command damaged on the way is answered with the checksum error code.
    QByteArray damaged = commandPacket(radar, frequencyCommand(radar, 0, 4));
    // Flips the lowest bit of the byte five from the end of the packet, so the packet no longer
    // passes the simulator's check and must be answered with code 5 instead of being carried out.
    damaged[damaged.size() - 5] = char(damaged.at(damaged.size() - 5) ^ 0x01);
    QVERIFY(line.write(damaged));
    QVERIFY(line.waitForResponses(3));
    QCOMPARE(line.responses.at(2).left(4).toHex(' '), ack(radar, 5).toHex(' '));

    // Every byte belongs to a packet unless garbage was asked for.
    QCOMPARE(line.discardedBytes > 0, garbage);
    if (!expectedOutput.isEmpty())
        QVERIFY2(simulator.waitForOutput(expectedOutput), qUtf8Printable(simulator.allOutput()));

    // After a normal stop the exit code must be 0 and the simulator must have removed its link.
    simulator.stop();
    QCOMPARE(simulator.exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulator.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
}

void TestRadarSimulatorProcess::startFailures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    // Splits option text on single spaces; %FILE%, %DIR% and %BUSYPORT% are placeholders filled in
    // by the test.
    const auto options = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    QTest::newRow("unknown protocol") << options("-p foo") << 1 << QStringLiteral("Unknown radar protocol \"foo\"");
    QTest::newRow("too many objects") << options("-n 65") << 1
                                      << QStringLiteral("Invalid value \"65\" of option --objects");
    QTest::newRow("interval not a number") << options("-i fast") << 1
                                           << QStringLiteral("Invalid value \"fast\" of option --interval");
    // In these rows, mistakes in the options end with exit code 1, while failures on files or
    // ports end with 2.
    QTest::newRow("link over a regular file") << options("--link %FILE%") << 2
                                              << QStringLiteral("exists and is not a symbolic link");
    QTest::newRow("link beside a TCP line") << options("--tcp 0 --link %DIR%/radar") << 1
                                            << QStringLiteral("Options --link and --tcp exclude each other");
    QTest::newRow("TCP port in use") << options("--tcp %BUSYPORT%") << 2
                                     << QStringLiteral("Unable to listen on 127.0.0.1:");
    QTest::newRow("record file missing") << options("--replay %DIR%/a.txt %DIR%/missing.txt") << 2
                                         << QStringLiteral("Unable to read record file \"%DIR%/missing.txt\"");
    QTest::newRow("record file without data packets") << options("--replay %FILE%") << 2
                                                      << QStringLiteral("hold no data packets to replay");
    QTest::newRow("negative speed") << options("--replay %DIR%/a.txt --speed -1") << 1
                                    << QStringLiteral("Invalid value \"-1\" of option --speed");
    QTest::newRow("speed without replay") << options("--speed 2") << 1
                                          << QStringLiteral("Option --speed needs --replay");
    QTest::newRow("file without replay") << options("%DIR%/a.txt") << 1
                                         << QStringLiteral("Unexpected argument \"%DIR%/a.txt\"");
    QTest::newRow("refusal code of busy") << options("--refuse-every 1 --refuse-code 255") << 1
                                          << QStringLiteral("Invalid value \"255\" of option --refuse-code");
    QTest::newRow("silence start without length") << options("--silence-after 100") << 1
                                                   << QStringLiteral("Option --silence-after needs --silence-for");
    QTest::newRow("seed beyond 32 bits") << options("--seed 4294967296") << 1
                                         << QStringLiteral("Invalid value \"4294967296\" of option --seed");
}

void TestRadarSimulatorProcess::startFailures()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("not-a-link"));
    {
        QFile keep(file);
        QVERIFY(keep.open(QIODevice::WriteOnly));
        QCOMPARE(keep.write("keep"), qint64(4));
        QFile record(dir.filePath(QStringLiteral("a.txt")));
        QVERIFY(record.open(QIODevice::WriteOnly));
        const QByteArray line = RadarPacketBuilder::stamp(QDateTime::currentDateTimeUtc()).toHex() + "\n";
        QCOMPARE(record.write(line), qint64(line.size()));
    }
    // Listening on port 0 takes a free port, which this server then keeps busy for the row that
    // expects the listen to fail.
    QTcpServer busy;
    QVERIFY(busy.listen(QHostAddress::LocalHost, 0));
    // The expected message may name the temporary directory too, so it gets the same replacement
    // as the arguments.
    message.replace(QStringLiteral("%DIR%"), dir.path());
    arguments.replaceInStrings(QStringLiteral("%FILE%"), file);
    arguments.replaceInStrings(QStringLiteral("%DIR%"), dir.path());
    arguments.replaceInStrings(QStringLiteral("%BUSYPORT%"), QString::number(busy.serverPort()));

    ProgramProcess simulator(QStringLiteral("radar-simulator"));
    QVERIFY(simulator.start(QStringList{QStringLiteral("-m")} + arguments));
    QVERIFY(simulator.waitForExit());
    QCOMPARE(simulator.exitCode(), exitCode);
    const QString errors = simulator.standardError();
    // Every failure must print its own message and "Aborting." on standard error.
    QVERIFY2(errors.contains(message) && errors.contains(QLatin1String("Aborting.")), qUtf8Printable(errors));

    // The regular file in the link row must survive unchanged; no row may overwrite it.
    QFile kept(file);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("keep"));
}

void TestRadarSimulatorProcess::consoleCommands()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("radar"));
    QProcess simulator;
    // Kills the simulator if a failed check returns from the test early while it still runs.
    const auto stopSimulator = qScopeGuard([&simulator] {
        if (simulator.state() != QProcess::NotRunning) {
            simulator.kill();
            simulator.waitForFinished(5000);
        }
    });
    QString output;
    // Collects standard output into `output` in 50 ms steps until the text appears, ten seconds
    // pass or the process ends, and tells whether the text was seen.
    const auto waitForOutput = [&simulator, &output](const QString &text) {
        QDeadlineTimer deadline(10000);
        while (!output.contains(text) && !deadline.hasExpired() && simulator.state() == QProcess::Running) {
            simulator.waitForReadyRead(50);
            output += QString::fromUtf8(simulator.readAllStandardOutput());
        }
        return output.contains(text);
    };

    simulator.start(ProgramProcess::binPath(QStringLiteral("radar-simulator")),
                    {QStringLiteral("-m"), QStringLiteral("--silent"), QStringLiteral("-i"), QStringLiteral("20"),
                     QStringLiteral("--link"), link});
    QVERIFY(simulator.waitForStarted(10000));
    // With --silent the simulator starts with data packets paused and says so.
    QVERIFY2(waitForOutput(QStringLiteral("Data packets are paused")), qUtf8Printable(output));

    RadarStreamReader line(RadarProtocol::Velk);
    QVERIFY(line.openDevice(link));
    // Console commands go to the simulator's standard input, one per line; resume must start
    // packets on the line.
    simulator.write("resume\n");
    QVERIFY(line.waitForDataPackets(2));
    simulator.write("pause\n");
    QVERIFY2(waitForOutput(QStringLiteral("Data packets paused")), qUtf8Printable(output));
    // An unknown command and a silence time that is not a number must each be reported on standard
    // error without ending the simulator, which only quits on "quit".
    simulator.write("hello\n");
    simulator.write("silence soon\n");
    simulator.write("quit\n");
    QVERIFY(simulator.waitForFinished(10000));
    QCOMPARE(simulator.exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulator.exitCode(), 0);
    // Standard error is read only after the exit, when all of it has been written.
    const QString errors = QString::fromUtf8(simulator.readAllStandardError());
    QVERIFY2(errors.contains(QLatin1String("Unknown console command hello")), qUtf8Printable(errors));
    QVERIFY2(errors.contains(QLatin1String("silence needs a time in ms of at least 1, not soon")),
             qUtf8Printable(errors));
    // Quitting from the console must also remove the link.
    QVERIFY(!QFileInfo(link).isSymLink());
}

void TestRadarSimulatorProcess::tcpLine()
{
    const RadarProtocol radar(RadarProtocol::Velk);
    ProgramProcess simulator(QStringLiteral("radar-simulator"));
    QVERIFY(simulator.start({QStringLiteral("-m"), QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("-i"),
                             QStringLiteral("20")}));
    QVERIFY2(simulator.waitForOutput(QStringLiteral(" protocol).")), qUtf8Printable(simulator.allOutput()));
    // The printed name is what tarvo-server takes as a TCP port name.
    static const QRegularExpression hostPort(QStringLiteral("^127\\.0\\.0\\.1:(\\d+)$"));
    const QRegularExpressionMatch name = hostPort.match(lineFromOutput(simulator.standardOutput()));
    QVERIFY2(name.hasMatch(), qUtf8Printable(simulator.standardOutput()));
    const quint16 port = quint16(name.captured(1).toUInt());
    QVERIFY(port != 0);

    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(first.waitForConnected(5000));
    RadarStreamReader line(radar.version());
    line.useSocket(&first);
    QVERIFY(line.waitForDataPackets(3));
    for (const RadarStreamReader::DataPacket &packet : qAsConst(line.dataPackets))
        QVERIFY(RadarStreamReader::xorMatches(packet.body));
    // Consecutive packets on TCP count cycles too: the third packet's cycle is the first one's
    // plus 2.
    QCOMPARE(cycleOf(radar, line.dataPackets.at(2).body), cycleOf(radar, line.dataPackets.at(0).body) + 2);

    QVERIFY(line.write(commandPacket(radar, frequencyCommand(radar, 0, 2))));
    QVERIFY(line.waitForResponses(1));
    // body() builds the expected whole response from the acknowledge bytes, so this comparison
    // covers the trailing byte as well.
    QCOMPARE(line.responses.at(0).toHex(' '), RadarStreamReader::body(ack(radar, 0)).toHex(' '));

    // A second peer is turned away while the first keeps the line.
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(second.waitForConnected(5000));
    // The second peer may already be cut off when the connect returns; otherwise it must be
    // disconnected within five seconds.
    QVERIFY(second.state() == QAbstractSocket::UnconnectedState || second.waitForDisconnected(5000));
    QVERIFY(simulator.waitForOutput(QStringLiteral("already has the line")));
    const int received = line.dataPackets.size();
    // The first peer must keep receiving packets after the second was turned away.
    QVERIFY(line.waitForDataPackets(received + 3));

    // Once the first peer leaves, the next one gets the line.
    first.disconnectFromHost();
    QVERIFY(simulator.waitForOutput(QStringLiteral("disconnected: the line is free")));
    QTcpSocket third;
    third.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(third.waitForConnected(5000));
    RadarStreamReader next(radar.version());
    next.useSocket(&third);
    QVERIFY(next.waitForDataPackets(2));
    QVERIFY(next.write(commandPacket(radar, frequencyCommand(radar, 2, 0))));
    QVERIFY(next.waitForResponses(1));
    // The third peer reads back channel 2, set through the first peer, so the setting outlives the
    // change of peer.
    QCOMPARE(records(next.responses.at(0).chopped(1), 4).at(2).value() >> 32, Q_UINT64_C(2));

    simulator.stop();
    QCOMPARE(simulator.exitCode(), 0);
}

void TestRadarSimulatorProcess::tarvoServerOpensTheTcpLine()
{
    const RadarProtocol radar(RadarProtocol::Kelm);
    ProgramProcess simulator(QStringLiteral("radar-simulator"));
    // Kelm on a TCP line with every second packet split, so the bytes reach tarvo-server in
    // pieces.
    QVERIFY(simulator.start({QStringLiteral("-m"), QStringLiteral("-p"), QStringLiteral("kelm"), QStringLiteral("--tcp"),
                             QStringLiteral("0"), QStringLiteral("-i"), QStringLiteral("30"),
                             QStringLiteral("--split-every"), QStringLiteral("2")}));
    QVERIFY2(simulator.waitForOutput(QStringLiteral(" protocol).")), qUtf8Printable(simulator.allOutput()));
    const QString lineName = lineFromOutput(simulator.standardOutput());

    // tarvo-server listens on a free port found here; the WebSocket client talks to it there.
    const quint16 port = ProgramProcess::freeTcpPort();
    ProgramProcess server(QStringLiteral("tarvo-server"));
    QVERIFY(server.start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(port)}));
    QVERIFY(server.waitForOutput(QStringLiteral("started listening on port %1.").arg(port)));
    WsTestClient client;
    QVERIFY(client.open(port));
    QCOMPARE(client.request({{"command", 5}, {"always_listen", true}, {"tx_timeout", 500}}).value("result").toInt(), 0);
    QCOMPARE(client.request({{"command", 7}, {"usage_type", 3}}).value("result").toInt(), 0);
    // Command 2 with the printed line name makes tarvo-server connect to the simulator as its TCP
    // peer.
    QCOMPARE(client.request({{"command", 2}, {"port_name", lineName}}).value("comment").toString(),
             QStringLiteral("Port successfully opened."));
    QVERIFY(simulator.waitForOutput(QStringLiteral("connected: it has the line now")));

    // Stamped chunks of line bytes; joined, they hold whole packets again. The first chunk
    // may begin inside a packet whose start went out before tarvo-server connected.
    RadarStreamReader line(radar.version());
    // Feeds the reader each binary message without its first 12 bytes, taken as the stamp of the
    // chunk, waiting up to 500 ms per message and ten seconds in all until `done` holds.
    const auto receiveUntil = [&client, &line](const std::function<bool()> &done) {
        QDeadlineTimer deadline(10000);
        while (!done() && !deadline.hasExpired())
            line.feed(client.nextBinary(500).mid(12));
        return done();
    };
    QVERIFY(receiveUntil([&line] { return line.dataPackets.size() >= 4; }));
    for (const RadarStreamReader::DataPacket &packet : qAsConst(line.dataPackets))
        QVERIFY(RadarStreamReader::xorMatches(packet.body));
    // The command packet goes through tarvo-server onto the line, and the answer comes back in
    // stamped chunks.
    client.sendBinary(commandPacket(radar, frequencyCommand(radar, 2, 0)));
    QVERIFY(receiveUntil([&line] { return !line.responses.isEmpty(); }));
    QCOMPARE(line.responses.at(0).left(4).toHex(' '), ack(radar, 0).toHex(' '));
}

void TestRadarSimulatorProcess::commandsAnsweredWithoutCarryingOut_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QVector<int>>("codes");

    const auto options = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    // Each row lists the acknowledge code expected for each command in turn.
    QTest::newRow("every command refused with the default code") << options("--refuse-every 1")
                                                                 << QVector<int>{1, 1, 1};
    QTest::newRow("every second command refused with code 7") << options("--refuse-every 2 --refuse-code 7")
                                                              << QVector<int>{0, 7, 0, 7};
    // On every third command both busy and refusal fall due, and the busy code 255 is the one
    // sent.
    QTest::newRow("busy wins where both fall on a command") << options("--busy-every 3 --refuse-every 3")
                                                            << QVector<int>{0, 0, 255, 0};
}

void TestRadarSimulatorProcess::commandsAnsweredWithoutCarryingOut()
{
    QFETCH(QStringList, arguments);
    QFETCH(QVector<int>, codes);

    const RadarProtocol radar(RadarProtocol::Velk);
    ProgramProcess simulator(QStringLiteral("radar-simulator"));
    RadarStreamReader line(radar.version());
    // --silent keeps the simulator's own output low; the test only reads the line.
    QVERIFY(startOnPty(simulator, QStringList{QStringLiteral("--silent")} + arguments, line));

    for (int i = 0; i < codes.size(); ++i) {
        // Each command sets a new channel, i + 1, and its whole response must be the acknowledge
        // record with the row's code.
        QVERIFY(line.write(commandPacket(radar, frequencyCommand(radar, 0, i + 1))));
        QVERIFY(line.waitForResponses(i + 1));
        QCOMPARE(line.responses.at(i).toHex(' '), RadarStreamReader::body(ack(radar, quint8(codes.at(i)))).toHex(' '));
    }
}

void TestRadarSimulatorProcess::silence_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("console");

    QTest::newRow("from the command line")
        << QStringList{QStringLiteral("--silence-after"), QStringLiteral("300"), QStringLiteral("--silence-for"),
                       QStringLiteral("700")}
        << QByteArray();
    // Both rows silence the line for 700 ms; the console row needs the simulator's standard input
    // open, hence the last argument to startOnPty.
    QTest::newRow("console command") << QStringList() << QByteArray("silence 700\n");
}

void TestRadarSimulatorProcess::silence()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, console);

    const RadarProtocol radar(RadarProtocol::Velk);
    ProgramProcess simulator(QStringLiteral("radar-simulator"));
    RadarStreamReader line(radar.version());
    QVERIFY(startOnPty(simulator, QStringList{QStringLiteral("-i"), QStringLiteral("20")} + arguments, line,
                       !console.isEmpty()));
    QVERIFY(line.waitForDataPackets(5));
    if (!console.isEmpty())
        QVERIFY(simulator.writeInput(console));
    // Reading on all the time, so arrival times are sending times: 700 ms of silence and as much again.
    QVERIFY(line.waitForDataPackets(40));
    QVERIFY2(simulator.waitForOutput(QStringLiteral("Silence over: data packets resume.")),
             qUtf8Printable(simulator.allOutput()));

    // The radar was quiet for about 700 ms and measured on: its cycle number jumps.
    qint64 gapMs = 0;
    const int after = largestGap(line.dataPackets, &gapMs);
    // The bounds are wide around 700 ms to allow for timing on a loaded machine.
    QVERIFY2(gapMs >= 350 && gapMs <= 1050, qPrintable(QString::number(gapMs)));
    const quint64 jump =
        cycleOf(radar, line.dataPackets.at(after).body) - cycleOf(radar, line.dataPackets.at(after - 1).body);
    // Cycles count on during the silence: 700 ms at 20 ms each is about 35 cycles, and at least 10
    // must be skipped.
    QVERIFY2(jump >= 10, qPrintable(QString::number(jump)));
}

void TestRadarSimulatorProcess::seedRepeatsTheStream()
{
    // Records the first 1500 bytes the simulator sends with a seed, garbage before every packet,
    // every third packet split and eight objects; any failure gives an empty result, which fails
    // the size checks below.
    const auto stream = [](const QString &seed) {
        ProgramProcess simulator(QStringLiteral("radar-simulator"));
        RadarStreamReader line(RadarProtocol::Velk);
        const QStringList arguments{QStringLiteral("--seed"), seed, QStringLiteral("-i"), QStringLiteral("30"),
                                    QStringLiteral("--garbage-every"), QStringLiteral("1"),
                                    QStringLiteral("--split-every"), QStringLiteral("3"), QStringLiteral("-n"),
                                    QStringLiteral("8")};
        if (!startOnPty(simulator, arguments, line) || !line.waitForBytes(1500))
            return QByteArray();
        return line.bytes.left(1500);
    };

    const QByteArray first = stream(QStringLiteral("7"));
    QCOMPARE(first.size(), 1500);
    // The same seed must give the same bytes, garbage and split points included.
    const QByteArray again = stream(QStringLiteral("7"));
    QCOMPARE(again.toHex(' '), first.toHex(' '));
    const QByteArray other = stream(QStringLiteral("8"));
    QCOMPARE(other.size(), 1500);
    // Another seed must change the stream.
    QVERIFY(other != first);
}

// Runs the test slots with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestRadarSimulatorProcess)
#include "tst_radar_simulator_process.moc"
