#include "CanRecord.h"
#include "ProgramProcess.h"
#include "RadarPacketFramer.h"
#include "RadarProtocol.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The reading end of the simulator's line, cutting out the packets it receives.
class LineReader
{
public:
    explicit LineReader(const RadarProtocol &protocol)
        : m_protocol(protocol)
    {
    }
    ~LineReader()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    bool open(const QString &path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return m_fd >= 0;
    }

    bool write(const QByteArray &bytes) { return ::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size(); }

    // Reads what arrived and moves each complete packet body (content and XOR byte) to its list.
    void collect()
    {
        char chunk[4096];
        ssize_t count = 0;
        while ((count = ::read(m_fd, chunk, sizeof chunk)) > 0)
            m_buffer.append(chunk, int(count));
        for (;;) {
            const int data = m_buffer.indexOf(m_protocol.startSeqRadarData());
            const int response = m_buffer.indexOf(m_protocol.startSeqResponse());
            const bool isData = data >= 0 && (response < 0 || data < response);
            const int start = isData ? data : response;
            if (start < 0)
                return;
            const QByteArray stop = isData ? m_protocol.stopSeqRadarData() : m_protocol.stopSeqResponse();
            const int end = m_buffer.indexOf(stop, start + 4);
            if (end < 0)
                return;
            (isData ? dataPackets : responses).append(m_buffer.mid(start + 4, end - start - 4));
            m_buffer.remove(0, end + stop.size());
        }
    }

    QByteArrayList dataPackets;
    QByteArrayList responses;

private:
    RadarProtocol m_protocol;
    QByteArray m_buffer;
    int m_fd = -1;
};

bool xorMatches(const QByteArray &body)
{
    return !body.isEmpty() && RadarPacketFramer::xorByte(body.left(body.size() - 1)) == quint8(body.back());
}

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

QByteArray commandPacket(const RadarProtocol &protocol, const QByteArray &message)
{
    return QByteArray(4, '\xFF') + protocol.startSeqCommand() + message + char(RadarPacketFramer::xorByte(message))
        + protocol.stopSeqCommand();
}

QString slaveFromOutput(const QString &output, QString *protocolName)
{
    static const QRegularExpression ready(QStringLiteral("ready on (\\S+) \\((\\w+) protocol\\)\\."));
    const QRegularExpressionMatch match = ready.match(output);
    *protocolName = match.captured(2);
    return match.captured(1);
}

} // namespace

class TestRadarSimulatorProcess : public QObject
{
    Q_OBJECT

private slots:
    void packetsAndCommandsOnTheLine_data();
    void packetsAndCommandsOnTheLine();
    void startFailures_data();
    void startFailures();
    void consoleCommands();
};

void TestRadarSimulatorProcess::packetsAndCommandsOnTheLine_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("useLink");
    QTest::addColumn<QStringList>("extraArguments");

    QTest::newRow("Velk through the link") << int(RadarProtocol::Velk) << true << QStringList();
    QTest::newRow("Kelm through the printed name") << int(RadarProtocol::Kelm) << false << QStringList();
    QTest::newRow("Velk with garbage before every packet")
        << int(RadarProtocol::Velk) << true << QStringList{QStringLiteral("--garbage-every"), QStringLiteral("1")};
}

void TestRadarSimulatorProcess::packetsAndCommandsOnTheLine()
{
    QFETCH(int, protocol);
    QFETCH(bool, useLink);
    QFETCH(QStringList, extraArguments);

    const RadarProtocol radar(static_cast<RadarProtocol::Version>(protocol));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("radar"));

    ProgramProcess simulator(QStringLiteral("radar-simulator"));
    QStringList arguments{QStringLiteral("-m"), QStringLiteral("-i"), QStringLiteral("20"), QStringLiteral("-p"),
                          radar.name().toLower()};
    if (useLink)
        arguments << QStringLiteral("--link") << link;
    QVERIFY(simulator.start(arguments + extraArguments));
    QVERIFY2(simulator.waitForOutput(QStringLiteral(" protocol).")), qUtf8Printable(simulator.allOutput()));

    QString protocolName;
    const QString slave = slaveFromOutput(simulator.standardOutput(), &protocolName);
    QCOMPARE(protocolName, radar.name());
    QVERIFY(slave.startsWith(QLatin1String("/dev/pts/")));
    if (useLink)
        QCOMPARE(QFileInfo(link).symLinkTarget(), slave);

    LineReader line(radar);
    QVERIFY(line.open(useLink ? link : slave));
    QTRY_VERIFY_WITH_TIMEOUT((line.collect(), line.dataPackets.size() >= 3), 5000);
    quint64 previousCycle = 0;
    for (int i = 0; i < line.dataPackets.size(); ++i) {
        const QByteArray &body = line.dataPackets.at(i);
        QVERIFY2(xorMatches(body), body.toHex(' ').constData());
        const QVector<CanRecord> frame = records(body.left(body.size() - 1));
        QCOMPARE(frame.size(), 3 + 4);
        QCOMPARE(frame.at(2).id(), radar.objectControlCanId());
        const quint64 cycle = frame.at(2).value() >> 32;
        if (i > 0)
            QCOMPARE(cycle, previousCycle + 1);
        previousCycle = cycle;
    }

    // Set, then get the frequency channel: both answered, the get with the value.
    const auto frequencyCommand = [&radar](quint8 type, qint32 value) {
        const quint64 v = (quint64(quint32(value)) << 32) | (Q_UINT64_C(0x41) << 24) | (quint64(type) << 16)
            | (Q_UINT64_C(0x24) << 8);
        return CanRecord(radar.commandCanId(), v).serialize();
    };
    QVERIFY(line.write(commandPacket(radar, frequencyCommand(0, 3))));
    QTRY_VERIFY_WITH_TIMEOUT((line.collect(), line.responses.size() >= 1), 5000);
    QVERIFY(line.write(commandPacket(radar, frequencyCommand(2, 0))));
    QTRY_VERIFY_WITH_TIMEOUT((line.collect(), line.responses.size() >= 2), 5000);

    const quint16 ackId = radar.ackMessageCanId();
    const QByteArray ackOk = QByteArray() + char(ackId >> 8) + char(ackId & 0xFF) + '\0' + '\0';
    QVERIFY(xorMatches(line.responses.at(0)));
    QCOMPARE(line.responses.at(0).chopped(1).toHex(' '), ackOk.toHex(' '));
    const QByteArray answer = line.responses.at(1);
    QVERIFY(xorMatches(answer));
    QCOMPARE(answer.left(4).toHex(' '), ackOk.toHex(' '));
    const QVector<CanRecord> group = records(answer.chopped(1), 4);
    QCOMPARE(group.size(), 3);
    QCOMPARE(group.at(2).value() >> 32, Q_UINT64_C(3));
    QVERIFY(simulator.waitForOutput(QStringLiteral("Command set frequency channel to 3: done.")));

    // A command damaged on the way is answered with the checksum error code.
    QByteArray damaged = commandPacket(radar, frequencyCommand(0, 4));
    damaged[damaged.size() - 5] = char(damaged.at(damaged.size() - 5) ^ 0x01);
    QVERIFY(line.write(damaged));
    QTRY_VERIFY_WITH_TIMEOUT((line.collect(), line.responses.size() >= 3), 5000);
    QCOMPARE(line.responses.at(2).left(4).toHex(' '), (ackOk.left(3) + char(5)).toHex(' '));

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

    QTest::newRow("unknown protocol") << QStringList{QStringLiteral("-p"), QStringLiteral("foo")} << 1
                                      << QStringLiteral("Unknown radar protocol \"foo\"");
    QTest::newRow("too many objects") << QStringList{QStringLiteral("-n"), QStringLiteral("65")} << 1
                                      << QStringLiteral("Invalid value \"65\" of option --objects");
    QTest::newRow("interval not a number") << QStringList{QStringLiteral("-i"), QStringLiteral("fast")} << 1
                                           << QStringLiteral("Invalid value \"fast\" of option --interval");
    QTest::newRow("link over a regular file") << QStringList{QStringLiteral("--link"), QStringLiteral("%FILE%")} << 2
                                              << QStringLiteral("exists and is not a symbolic link");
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
    }
    arguments.replaceInStrings(QStringLiteral("%FILE%"), file);

    ProgramProcess simulator(QStringLiteral("radar-simulator"));
    QVERIFY(simulator.start(QStringList{QStringLiteral("-m")} + arguments));
    QVERIFY(simulator.waitForExit());
    QCOMPARE(simulator.exitCode(), exitCode);
    const QString errors = simulator.standardError();
    QVERIFY2(errors.contains(message) && errors.contains(QLatin1String("Aborting.")), qUtf8Printable(errors));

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
    const auto stopSimulator = qScopeGuard([&simulator] {
        if (simulator.state() != QProcess::NotRunning) {
            simulator.kill();
            simulator.waitForFinished(5000);
        }
    });
    QString output;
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
    QVERIFY2(waitForOutput(QStringLiteral("Data packets are paused")), qUtf8Printable(output));

    const RadarProtocol radar(RadarProtocol::Velk);
    LineReader line(radar);
    QVERIFY(line.open(link));
    simulator.write("resume\n");
    QTRY_VERIFY_WITH_TIMEOUT((line.collect(), line.dataPackets.size() >= 2), 5000);
    simulator.write("pause\n");
    QVERIFY2(waitForOutput(QStringLiteral("Data packets paused")), qUtf8Printable(output));
    simulator.write("hello\n");
    simulator.write("quit\n");
    QVERIFY(simulator.waitForFinished(10000));
    QCOMPARE(simulator.exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulator.exitCode(), 0);
    QVERIFY(QString::fromUtf8(simulator.readAllStandardError()).contains(QLatin1String("Unknown console command hello")));
    QVERIFY(!QFileInfo(link).isSymLink());
}

QTEST_GUILESS_MAIN(TestRadarSimulatorProcess)
#include "tst_radar_simulator_process.moc"
