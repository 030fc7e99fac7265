// Regression logs: short recordings of radar traffic (records/, as tessan-server
// records them) played into the real tessan-json-adapter, whose documents must
// equal the expected JSON lines (expected/) one by one.
//
// Direct rows pose as tessan-server: each recorded line goes to the adapter as
// one binary message at the recorded pace, so frame times come from the
// recorded stamps and only "state_time" (the adapter's wall clock) is masked.
// Chain rows let the radar simulator replay the recording on a pseudo-terminal,
// with faults on the line, through tarvo-server and tessan-server; there the
// frame and object times come from tarvo-server's receipt clock and are masked
// too.
//
// STATE documents are compared only where the state code changes: the report
// that the adapter repeats every 5 s follows its wall clock, and the one that
// first carries a newly learnt sensor id lands wherever that clock says.
//
// TESSAN_REGENERATE_REGRESSION_LOGS=1 writes the expected files instead of
// comparing (tools/regenerate-regression-logs.sh).

#include "CanRecord.h"
#include "DateTimeStamp.h"
#include "FakeTessanServer.h"
#include "JsonDatagramListener.h"
#include "ProgramProcess.h"
#include "RadarFrameEncoder.h"
#include "RadarProtocol.h"
#include "RecordFileReader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <climits>
#include <functional>
#include <memory>
#include <utility>

namespace {

enum Route { Direct, Chain };

const QByteArray s_masked = QByteArrayLiteral("(masked)");
const QString s_regenerateVariable = QStringLiteral("TESSAN_REGENERATE_REGRESSION_LOGS");

// The chain needs a moment to come up (the radar server finds the line, the
// adapter sees the radar work and learns its hardware) before the recording
// starts; an empty road meanwhile, and a few frames after it mark the end.
constexpr int s_leadInFrames = 45;
constexpr int s_leadOutFrames = 3;
constexpr int s_radarPeriodMs = 66;
const QString s_seed = QStringLiteral("20250602");

// Generous limits beyond the length of a recording: a sanitizer build on a loaded machine.
constexpr int s_startTimeoutMs = 30000;
constexpr int s_slackMs = 60000;

QString regressionPath(const QString &relative)
{
    return QStringLiteral(TESSAN_REGRESSION_DIR "/") + relative;
}

bool regenerating()
{
    return qEnvironmentVariableIntValue(qPrintable(s_regenerateVariable)) == 1;
}

// Expected files written by this run, so that later rows sharing one compare with it.
QSet<QString> &writtenThisRun()
{
    static QSet<QString> written;
    return written;
}

QJsonObject readShippedConfig(const QString &fileName)
{
    QFile file(QStringLiteral(TESSAN_CONFIG_DIR "/") + fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool writeConfig(const QString &path, const QJsonObject &config)
{
    return writeFile(path, QJsonDocument(config).toJson());
}

// The shipped adapter configuration, talking to `serverUrl` and sending to one
// listener from a port the system chooses.
QJsonObject adapterConfig(const QString &serverUrl, int protocol, quint16 listenerPort)
{
    QJsonObject config = readShippedConfig(QStringLiteral("tessan-json-adapter.json"));
    config.insert(QStringLiteral("server_url"), serverUrl);
    config.insert(QStringLiteral("radar_protocol"), protocol);
    QJsonObject udpSender = config.value(QStringLiteral("udp_sender")).toObject();
    udpSender.insert(QStringLiteral("binding_port"), 0);
    udpSender.insert(QStringLiteral("listeners"),
                     QJsonArray{QJsonObject{{QStringLiteral("address"), QStringLiteral("127.0.0.1")},
                                            {QStringLiteral("port"), listenerPort}}});
    config.insert(QStringLiteral("udp_sender"), udpSender);
    return config;
}

// The adapter writes times with the offset of its local zone: UTC gives "Z" on every machine.
bool startAdapter(ProgramProcess *adapter, const QString &configPath)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    adapter->process().setProcessEnvironment(environment);
    return adapter->start({QStringLiteral("-m"), QStringLiteral("-c"), configPath});
}

// One line of a record file: its bytes, and when it is due after the first line.
struct RecordLine
{
    qint64 atMs = 0;
    QByteArray bytes;
};

bool readRecordLines(const QString &path, QVector<RecordLine> *lines, QString *problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    static const QRegularExpression hexLine(QStringLiteral("^([0-9a-fA-F]{2})+$"));
    QDateTime first;
    qint64 atMs = 0;
    int lineNumber = 0;
    while (!file.atEnd()) {
        const QByteArray text = file.readLine().trimmed();
        ++lineNumber;
        if (text.isEmpty())
            continue;
        if (!hexLine.match(QString::fromLatin1(text)).hasMatch()) {
            *problem = QStringLiteral("%1, line %2: not an even number of hex digits").arg(path).arg(lineNumber);
            return false;
        }
        const QByteArray bytes = QByteArray::fromHex(text);
        // A line without a stamp (a refusal) follows the one before it at once;
        // a stamp stepping back counts as no gap.
        const QDateTime stamp = DateTimeStamp::decode(bytes);
        if (stamp.isValid()) {
            if (!first.isValid())
                first = stamp;
            atMs = qMax(atMs, first.msecsTo(stamp));
        }
        lines->append({atMs, bytes});
    }
    if (lines->isEmpty()) {
        *problem = QStringLiteral("%1 holds no lines").arg(path);
        return false;
    }
    return true;
}

// The cycle numbers of the first and the last data packet of a record file.
bool readCycleRange(const QString &path, const RadarProtocol &radar, quint32 *first, quint32 *last, QString *problem)
{
    RecordFileReader reader(radar);
    if (!reader.readFile(path)) {
        *problem = reader.lastComment();
        return false;
    }
    const auto cycleOf = [&radar](const QByteArray &content, quint32 *cycle) {
        CanRecord record;
        for (int offset = 0; CanRecord::extract(content, offset, &record); offset += record.size()) {
            if (record.id() == radar.objectControlCanId()) {
                *cycle = quint32(record.value() >> 32);
                return true;
            }
        }
        return false;
    };
    const QVector<RecordFileReader::Packet> &packets = reader.packets();
    if (packets.isEmpty() || !cycleOf(packets.constFirst().content, first)
        || !cycleOf(packets.constLast().content, last) || *last < *first) {
        *problem = QStringLiteral("%1: no rising cycle numbers in its first and last data packets").arg(path);
        return false;
    }
    return true;
}

// True once something accepts connections on the loopback port: a program's
// log line that announces its server comes before the server listens.
bool waitForListening(quint16 port, int timeoutMs)
{
    return QTest::qWaitFor(
        [port] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(100);
        },
        timeoutMs);
}

// Frames of an empty road with consecutive cycle numbers, as a record file.
QByteArray emptyRoadRecord(const RadarProtocol &radar, quint32 firstCycle, int frames)
{
    const QDateTime start(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
    QByteArray text;
    for (int i = 0; i < frames; ++i) {
        const QByteArray content =
            RadarFrameEncoder::frameContent(radar, firstCycle + quint32(i), quint32(i * s_radarPeriodMs), {});
        text += (DateTimeStamp::encode(start.addMSecs(i * s_radarPeriodMs)) + content).toHex() + '\n';
    }
    return text;
}

QJsonObject parsed(const QByteArray &datagram)
{
    return QJsonDocument::fromJson(datagram).object();
}

bool isNamed(const QJsonObject &document, const char *name)
{
    return document.value(QStringLiteral("name")).toString() == QLatin1String(name);
}

// Everything but the STATE documents that repeat the state code of the one
// before them; the adapter starts offline (0).
QList<QByteArray> withoutRepeatedStates(const QList<QByteArray> &datagrams)
{
    QList<QByteArray> kept;
    int stateCode = 0;
    for (const QByteArray &datagram : datagrams) {
        const QJsonObject document = parsed(datagram);
        if (isNamed(document, "STATE")) {
            const int code = document.value(QStringLiteral("state_code")).toInt(INT_MIN);
            if (code == stateCode)
                continue;
            stateCode = code;
        }
        kept.append(datagram);
    }
    return kept;
}

// The documents up to and including the `count`th OBJECTS document.
QList<QByteArray> upToFrame(const QList<QByteArray> &datagrams, int count)
{
    QList<QByteArray> stretch;
    int frames = 0;
    for (const QByteArray &datagram : datagrams) {
        if (frames == count)
            break;
        stretch.append(datagram);
        if (isNamed(parsed(datagram), "OBJECTS"))
            ++frames;
    }
    return stretch;
}

int frameCount(const QList<QByteArray> &datagrams)
{
    int frames = 0;
    for (const QByteArray &datagram : datagrams) {
        if (isNamed(parsed(datagram), "OBJECTS"))
            ++frames;
    }
    return frames;
}

qint64 cycleOf(const QJsonObject &frame)
{
    return qint64(frame.value(QStringLiteral("cycle_id")).toDouble(-1));
}

// The documents from the first frame of the recording (cycle numbers first..last)
// to the first frame after it, which is left out.
QList<QByteArray> recordingStretch(const QList<QByteArray> &datagrams, quint32 first, quint32 last)
{
    QList<QByteArray> stretch;
    bool inside = false;
    for (const QByteArray &datagram : datagrams) {
        const QJsonObject document = parsed(datagram);
        if (isNamed(document, "OBJECTS")) {
            const qint64 cycle = cycleOf(document);
            if (cycle > qint64(last))
                break;
            inside = inside || cycle >= qint64(first);
        }
        if (inside)
            stretch.append(datagram);
    }
    return stretch;
}

bool hasFrameAfter(const QList<QByteArray> &datagrams, quint32 last)
{
    for (const QByteArray &datagram : datagrams) {
        const QJsonObject document = parsed(datagram);
        if (isNamed(document, "OBJECTS") && cycleOf(document) > qint64(last))
            return true;
    }
    return false;
}

// Replaces the values of the named time members with s_masked. False, with
// the reason, when one of them is no ISO 8601 time with milliseconds.
bool maskTimes(QByteArray *document, const QStringList &members, QString *problem)
{
    const QRegularExpression member(QStringLiteral("\"(%1)\":\"([^\"]*)\"").arg(members.join(QLatin1Char('|'))));
    const QString text = QString::fromUtf8(*document);
    QString masked;
    int from = 0;
    QRegularExpressionMatchIterator matches = member.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (!QDateTime::fromString(match.captured(2), Qt::ISODateWithMs).isValid()) {
            *problem = QStringLiteral("\"%1\" is no time: %2").arg(match.captured(1), text);
            return false;
        }
        masked += text.midRef(from, match.capturedStart() - from);
        masked += QStringLiteral("\"%1\":\"%2\"").arg(match.captured(1), QString::fromLatin1(s_masked));
        from = match.capturedEnd();
    }
    masked += text.midRef(from);
    *document = masked.toUtf8();
    return true;
}

// Sends recorded lines through the stand-in server at the pace of their stamps.
class PacedSender : public QObject
{
public:
    PacedSender(FakeTessanServer *server, const QVector<RecordLine> &lines)
        : m_server(server)
        , m_lines(lines)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { doSendDue(); });
    }

    void start()
    {
        m_clock.start();
        doSendDue();
    }

private:
    void doSendDue()
    {
        while (m_next < m_lines.size() && m_lines.at(m_next).atMs <= m_clock.elapsed())
            m_server->sendBinary(m_lines.at(m_next++).bytes);
        if (m_next < m_lines.size())
            m_timer.start(int(qMax<qint64>(0, m_lines.at(m_next).atMs - m_clock.elapsed())));
    }

    FakeTessanServer *m_server;
    QVector<RecordLine> m_lines;
    QTimer m_timer;
    QElapsedTimer m_clock;
    int m_next = 0;
};

// The four programs of a chain; destroyed in reverse order, so the adapter stops first.
struct ChainPrograms
{
    std::unique_ptr<ProgramProcess> simulator;
    std::unique_ptr<ProgramProcess> tarvo;
    std::unique_ptr<ProgramProcess> tessan;
    std::unique_ptr<ProgramProcess> adapter;

    QString logs() const
    {
        QString text;
        const std::pair<const char *, ProgramProcess *> programs[] = {
            {"radar-simulator", simulator.get()},
            {"tarvo-server", tarvo.get()},
            {"tessan-server", tessan.get()},
            {"tessan-json-adapter", adapter.get()},
        };
        for (const auto &program : programs) {
            if (program.second)
                text += QStringLiteral("\n===== %1 =====\n%2")
                            .arg(QLatin1String(program.first), program.second->allOutput());
        }
        return text;
    }
};

// Prints the programs' logs when the row has failed, whatever step failed:
// a failure message is cut at about a thousand characters.
class LogsOnFailure
{
public:
    explicit LogsOnFailure(std::function<QString()> logs)
        : m_logs(std::move(logs))
    {
    }
    ~LogsOnFailure()
    {
        if (QTest::currentTestFailed())
            qWarning("Logs of the programs:%s", qPrintable(m_logs()));
    }
    LogsOnFailure(const LogsOnFailure &) = delete;
    LogsOnFailure &operator=(const LogsOnFailure &) = delete;

private:
    std::function<QString()> m_logs;
};

} // namespace

class TestRegressionLogs : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();

private:
    void doRunDirect(const QString &recordPath, int protocol, QList<QByteArray> *documents, QString *logs);
    void doRunChain(const QString &recordPath, int protocol, const QStringList &lineFaults,
                    QList<QByteArray> *documents, QString *logs);
    void doCompareOrWrite(const QString &expectedName, const QList<QByteArray> &documents, const QString &logs);
};

namespace {

void addDirectRow(const char *tag, const QString &record, RadarProtocol::Version adapterProtocol,
                  const QString &expected)
{
    QTest::newRow(tag) << int(Direct) << record << int(adapterProtocol) << QStringList() << expected;
}

void addChainRow(const char *tag, const QString &record, RadarProtocol::Version protocol,
                 const QStringList &lineFaults, const QString &expected)
{
    QTest::newRow(tag) << int(Chain) << record << int(protocol) << lineFaults << expected;
}

} // namespace

void TestRegressionLogs::replay_data()
{
    QTest::addColumn<int>("route");
    QTest::addColumn<QString>("record");
    QTest::addColumn<int>("protocol"); // the adapter's, and in a chain everybody's
    QTest::addColumn<QStringList>("lineFaults");
    QTest::addColumn<QString>("expected");

    addDirectRow("clean traffic, Velk", QStringLiteral("clean-traffic.velk.txt"), RadarProtocol::Velk,
                 QStringLiteral("clean-traffic.velk.jsonl"));
    addDirectRow("clean traffic, Kelm", QStringLiteral("clean-traffic.kelm.txt"), RadarProtocol::Kelm,
                 QStringLiteral("clean-traffic.kelm.jsonl"));
    addDirectRow("objects entering and leaving, Kelm", QStringLiteral("objects-enter-leave.kelm.txt"),
                 RadarProtocol::Kelm, QStringLiteral("objects-enter-leave.kelm.jsonl"));
    addDirectRow("radar busy: cycle number standing still, Velk", QStringLiteral("radar-busy.velk.txt"),
                 RadarProtocol::Velk, QStringLiteral("radar-busy.velk.jsonl"));
    addDirectRow("radar silent: offline and back, Kelm", QStringLiteral("radar-silent.kelm.txt"),
                 RadarProtocol::Kelm, QStringLiteral("radar-silent.kelm.jsonl"));
    addDirectRow("Kelm radar, adapter set to Velk: unsupported messages", QStringLiteral("clean-traffic.kelm.txt"),
                 RadarProtocol::Velk, QStringLiteral("clean-traffic.kelm.velk-adapter.jsonl"));
    addDirectRow("Velk radar, adapter set to Kelm: unsupported messages", QStringLiteral("clean-traffic.velk.txt"),
                 RadarProtocol::Kelm, QStringLiteral("clean-traffic.velk.kelm-adapter.jsonl"));

    // Garbage and packets in pieces must leave the documents as a clean line gives them.
    addChainRow("chain, Velk: clean line", QStringLiteral("clean-traffic.velk.txt"), RadarProtocol::Velk, {},
                QStringLiteral("clean-traffic.velk.chain.jsonl"));
    addChainRow("chain, Velk: garbage and split packets", QStringLiteral("clean-traffic.velk.txt"),
                RadarProtocol::Velk,
                {QStringLiteral("--garbage-every"), QStringLiteral("2"), QStringLiteral("--split-every"),
                 QStringLiteral("3")},
                QStringLiteral("clean-traffic.velk.chain.jsonl"));
    // Packets with a wrong XOR byte are dropped by tessan-server: their frames are missing.
    addChainRow("chain, Kelm: wrong XOR bytes, garbage and split packets", QStringLiteral("clean-traffic.kelm.txt"),
                RadarProtocol::Kelm,
                {QStringLiteral("--corrupt-every"), QStringLiteral("7"), QStringLiteral("--garbage-every"),
                 QStringLiteral("3"), QStringLiteral("--split-every"), QStringLiteral("2")},
                QStringLiteral("clean-traffic.kelm.chain-line-faults.jsonl"));
}

void TestRegressionLogs::replay()
{
    QFETCH(int, route);
    QFETCH(QString, record);
    QFETCH(int, protocol);
    QFETCH(QStringList, lineFaults);
    QFETCH(QString, expected);

    const QString recordPath = regressionPath(QStringLiteral("records/") + record);
    QList<QByteArray> documents;
    QString logs;
    if (route == Direct)
        doRunDirect(recordPath, protocol, &documents, &logs);
    else
        doRunChain(recordPath, protocol, lineFaults, &documents, &logs);
    if (QTest::currentTestFailed())
        return;
    doCompareOrWrite(expected, documents, logs);
}

void TestRegressionLogs::doRunDirect(const QString &recordPath, int protocol, QList<QByteArray> *documents,
                                     QString *logs)
{
    QVector<RecordLine> lines;
    QString problem;
    QVERIFY2(readRecordLines(recordPath, &lines, &problem), qPrintable(problem));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    JsonDatagramListener listener;
    QVERIFY(listener.bind());
    FakeTessanServer server;
    QVERIFY(server.listen());
    const QString configPath = dir.filePath(QStringLiteral("tessan-json-adapter.json"));
    QVERIFY(writeConfig(configPath, adapterConfig(server.url().toString(), protocol, listener.port())));

    ProgramProcess adapter(QStringLiteral("tessan-json-adapter"));
    const LogsOnFailure logsOnFailure([&adapter] { return adapter.allOutput(); });
    QVERIFY(startAdapter(&adapter, configPath));
    const auto connected = [&] {
        return server.clientCount() == 1 && adapter.allOutput().contains(QStringLiteral("Connected."));
    };
    QVERIFY2(QTest::qWaitFor(connected, s_startTimeoutMs), "the adapter did not connect");

    // Every message yields one OBJECTS document, whatever it holds.
    PacedSender sender(&server, lines);
    sender.start();
    QVERIFY2(QTest::qWaitFor([&] { return frameCount(listener.datagrams()) >= lines.size(); },
                             int(lines.constLast().atMs) + s_slackMs),
             qPrintable(QStringLiteral("%1 OBJECTS documents for %2 recorded lines")
                            .arg(frameCount(listener.datagrams()))
                            .arg(lines.size())));
    QVERIFY2(adapter.process().state() == QProcess::Running, "the adapter ended");

    // A state change that the last line brings would be reported after its frame, and is not waited for.
    const QList<QByteArray> stretch = upToFrame(withoutRepeatedStates(listener.datagrams()), lines.size());
    for (QByteArray document : stretch) {
        QVERIFY2(maskTimes(&document, {QStringLiteral("state_time")}, &problem), qPrintable(problem));
        documents->append(document);
    }
    *logs = adapter.allOutput();
}

void TestRegressionLogs::doRunChain(const QString &recordPath, int protocol, const QStringList &lineFaults,
                                    QList<QByteArray> *documents, QString *logs)
{
    const RadarProtocol radar(static_cast<RadarProtocol::Version>(protocol));
    quint32 firstCycle = 0;
    quint32 lastCycle = 0;
    QString problem;
    QVERIFY2(readCycleRange(recordPath, radar, &firstCycle, &lastCycle, &problem), qPrintable(problem));
    QVERIFY(firstCycle >= quint32(s_leadInFrames));
    QVector<RecordLine> lines;
    QVERIFY2(readRecordLines(recordPath, &lines, &problem), qPrintable(problem));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString leadIn = dir.filePath(QStringLiteral("lead-in.txt"));
    const QString leadOut = dir.filePath(QStringLiteral("lead-out.txt"));
    QVERIFY(writeFile(leadIn, emptyRoadRecord(radar, firstCycle - quint32(s_leadInFrames), s_leadInFrames)));
    QVERIFY(writeFile(leadOut, emptyRoadRecord(radar, lastCycle + 1, s_leadOutFrames)));

    JsonDatagramListener listener;
    QVERIFY(listener.bind());
    const quint16 tvpPort = ProgramProcess::freeTcpPort();
    const quint16 tessanPort = ProgramProcess::freeTcpPort();
    QVERIFY(tvpPort != 0 && tessanPort != 0);

    // The shipped configurations with only ports, paths and protocol changed;
    // the radar is on the first allowed port, so the search finds it at once.
    QJsonObject tessanConfig = readShippedConfig(QStringLiteral("tessan-server.json"));
    QVERIFY(!tessanConfig.isEmpty());
    QJsonObject serialInterface = tessanConfig.value(QStringLiteral("serial_interface")).toObject();
    QStringList allowedPorts;
    const QJsonArray shippedPorts = serialInterface.value(QStringLiteral("allowed_ports")).toArray();
    for (const QJsonValue &port : shippedPorts)
        allowedPorts << dir.filePath(QFileInfo(port.toString()).fileName());
    QVERIFY(!allowedPorts.isEmpty());
    const QString radarLink = allowedPorts.constFirst();
    serialInterface.insert(QStringLiteral("allowed_ports"), QJsonArray::fromStringList(allowedPorts));
    serialInterface.insert(QStringLiteral("tvp_server_url"), QStringLiteral("ws://127.0.0.1:%1").arg(tvpPort));
    tessanConfig.insert(QStringLiteral("serial_interface"), serialInterface);
    QJsonObject clientServer = tessanConfig.value(QStringLiteral("client_server")).toObject();
    clientServer.insert(QStringLiteral("websocket_port"), tessanPort);
    tessanConfig.insert(QStringLiteral("client_server"), clientServer);
    tessanConfig.insert(QStringLiteral("radar_protocol"), protocol);
    const QString tessanConfigPath = dir.filePath(QStringLiteral("tessan-server.json"));
    const QString adapterConfigPath = dir.filePath(QStringLiteral("tessan-json-adapter.json"));
    QVERIFY(writeConfig(tessanConfigPath, tessanConfig));
    QVERIFY(writeConfig(adapterConfigPath,
                        adapterConfig(QStringLiteral("ws://127.0.0.1:%1").arg(tessanPort), protocol, listener.port())));

    ChainPrograms chain;
    const LogsOnFailure logsOnFailure([&chain] { return chain.logs(); });
    chain.simulator = std::make_unique<ProgramProcess>(QStringLiteral("radar-simulator"));
    const QStringList simulatorArguments{QStringLiteral("-m"), QStringLiteral("--protocol"), radar.name().toLower(),
                                         QStringLiteral("--link"), radarLink, QStringLiteral("--seed"), s_seed,
                                         QStringLiteral("--replay"), leadIn, recordPath, leadOut};
    QVERIFY(chain.simulator->start(simulatorArguments + lineFaults));
    QVERIFY2(chain.simulator->waitForOutput(QStringLiteral("Radar simulator ready on")),
             "radar-simulator did not start");

    chain.tarvo = std::make_unique<ProgramProcess>(QStringLiteral("tarvo-server"));
    QVERIFY(chain.tarvo->start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(tvpPort)}));
    QVERIFY2(chain.tarvo->waitForOutput(QStringLiteral("started listening")), "tarvo-server did not start");

    chain.tessan = std::make_unique<ProgramProcess>(QStringLiteral("tessan-server"));
    QVERIFY(chain.tessan->start({QStringLiteral("-m"), QStringLiteral("-c"), tessanConfigPath}));
    // An adapter that finds no server tries again only 5 s later, when the recording has gone by.
    QVERIFY2(waitForListening(tessanPort, s_startTimeoutMs), "tessan-server did not start");

    chain.adapter = std::make_unique<ProgramProcess>(QStringLiteral("tessan-json-adapter"));
    QVERIFY(startAdapter(chain.adapter.get(), adapterConfigPath));

    const int replayMs = (s_leadInFrames + s_leadOutFrames + 2) * s_radarPeriodMs + int(lines.constLast().atMs);
    QVERIFY2(QTest::qWaitFor([&] { return hasFrameAfter(listener.datagrams(), lastCycle); }, replayMs + s_slackMs),
             qPrintable(QStringLiteral("no frame after the recording's last cycle %1 reached the adapter's listener")
                            .arg(lastCycle)));
    for (ProgramProcess *program : {chain.simulator.get(), chain.tarvo.get(), chain.tessan.get(), chain.adapter.get()})
        QVERIFY2(program->process().state() == QProcess::Running, "a program of the chain ended");

    const QList<QByteArray> stretch =
        recordingStretch(withoutRepeatedStates(listener.datagrams()), firstCycle, lastCycle);
    QVERIFY2(!stretch.isEmpty(), "no frame of the recording reached the adapter's listener");
    for (QByteArray document : stretch) {
        QVERIFY2(maskTimes(&document,
                           {QStringLiteral("state_time"), QStringLiteral("frame_time"), QStringLiteral("time")},
                           &problem),
                 qPrintable(problem));
        documents->append(document);
    }
    *logs = chain.logs();
}

void TestRegressionLogs::doCompareOrWrite(const QString &expectedName, const QList<QByteArray> &documents,
                                          const QString &logs)
{
    const QString expectedPath = regressionPath(QStringLiteral("expected/") + expectedName);
    QByteArray actualText;
    for (const QByteArray &document : documents)
        actualText += document + '\n';

    if (regenerating() && !writtenThisRun().contains(expectedName)) {
        QVERIFY2(QDir().mkpath(QFileInfo(expectedPath).path()) && writeFile(expectedPath, actualText),
                 qPrintable(expectedPath));
        writtenThisRun().insert(expectedName);
        qInfo("Wrote %s (%d documents).", qPrintable(expectedPath), int(documents.size()));
        return;
    }

    QFile file(expectedPath);
    QVERIFY2(file.open(QIODevice::ReadOnly),
             qPrintable(QStringLiteral("%1: %2 (%3=1 writes it)").arg(expectedPath, file.errorString(),
                                                                          s_regenerateVariable)));
    QList<QByteArray> expected = file.readAll().split('\n');
    if (!expected.isEmpty() && expected.constLast().isEmpty())
        expected.removeLast();
    if (expected == documents)
        return;

    // Keep what arrived for a diff with the expected file.
    const QString actualPath = QCoreApplication::applicationDirPath() + QStringLiteral("/regression-actual/")
        + QString(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")),
                                                   QStringLiteral("-"))
        + QStringLiteral(".jsonl");
    QDir().mkpath(QFileInfo(actualPath).path());
    writeFile(actualPath, actualText);
    int index = 0;
    while (index < expected.size() && index < documents.size() && expected.at(index) == documents.at(index))
        ++index;
    // Documents run long; a failure message is cut at about a thousand characters.
    qWarning("The first difference is at line %d:\n  expected: %s\n  actual:   %s\nLogs of the programs:%s",
             index + 1, expected.value(index, "(none)").constData(), documents.value(index, "(none)").constData(),
             qPrintable(logs));
    QFAIL(qPrintable(QStringLiteral("%1 documents arrived, %2 expected, the first difference at line %3:\n"
                                    "diff -u %4 %5")
                         .arg(documents.size())
                         .arg(expected.size())
                         .arg(index + 1)
                         .arg(expectedPath, actualPath)));
}

QTEST_GUILESS_MAIN(TestRegressionLogs)
#include "tst_regression_logs.moc"
