// The whole chain as an integrator runs it: radar simulator on a pseudo-terminal,
// tarvo-server, tessan-server and tessan-json-adapter as processes, configured
// from the shipped example files with only ports, paths and protocol changed,
// and this test as the UDP listener and command sender.

#include "ITessanClient.h"
#include "ProgramProcess.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// The simulated radar's answer to the hardware information request.
const QString s_simulatorHardware = QStringLiteral("RADAR-SIM HW rev.1");

// Generous limits: the chain may run in a sanitizer build on a loaded machine.
constexpr int s_workingTimeoutMs = 60000;
constexpr int s_documentTimeoutMs = 15000;

// The file comes from TESSAN_CONFIG_DIR. A missing file, or one that is not a JSON object, gives
// an empty object, which the test rejects with its isEmpty checks.
QJsonObject readShippedConfig(const QString &fileName)
{
    QFile file(QStringLiteral(TESSAN_CONFIG_DIR "/") + fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Writes indented JSON; true only when every byte is written.
bool writeConfig(const QString &path, const QJsonObject &config)
{
    QFile file(path);
    const QByteArray content = QJsonDocument(config).toJson();
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A non-string value becomes an empty string, which does not parse, so the result is false.
bool isIsoTime(const QJsonValue &value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs).isValid();
}

// Receives the adapter's documents on a loopback port, in arrival order.
class DocumentListener : public QObject
{
public:
    // receivedMs is measured on the listener's clock, which starts at construction, the same base
    // as now().
    struct Document
    {
        QJsonObject object;
        qint64 receivedMs = 0;
    };

    DocumentListener()
    {
        // Drains every pending datagram on each readyRead. A datagram that is not a JSON object is
        // stored as an empty object, so each datagram still takes one index.
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_socket.receiveDatagram();
                m_documents.append({QJsonDocument::fromJson(datagram.data()).object(), m_clock.elapsed()});
            }
        });
        m_clock.start();
    }

    // Port 0 lets the system choose a free port; port() then reports the bound one.
    bool bind() { return m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0); }
    quint16 port() const { return m_socket.localPort(); }
    qint64 now() const { return m_clock.elapsed(); }
    // Sends compact JSON from this bound socket to the adapter's UDP port.
    void send(const QJsonObject &object, quint16 port)
    {
        m_socket.writeDatagram(QJsonDocument(object).toJson(QJsonDocument::Compact), QHostAddress::LocalHost, port);
    }

    int count() const { return m_documents.size(); }
    // No bounds check; callers pass indices that find() returned as 0 or more.
    const Document &at(int index) const { return m_documents.at(index); }

    // Index of the first document from `from` on that matches, or -1.
    int find(const std::function<bool(const QJsonObject &)> &matches, int from = 0) const
    {
        for (int i = from; i < m_documents.size(); ++i) {
            if (matches(m_documents.at(i).object))
                return i;
        }
        return -1;
    }

private:
    QUdpSocket m_socket;
    QElapsedTimer m_clock;
    QVector<Document> m_documents;
};

// A document without a "name" string compares as an empty string, so it matches no non-empty name.
std::function<bool(const QJsonObject &)> named(const QString &name)
{
    return [name](const QJsonObject &object) { return object.value(QStringLiteral("name")).toString() == name; };
}

// The four programs; destroyed in reverse order, so the adapter stops first.
struct Chain
{
    std::unique_ptr<ProgramProcess> simulator;
    std::unique_ptr<ProgramProcess> tarvo;
    std::unique_ptr<ProgramProcess> tessan;
    std::unique_ptr<ProgramProcess> adapter;

    // Only programs already created are included, so a failure message shows the output of the
    // chain started so far, each under its own header.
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

} // namespace

class TestAdapterChain : public QObject
{
    Q_OBJECT

private slots:
    void radarToListenerAndBack_data();
    void radarToListenerAndBack();
};

void TestAdapterChain::radarToListenerAndBack_data()
{
    QTest::addColumn<QString>("protocolName");
    QTest::addColumn<int>("protocol");

    // protocolName is the simulator's --protocol argument; protocol is the radar_protocol number
    // given to both servers.
    QTest::newRow("Velk radar") << QStringLiteral("velk") << 0;
    QTest::newRow("Kelm radar") << QStringLiteral("kelm") << 1;
}

void TestAdapterChain::radarToListenerAndBack()
{
    QFETCH(QString, protocolName);
    QFETCH(int, protocol);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DocumentListener listener;
    QVERIFY(listener.bind());

    // Both servers' configurations come from the shipped files; only what
    // must differ on a shared test machine changes.
    QJsonObject tessanConfig = readShippedConfig(QStringLiteral("tessan-server.json"));
    QJsonObject adapterConfig = readShippedConfig(QStringLiteral("tessan-json-adapter.json"));
    QVERIFY(!tessanConfig.isEmpty());
    QVERIFY(!adapterConfig.isEmpty());

    // The ports are chosen before any program starts, because every configuration must name them;
    // the check treats 0 as no free port found.
    const quint16 tvpPort = ProgramProcess::freeTcpPort();
    const quint16 tessanPort = ProgramProcess::freeTcpPort();
    const quint16 adapterPort = ProgramProcess::freeUdpPort();
    QVERIFY(tvpPort != 0 && tessanPort != 0 && adapterPort != 0);

    // The allowed ports move into the temporary directory; the radar answers on the last one.
    QJsonObject serialInterface = tessanConfig.value(QStringLiteral("serial_interface")).toObject();
    QStringList allowedPorts;
    const QJsonArray shippedPorts = serialInterface.value(QStringLiteral("allowed_ports")).toArray();
    // Each shipped path keeps only its file name and moves into dir; for example, a shipped
    // /dev/ttyX becomes <dir>/ttyX.
    for (const QJsonValue &port : shippedPorts)
        allowedPorts << dir.filePath(QFileInfo(port.toString()).fileName());
    QVERIFY(!allowedPorts.isEmpty());
    // The simulator is told to create its link at this path, so tessan-server finds the radar on
    // the last allowed port.
    const QString radarLink = allowedPorts.constLast();
    serialInterface.insert(QStringLiteral("allowed_ports"), QJsonArray::fromStringList(allowedPorts));
    // tessan-server reaches tarvo-server over WebSocket on tvpPort, and serves clients on
    // tessanPort.
    serialInterface.insert(QStringLiteral("tvp_server_url"), QStringLiteral("ws://127.0.0.1:%1").arg(tvpPort));
    tessanConfig.insert(QStringLiteral("serial_interface"), serialInterface);
    QJsonObject clientServer = tessanConfig.value(QStringLiteral("client_server")).toObject();
    clientServer.insert(QStringLiteral("websocket_port"), tessanPort);
    tessanConfig.insert(QStringLiteral("client_server"), clientServer);
    tessanConfig.insert(QStringLiteral("radar_protocol"), protocol);

    adapterConfig.insert(QStringLiteral("server_url"), QStringLiteral("ws://127.0.0.1:%1").arg(tessanPort));
    adapterConfig.insert(QStringLiteral("radar_protocol"), protocol);
    QJsonObject udpSender = adapterConfig.value(QStringLiteral("udp_sender")).toObject();
    udpSender.insert(QStringLiteral("binding_port"), adapterPort);
    // The shipped listeners are replaced by a single one, this test's socket.
    udpSender.insert(QStringLiteral("listeners"),
                     QJsonArray{QJsonObject{{QStringLiteral("address"), QStringLiteral("127.0.0.1")},
                                            {QStringLiteral("port"), listener.port()}}});
    adapterConfig.insert(QStringLiteral("udp_sender"), udpSender);

    const QString tessanConfigPath = dir.filePath(QStringLiteral("tessan-server.json"));
    const QString adapterConfigPath = dir.filePath(QStringLiteral("tessan-json-adapter.json"));
    QVERIFY(writeConfig(tessanConfigPath, tessanConfig));
    QVERIFY(writeConfig(adapterConfigPath, adapterConfig));

    // Declared after dir and listener, so it is destroyed first: every program stops before the
    // temporary directory and the listener's socket go away.
    Chain chain;

    // Each program waits for its readiness line before the next starts, so each one finds what it
    // connects to already listening.
    chain.simulator = std::make_unique<ProgramProcess>(QStringLiteral("radar-simulator"));
    QVERIFY(chain.simulator->start(
        {QStringLiteral("-m"), QStringLiteral("--protocol"), protocolName, QStringLiteral("--link"), radarLink}));
    QVERIFY2(chain.simulator->waitForOutput(QStringLiteral("Radar simulator ready on")),
             qPrintable(chain.logs()));

    chain.tarvo = std::make_unique<ProgramProcess>(QStringLiteral("tarvo-server"));
    QVERIFY(chain.tarvo->start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(tvpPort)}));
    QVERIFY2(chain.tarvo->waitForOutput(QStringLiteral("started listening")), qPrintable(chain.logs()));

    chain.tessan = std::make_unique<ProgramProcess>(QStringLiteral("tessan-server"));
    QVERIFY(chain.tessan->start({QStringLiteral("-m"), QStringLiteral("-c"), tessanConfigPath}));
    QVERIFY2(chain.tessan->waitForOutput(QStringLiteral("Starting Client Server")), qPrintable(chain.logs()));

    chain.adapter = std::make_unique<ProgramProcess>(QStringLiteral("tessan-json-adapter"));
    QVERIFY(chain.adapter->start({QStringLiteral("-m"), QStringLiteral("-c"), adapterConfigPath}));
    // Waiting for the port number in the line confirms that the adapter bound the configured port.
    QVERIFY2(chain.adapter->waitForOutput(QStringLiteral("Starting UDP Sender on port %1").arg(adapterPort)),
             qPrintable(chain.logs()));

    // The radar is found and reported working.
    const auto isWorkingState = [](const QJsonObject &object) {
        // The default of -2 keeps a document without state_code from counting as working.
        return named(QStringLiteral("STATE"))(object) && object.value(QStringLiteral("state_code")).toInt(-2) == 2;
    };
    // QTRY_* processes events while it waits, which is what lets the listener's readyRead lambda
    // collect documents; find() is repeated afterwards because the macro keeps no index.
    QTRY_VERIFY2_WITH_TIMEOUT(listener.find(isWorkingState) >= 0, qPrintable(chain.logs()), s_workingTimeoutMs);
    const QJsonObject working = listener.at(listener.find(isWorkingState)).object;
    QVERIFY2(isIsoTime(working.value(QStringLiteral("state_time"))), qPrintable(QJsonDocument(working).toJson()));
    QVERIFY(working.value(QStringLiteral("sensor_id")).isString());
    // A protocol mismatch anywhere in the chain would show as state -1.
    const auto isUnsupportedState = [](const QJsonObject &object) {
        return named(QStringLiteral("STATE"))(object) && object.value(QStringLiteral("state_code")).toInt() == -1;
    };
    // This covers only the documents received up to this point.
    QCOMPARE(listener.find(isUnsupportedState), -1);

    // Frames with road objects arrive, and once the adapter has asked the radar
    // for its hardware through the chain, the rows name it.
    const auto isIdentifiedFrame = [](const QJsonObject &object) {
        const QJsonArray rows = object.value(QStringLiteral("rows_data")).toArray();
        // A frame with no rows does not count; only the first row's sensor_id is compared.
        return named(QStringLiteral("OBJECTS"))(object) && !rows.isEmpty()
               && rows.at(0).toObject().value(QStringLiteral("sensor_id")).toString() == s_simulatorHardware;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(listener.find(isIdentifiedFrame) >= 0, qPrintable(chain.logs()), s_documentTimeoutMs);
    const QJsonObject frame = listener.at(listener.find(isIdentifiedFrame)).object;
    const QByteArray frameText = QJsonDocument(frame).toJson(QJsonDocument::Compact);
    QCOMPARE(frame.value(QStringLiteral("protocol_version")).toString(), QStringLiteral("1.0"));
    QVERIFY2(isIsoTime(frame.value(QStringLiteral("frame_time"))), frameText.constData());
    const QJsonArray rows = frame.value(QStringLiteral("rows_data")).toArray();
    QCOMPARE(frame.value(QStringLiteral("rows")).toInt(), rows.size());
    for (const QJsonValue &value : rows) {
        const QJsonObject row = value.toObject();
        QVERIFY2(isIsoTime(row.value(QStringLiteral("time"))), frameText.constData());
        QCOMPARE(row.value(QStringLiteral("lane")).toInt(), -1);
        QVERIFY2(row.value(QStringLiteral("obj_id")).isDouble(), frameText.constData());
        QVERIFY2(QStringList({"N", "A", "B", "C", "E"}).contains(row.value(QStringLiteral("obj_class")).toString()),
                 frameText.constData());
        for (const char *key : {"obj_length", "point_x", "point_y", "heading"})
            QVERIFY2(row.value(QLatin1String(key)).isDouble(), frameText.constData());
        // obj_speed must be obj_speed_mps times 3.6, for example 10 m/s and 36. Adding 1.0 to both
        // sides keeps qFuzzyCompare usable when the speed is 0.
        QVERIFY(qFuzzyCompare(1.0 + row.value(QStringLiteral("obj_speed")).toDouble(),
                              1.0 + row.value(QStringLiteral("obj_speed_mps")).toDouble() * 3.6));
    }

    // Frames come in radar order: the cycle number never goes back. (A command
    // response is reported as a frame too, repeating the last cycle number.)
    qint64 lastCycle = -1;
    // Walks every OBJECTS document received so far. An equal cycle number passes, since a command
    // response repeats the last one.
    for (int i = listener.find(named(QStringLiteral("OBJECTS"))); i >= 0;
         i = listener.find(named(QStringLiteral("OBJECTS")), i + 1)) {
        // JSON numbers are doubles, so the cycle number is read as a double and truncated.
        const qint64 cycle = qint64(listener.at(i).object.value(QStringLiteral("cycle_id")).toDouble());
        QVERIFY2(cycle >= lastCycle, qPrintable(QStringLiteral("cycle %1 after %2").arg(cycle).arg(lastCycle)));
        lastCycle = cycle;
    }

    // A command while frames keep flowing: its result arrives, the radar took
    // the value, and frames go on after it.
    const int sentIndex = listener.count();
    const qint64 sentMs = listener.now();
    listener.send(QJsonObject{{QStringLiteral("name"), QStringLiteral("SET_CHANNEL")},
                              {QStringLiteral("count"), 1},
                              {QStringLiteral("data"), QJsonArray{QJsonObject{{QStringLiteral("channel_id"), 2}}}}},
                  adapterPort);
    QTRY_VERIFY2_WITH_TIMEOUT(listener.find(named(QStringLiteral("SET_CHANNEL")), sentIndex) >= 0,
                              qPrintable(chain.logs()), s_documentTimeoutMs);
    const int resultIndex = listener.find(named(QStringLiteral("SET_CHANNEL")), sentIndex);
    const QJsonObject result = listener.at(resultIndex).object;
    const qint64 answeredMs = listener.at(resultIndex).receivedMs - sentMs;
    qInfo("SET_CHANNEL answered after %lld ms", answeredMs);
    // Comparing compact texts requires the exact keys and values, including the simulator's
    // hardware as sensor_id; QJsonObject orders keys the same way on both sides.
    QCOMPARE(QJsonDocument(result).toJson(QJsonDocument::Compact),
             QJsonDocument(QJsonObject{{QStringLiteral("name"), QStringLiteral("SET_CHANNEL")},
                                       {QStringLiteral("count"), 1},
                                       {QStringLiteral("data"),
                                        QJsonArray{QJsonObject{{QStringLiteral("result"), true},
                                                               {QStringLiteral("sensor_id"), s_simulatorHardware}}}}})
                 .toJson(QJsonDocument::Compact));
    // At the first attempt: a write that tarvo-server dropped (a tx_timeout too
    // short for the radar's packet rhythm) is repeated only after the adapter's
    // acknowledgement window has passed.
    QVERIFY2(answeredMs < ITessanClient::s_commandTimeoutMs,
             qPrintable(QStringLiteral("answered after %1 ms%2").arg(answeredMs).arg(chain.logs())));
    // The simulator's own output confirms that the radar applied channel 2.
    QVERIFY2(chain.simulator->allOutput().contains(QStringLiteral("Command set frequency channel to 2: done.")),
             qPrintable(chain.logs()));
    // The first OBJECTS document must come before the result, showing that frames were flowing
    // when the command went out.
    const int frameBefore = listener.find(named(QStringLiteral("OBJECTS")));
    QVERIFY(frameBefore >= 0 && frameBefore < resultIndex);
    QTRY_VERIFY2_WITH_TIMEOUT(listener.find(named(QStringLiteral("OBJECTS")), resultIndex + 1) >= 0,
                              qPrintable(chain.logs()), s_documentTimeoutMs);

    // Each of the four programs must still be running after the whole exchange.
    for (ProgramProcess *program : {chain.simulator.get(), chain.tarvo.get(), chain.tessan.get(), chain.adapter.get()})
        QVERIFY2(program->process().state() == QProcess::Running, qPrintable(chain.logs()));
}

QTEST_GUILESS_MAIN(TestAdapterChain)
#include "tst_adapter_chain.moc"
