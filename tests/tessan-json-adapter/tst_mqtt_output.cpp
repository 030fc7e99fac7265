// The adapter's MQTT output against a real broker. The chain radar-simulator ->
// tarvo-server -> tessan-server runs once for all cases; each case starts its own
// mosquitto (free loopback port, generated configuration) and its own
// tessan-json-adapter, with a UDP listener beside the broker.

#include "JsonDatagramListener.h"
#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "ProgramProcess.h"
#include "TessanJsonAdapter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// The sensor_id that every SET_CHANNEL result must carry. documentsOnTopics compares the whole
// result payload byte for byte, so this text must equal what radar-simulator reports as its
// hardware.
const QString s_simulatorHardware = QStringLiteral("RADAR-SIM HW rev.1");

// Generous limits: the chain may run in a sanitizer build on a loaded machine.
constexpr int s_workingTimeoutMs = 60000;
// The wait for any single document or log line once the chain is working. The broker restart case
// doubles it for the reconnect.
constexpr int s_documentTimeoutMs = 15000;
// The longest the UDP output may pause while the broker is away: many frame periods.
constexpr qint64 s_udpGapLimitMs = 1000;

// Gives an empty object when the file cannot be opened or is not a JSON object, because
// QJsonDocument::fromJson then yields a null document. initTestCase rejects that empty result.
// startAdapter uses it as it is, so there the adapter would see only the keys it inserts.
QJsonObject readShippedConfig(const QString &fileName)
{
    QFile file(QStringLiteral(TESSAN_CONFIG_DIR "/") + fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// False when the file cannot be opened or fewer bytes are written than given. Any existing file is
// replaced.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// QJsonObject keeps its keys sorted. command("SET_CHANNEL", {{"channel_id", 3}}) therefore gives
// {"count":1,"data":[{"channel_id":3}],"name":"SET_CHANNEL"}. The expected SET_CHANNEL result is
// built the same way, so its key order follows the same rule.
QByteArray command(const QString &name, const QJsonObject &parameters)
{
    return QJsonDocument(QJsonObject{{"name", name}, {"count", 1}, {"data", QJsonArray{parameters}}})
        .toJson(QJsonDocument::Compact);
}

// The default -2 matches neither 2 nor 0. A document with no state_code, or a non-integer one,
// therefore counts as neither working nor offline.
bool isWorkingState(const MqttTestClient::Message &message)
{
    return message.document().value("state_code").toInt(-2) == 2;
}

bool isOfflineState(const MqttTestClient::Message &message)
{
    return message.document().value("state_code").toInt(-2) == 0;
}

// Runs `program` with `arguments`; true when it ends with exit code 0.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    // Merged channels put stderr into readAll, so the warning shows everything the tool printed.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A run longer than 30 s counts as a failure just like a non-zero exit code.
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAll().constData());
        return false;
    }
    return true;
}

} // namespace

// QtTest runs the slots in declaration order. initTestCase's simulator, tarvo-server and
// tessan-server chain and its certificates are shared by every case. Each case owns its broker,
// UDP listener and adapter, which are destroyed when the case returns.
class TestMqttOutput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void documentsOnTopics_data();
    void documentsOnTopics();
    void refusedCommands_data();
    void refusedCommands();
    void brokerRestartLeavesUdpAlone();
    void programEnds_data();
    void programEnds();
    void finishSaysOffline();
    void access_data();
    void access();

private:
    // Starts an adapter on the chain with this "mqtt" section, sending UDP to `listener`.
    bool startAdapter(const QJsonObject &mqtt, JsonDatagramListener *listener, std::unique_ptr<ProgramProcess> *adapter);
    bool makeCertificates();
    QString logs(ProgramProcess *adapter, MosquittoBroker *broker);

    // Holds the radar link, every generated configuration and the certificates for the whole run.
    QTemporaryDir m_dir;
    std::unique_ptr<ProgramProcess> m_simulator;
    std::unique_ptr<ProgramProcess> m_tarvo;
    std::unique_ptr<ProgramProcess> m_tessan;
    // The websocket port of tessan-server that each adapter's server_url points at.
    quint16 m_tessanPort = 0;
    // Numbers the adapter configuration files: the first is adapter-1.json, the next
    // adapter-2.json. Earlier files are never overwritten.
    int m_adapters = 0;
    // False when openssl is missing or any certificate step failed. Only the TLS rows of access
    // depend on it, and they skip.
    bool m_haveCertificates = false;
};

void TestMqttOutput::initTestCase()
{
    // A skip in initTestCase skips every case of the class.
    if (MosquittoBroker::programPath().isEmpty())
        QSKIP("mosquitto is not installed (apt-get install mosquitto); the MQTT output is not tested against a broker.");
    QVERIFY(m_dir.isValid());

    QJsonObject tessanConfig = readShippedConfig(QStringLiteral("tessan-server.json"));
    QVERIFY(!tessanConfig.isEmpty());
    const quint16 tvpPort = ProgramProcess::freeTcpPort();
    m_tessanPort = ProgramProcess::freeTcpPort();
    // A zero port means no free port was found.
    QVERIFY(tvpPort != 0 && m_tessanPort != 0);
    // The simulator creates its serial link at this path, and tessan-server is allowed to open
    // only this port.
    const QString radarLink = m_dir.filePath(QStringLiteral("radar"));
    QJsonObject serialInterface = tessanConfig.value("serial_interface").toObject();
    serialInterface.insert("allowed_ports", QJsonArray{radarLink});
    serialInterface.insert("tvp_server_url", QStringLiteral("ws://127.0.0.1:%1").arg(tvpPort));
    tessanConfig.insert("serial_interface", serialInterface);
    QJsonObject clientServer = tessanConfig.value("client_server").toObject();
    clientServer.insert("websocket_port", m_tessanPort);
    tessanConfig.insert("client_server", clientServer);
    // The adapter is also given radar_protocol 0, so server and adapter agree on the protocol.
    tessanConfig.insert("radar_protocol", 0);
    tessanConfig.insert("record_raw_data", false);
    const QString tessanConfigPath = m_dir.filePath(QStringLiteral("tessan-server.json"));
    QVERIFY(writeFile(tessanConfigPath, QJsonDocument(tessanConfig).toJson()));

    // The programs start in chain order, each only after its ready line appears. tessan-server
    // needs both the radar link and the tvp server to exist when it starts. On failure the
    // program's full output becomes the message.
    m_simulator = std::make_unique<ProgramProcess>(QStringLiteral("radar-simulator"));
    QVERIFY(m_simulator->start({"-m", "--protocol", "velk", "--link", radarLink}));
    QVERIFY2(m_simulator->waitForOutput(QStringLiteral("Radar simulator ready on")), qPrintable(m_simulator->allOutput()));
    m_tarvo = std::make_unique<ProgramProcess>(QStringLiteral("tarvo-server"));
    QVERIFY(m_tarvo->start({"-m", "-p", QString::number(tvpPort)}));
    QVERIFY2(m_tarvo->waitForOutput(QStringLiteral("started listening")), qPrintable(m_tarvo->allOutput()));
    m_tessan = std::make_unique<ProgramProcess>(QStringLiteral("tessan-server"));
    QVERIFY(m_tessan->start({"-m", "-c", tessanConfigPath}));
    QVERIFY2(m_tessan->waitForOutput(QStringLiteral("Starting Client Server")), qPrintable(m_tessan->allOutput()));

    // Not verified: a failure here only disables the TLS rows.
    m_haveCertificates = makeCertificates();
}

// Stops the chain in reverse start order, so tessan-server goes first.
void TestMqttOutput::cleanupTestCase()
{
    m_tessan.reset();
    m_tarvo.reset();
    m_simulator.reset();
}

bool TestMqttOutput::startAdapter(const QJsonObject &mqtt, JsonDatagramListener *listener,
                                  std::unique_ptr<ProgramProcess> *adapter)
{
    // The shipped adapter configuration is kept, and only the server, protocol, UDP and "mqtt"
    // sections are overridden.
    QJsonObject config = readShippedConfig(QStringLiteral("tessan-json-adapter.json"));
    config.insert("server_url", QStringLiteral("ws://127.0.0.1:%1").arg(m_tessanPort));
    config.insert("radar_protocol", 0);
    // The adapter sends from a free UDP port to the single given listener on loopback.
    config.insert("udp_sender",
                  QJsonObject{{"binding_port", ProgramProcess::freeUdpPort()},
                              {"listeners", QJsonArray{QJsonObject{{"address", "127.0.0.1"}, {"port", listener->port()}}}}});
    config.insert("mqtt", mqtt);
    const QString path = m_dir.filePath(QStringLiteral("adapter-%1.json").arg(++m_adapters));
    if (!writeFile(path, QJsonDocument(config).toJson()))
        return false;
    *adapter = std::make_unique<ProgramProcess>(QStringLiteral("tessan-json-adapter"));
    // True only once the adapter prints that its MQTT output starts. That line is the point from
    // which each case expects publications.
    return (*adapter)->start({"-m", "-c", path}) && (*adapter)->waitForOutput(QStringLiteral("Starting MQTT output"));
}

// A CA, a server certificate it signed for 127.0.0.1, and a second CA that signed nothing here.
bool TestMqttOutput::makeCertificates()
{
    // Without openssl no certificates are made and the TLS rows are skipped.
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        return false;
    const auto file = [this](const char *name) { return m_dir.filePath(QLatin1String(name)); };
    // An unencrypted P-256 EC key (-nodes), so mosquitto can read server.key without a passphrase.
    const QStringList newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Clients reach the broker by IP, so the server certificate needs a subjectAltName for
    // 127.0.0.1. The && chain stops at the first failing step. The server CSR is signed only by
    // the first CA, so a client trusting only other-ca.crt must reject the server. All
    // certificates are valid for two days.
    return writeFile(file("san.ext"), "subjectAltName=IP:127.0.0.1\n")
           && run(openssl, QStringList{"req", "-x509"} + newKey
                               + QStringList{"-keyout", file("ca.key"), "-out", file("ca.crt"), "-days", "2", "-subj", "/CN=test CA"})
           && run(openssl, QStringList{"req", "-x509"} + newKey
                               + QStringList{"-keyout", file("other-ca.key"), "-out", file("other-ca.crt"), "-days", "2",
                                             "-subj", "/CN=other CA"})
           && run(openssl, QStringList{"req"} + newKey
                               + QStringList{"-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=127.0.0.1"})
           && run(openssl, {"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.crt"), "-CAkey", file("ca.key"),
                            "-CAcreateserial", "-out", file("server.crt"), "-days", "2", "-extfile", file("san.ext")});
}

// A null adapter or broker is left out. Only the last 3000 characters of tessan-server's output
// are added, because that output spans every case so far. m_tessan must exist, so this is only
// usable after initTestCase started the chain.
QString TestMqttOutput::logs(ProgramProcess *adapter, MosquittoBroker *broker)
{
    QString text;
    if (adapter)
        text += QStringLiteral("\n===== tessan-json-adapter =====\n") + adapter->allOutput();
    if (broker)
        text += QStringLiteral("\n===== mosquitto =====\n") + broker->log();
    text += QStringLiteral("\n===== tessan-server (end) =====\n") + m_tessan->allOutput().right(3000);
    return text;
}

void TestMqttOutput::documentsOnTopics_data()
{
    QTest::addColumn<int>("qos");
    QTest::addColumn<int>("channel");

    // Each row uses a different channel, so the simulator's "set frequency channel to N" line can
    // only come from that row's command. The simulator's output accumulates over the whole run.
    QTest::newRow("QoS 0") << 0 << 3;
    QTest::newRow("QoS 1") << 1 << 2;
}

// Each document the UDP listeners get is published, byte for byte, on the topic
// of its kind at the configured QoS, STATE retained; a subscriber that comes
// late gets the state first; a command from the broker reaches the radar and
// its result comes back on <prefix>/results (and to the UDP listeners).
void TestMqttOutput::documentsOnTopics()
{
    QFETCH(int, qos);
    QFETCH(int, channel);
    const QString prefix = QStringLiteral("tessan/radar-qos%1").arg(qos);

    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    MqttTestClient live;
    QVERIFY(live.connectTo(broker.port()));
    // Subscribing before the adapter starts means this client sees every publication from the
    // first one on.
    QVERIFY(live.subscribe(prefix + QStringLiteral("/#")));
    JsonDatagramListener udp;
    QVERIFY(udp.bind());
    std::unique_ptr<ProgramProcess> adapter;
    QVERIFY2(startAdapter({{"port", broker.port()}, {"topic_prefix", prefix}, {"qos", qos}, {"allow_commands", true}},
                          &udp, &adapter),
             qPrintable(logs(adapter.get(), &broker)));

    QTRY_VERIFY2_WITH_TIMEOUT(live.find(prefix + "/state", isWorkingState) >= 0, qPrintable(logs(adapter.get(), &broker)),
                              s_workingTimeoutMs);
    // The first OBJECTS documents may carry no rows, so only one with rows is taken.
    const auto hasRows = [](const MqttTestClient::Message &message) {
        return !message.document().value("rows_data").toArray().isEmpty();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(live.find(prefix + "/objects", hasRows) >= 0, qPrintable(logs(adapter.get(), &broker)),
                              s_documentTimeoutMs);

    // The broker may be quicker than this test's UDP socket.
    const auto state = live.messages().at(live.find(prefix + "/state", isWorkingState));
    // The state is retained and objects are not, so a newcomer gets only the latest state.
    QVERIFY(state.retained);
    QCOMPARE(state.qos, qos);
    // The exact MQTT payload must also have arrived as a UDP datagram, byte for byte.
    QTRY_VERIFY2(udp.datagrams().contains(state.payload), state.payload.constData());
    const auto objects = live.messages().at(live.find(prefix + "/objects", hasRows));
    QVERIFY(!objects.retained);
    QCOMPARE(objects.qos, qos);
    QCOMPARE(objects.document().value("name").toString(), QStringLiteral("OBJECTS"));
    // The message is limited to 200 bytes because OBJECTS payloads can be long.
    QTRY_VERIFY2(udp.datagrams().contains(objects.payload), objects.payload.left(200).constData());

    // A late subscriber hears the latest state before anything else.
    MqttTestClient late;
    QVERIFY(late.connectTo(broker.port()));
    QVERIFY(late.subscribe(prefix + QStringLiteral("/#")));
    QTRY_VERIFY_WITH_TIMEOUT(late.count() > 0, s_documentTimeoutMs);
    const auto first = late.messages().first();
    QCOMPARE(first.topic, (prefix + "/state").toUtf8());
    QVERIFY(first.retained);
    // The retained state a late subscriber gets first must be a working one.
    QCOMPARE(first.document().value("state_code").toInt(), 2);
    // The live subscriber may have heard one more since.
    QList<QByteArray> liveStates;
    for (const MqttTestClient::Message &message : live.messages()) {
        if (message.topic == first.topic)
            liveStates << message.payload;
    }
    // A working state was found earlier, so liveStates has at least one element and constLast is
    // valid. The retained copy may be the last or the one before it.
    QVERIFY2(liveStates.constLast() == first.payload
                 || (liveStates.size() > 1 && liveStates.at(liveStates.size() - 2) == first.payload),
             first.payload.constData());

    // Only datagrams after this index are searched for the result, so earlier documents cannot
    // match.
    const int udpBefore = udp.datagrams().size();
    QVERIFY(live.publish(prefix + "/commands", command("SET_CHANNEL", {{"channel_id", channel}})));
    QTRY_VERIFY2_WITH_TIMEOUT(live.find(prefix + "/results") >= 0, qPrintable(logs(adapter.get(), &broker)),
                              s_documentTimeoutMs);
    const auto result = live.messages().at(live.find(prefix + "/results"));
    // The adapter's result must equal this compact serialization exactly: the command's name,
    // count 1, and one data entry with result true and the simulator's sensor_id.
    QCOMPARE(result.payload, QJsonDocument(QJsonObject{{"name", "SET_CHANNEL"},
                                                       {"count", 1},
                                                       {"data", QJsonArray{QJsonObject{{"result", true},
                                                                                       {"sensor_id", s_simulatorHardware}}}}})
                                 .toJson(QJsonDocument::Compact));
    QVERIFY(!result.retained);
    // The simulator logs the command it carried out, which proves the command reached the radar
    // and not only the adapter.
    QVERIFY(m_simulator->allOutput().contains(QStringLiteral("Command set frequency channel to %1: done.").arg(channel)));
    QTRY_VERIFY(udp.datagrams().mid(udpBefore).contains(result.payload));
    // A successful command must not also produce an error document.
    QCOMPARE(live.find(prefix + "/errors"), -1);
}

void TestMqttOutput::refusedCommands_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<bool>("retainedBeforeStart");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("error");

    // Channels 7 and 8 differ from the channels of documentsOnTopics. The simulator-output check
    // at the end cannot be satisfied by an earlier case.
    QTest::newRow("commands not allowed") << false << false << 7
                                          << "Commands over MQTT are not allowed here (mqtt.allow_commands is false)";
    // Commands are allowed here. The refusal comes only from the message arriving as retained.
    QTest::newRow("retained command waiting on the broker") << true << true << 8 << "is not run as a command";
}

// A command the adapter does not take is answered on <prefix>/errors and
// reaches neither the radar nor the UDP listeners.
void TestMqttOutput::refusedCommands()
{
    QFETCH(bool, allowed);
    QFETCH(bool, retainedBeforeStart);
    QFETCH(int, channel);
    QFETCH(QString, error);
    const QString prefix = QStringLiteral("tessan/refusing-%1").arg(channel);
    const QByteArray setChannel = command("SET_CHANNEL", {{"channel_id", channel}});

    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    MqttTestClient client;
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe(prefix + QStringLiteral("/#")));
    // The command is stored retained, with QoS 1, before the adapter exists. The adapter's
    // subscription then delivers it flagged as retained.
    if (retainedBeforeStart) {
        QVERIFY(client.publish(prefix + "/commands", setChannel, 1, true));
        // Seeing its own echo confirms the broker holds the retained command before the adapter
        // connects.
        QTRY_VERIFY(client.find(prefix + "/commands") >= 0);
    }
    JsonDatagramListener udp;
    QVERIFY(udp.bind());
    std::unique_ptr<ProgramProcess> adapter;
    QVERIFY2(startAdapter({{"port", broker.port()}, {"topic_prefix", prefix}, {"allow_commands", allowed}}, &udp, &adapter),
             qPrintable(logs(adapter.get(), &broker)));
    QTRY_VERIFY2_WITH_TIMEOUT(client.find(prefix + "/state", isWorkingState) >= 0,
                              qPrintable(logs(adapter.get(), &broker)), s_workingTimeoutMs);
    // Published only after the working state, when the adapter is connected.
    if (!retainedBeforeStart)
        QVERIFY(client.publish(prefix + "/commands", setChannel));

    QTRY_VERIFY2_WITH_TIMEOUT(client.find(prefix + "/errors") >= 0, qPrintable(logs(adapter.get(), &broker)),
                              s_documentTimeoutMs);
    const QString text = client.messages().at(client.find(prefix + "/errors")).document().value("error").toString();
    QVERIFY2(text.contains(error), qPrintable(text));
    // The refusal is also written to the adapter's own output, not only published.
    QVERIFY2(adapter->allOutput().contains(error), qPrintable(adapter->allOutput()));
    // A forwarded command would be answered within a few frames.
    const int objectsSeen = udp.named("OBJECTS").size();
    // Waits for 15 more OBJECTS frames, enough time for a forwarded command to have been answered.
    QTRY_VERIFY_WITH_TIMEOUT(udp.named("OBJECTS").size() >= objectsSeen + 15, s_documentTimeoutMs);
    QVERIFY(udp.named("SET_CHANNEL").isEmpty());
    QCOMPARE(client.find(prefix + "/results"), -1);
    // The channel is unique to this row, so any such simulator line would come from this command.
    QVERIFY(!m_simulator->allOutput().contains(QStringLiteral("frequency channel to %1").arg(channel)));
}

// The broker goes away and comes back on the same port: the adapter says so
// once each way, reconnects by itself and publishes again, and its UDP output
// never pauses meanwhile.
void TestMqttOutput::brokerRestartLeavesUdpAlone()
{
    const QString prefix = QStringLiteral("tessan/restart");
    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    JsonDatagramListener udp;
    QVERIFY(udp.bind());
    // Timestamps every OBJECTS datagram, so the gaps in UDP output during the outage can be
    // measured.
    QElapsedTimer clock;
    clock.start();
    QVector<qint64> udpFrames;
    connect(&udp, &JsonDatagramListener::documentReceived, this, [&](const QJsonObject &document) {
        if (document.value("name").toString() == QLatin1String("OBJECTS"))
            udpFrames.append(clock.elapsed());
    });
    std::unique_ptr<ProgramProcess> adapter;
    QVERIFY2(startAdapter({{"port", broker.port()}, {"topic_prefix", prefix}}, &udp, &adapter),
             qPrintable(logs(adapter.get(), &broker)));
    {
        MqttTestClient before;
        QVERIFY(before.connectTo(broker.port()));
        QVERIFY(before.subscribe(prefix + "/objects"));
        QTRY_VERIFY2_WITH_TIMEOUT(before.find(prefix + "/objects") >= 0, qPrintable(logs(adapter.get(), &broker)),
                                  s_workingTimeoutMs);
    }

    // Taken before stop(), so every frame from this moment on is counted.
    const qint64 stoppedMs = clock.elapsed();
    broker.stop();
    QTRY_VERIFY2_WITH_TIMEOUT(adapter->allOutput().contains("Lost MQTT broker"), qPrintable(logs(adapter.get(), &broker)),
                              s_documentTimeoutMs);
    // At least one attempt fails while it is away.
    QTRY_VERIFY2_WITH_TIMEOUT(adapter->allOutput().contains("Unable to connect to MQTT broker"),
                              qPrintable(logs(adapter.get(), &broker)), s_documentTimeoutMs);
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    // One connection at the start and one after the restart: exactly two "Connected" lines.
    QTRY_VERIFY2_WITH_TIMEOUT(adapter->allOutput().count("Connected to MQTT broker") == 2,
                              qPrintable(logs(adapter.get(), &broker)), 2 * s_documentTimeoutMs);
    MqttTestClient after;
    QVERIFY(after.connectTo(broker.port()));
    QVERIFY(after.subscribe(prefix + "/#"));
    QTRY_VERIFY2_WITH_TIMEOUT(after.find(prefix + "/objects") >= 0, qPrintable(logs(adapter.get(), &broker)),
                              s_documentTimeoutMs);
    QTRY_VERIFY2_WITH_TIMEOUT(after.find(prefix + "/state", isWorkingState) >= 0,
                              qPrintable(logs(adapter.get(), &broker)), s_documentTimeoutMs);

    const QString output = adapter->allOutput();
    // The loss and the failed attempt are each logged once, however many retries happen.
    QCOMPARE(output.count("Lost MQTT broker"), 1);
    QCOMPARE(output.count("Unable to connect to MQTT broker"), 1);
    qint64 longestGap = 0;
    int framesDuringOutage = 0;
    // Starting at 1 gives each frame a predecessor. Only frames at or after the stop count, and
    // each gap is measured back to the previous frame. With frames at 900, 1000 and 1100 ms and a
    // stop at 950 ms, two frames count and the longest gap is 100 ms. Frames after the broker
    // returns are counted too.
    for (int i = 1; i < udpFrames.size(); ++i) {
        if (udpFrames.at(i) < stoppedMs)
            continue;
        ++framesDuringOutage;
        longestGap = qMax(longestGap, udpFrames.at(i) - udpFrames.at(i - 1));
    }
    qInfo("UDP frames from the broker's stop to its return: %d, longest gap %lld ms", framesDuringOutage, longestGap);
    // More than 15 frames must arrive from the stop to the end of the test.
    QVERIFY(framesDuringOutage > 15);
    QVERIFY2(longestGap < s_udpGapLimitMs, qPrintable(QStringLiteral("UDP paused for %1 ms").arg(longestGap)));
}

void TestMqttOutput::programEnds_data()
{
    // True: the adapter is killed; false: it gets SIGTERM.
    QTest::addColumn<bool>("killed");
    // Killed without a word: the broker publishes the will, retained for every subscriber.
    QTest::newRow("killed") << true;
    // systemd's stop: the program says goodbye as finish() does, then ends with 0.
    QTest::newRow("SIGTERM") << false;
}

// Either way every subscriber sees the box offline.
void TestMqttOutput::programEnds()
{
    QFETCH(bool, killed);
    // The prefix differs per row. The broker names the client after it, as the goodbye line below
    // expects.
    const QString prefix = killed ? QStringLiteral("tessan/killed") : QStringLiteral("tessan/stopped");
    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    MqttTestClient client;
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe(prefix + "/state"));
    JsonDatagramListener udp;
    QVERIFY(udp.bind());
    std::unique_ptr<ProgramProcess> adapter;
    QVERIFY2(startAdapter({{"port", broker.port()}, {"topic_prefix", prefix}}, &udp, &adapter),
             qPrintable(logs(adapter.get(), &broker)));
    QTRY_VERIFY2_WITH_TIMEOUT(client.find(prefix + "/state", isWorkingState) >= 0,
                              qPrintable(logs(adapter.get(), &broker)), s_workingTimeoutMs);

    // Messages received so far. Passing this to find skips the working states already seen, so
    // only a later offline state matches.
    const int seen = client.count();
    if (killed) {
        // QProcess::kill sends SIGKILL on Unix, so the adapter cannot say anything and the broker
        // must publish the will.
        adapter->process().kill();
        QVERIFY(adapter->waitForExit());
    } else {
        QVERIFY(adapter->sendSignal(SIGTERM));
        QVERIFY2(adapter->waitForExit(), qPrintable(logs(adapter.get(), &broker)));
        // An ordered stop must end with exit code 0 and not by the signal.
        QCOMPARE(adapter->exitStatus(), QProcess::NormalExit);
        QCOMPARE(adapter->exitCode(), 0);
    }
    QTRY_VERIFY2_WITH_TIMEOUT(client.find(prefix + "/state", isOfflineState, seen) >= 0,
                              qPrintable(logs(adapter.get(), &broker)), s_documentTimeoutMs);
    if (!killed) {
        // The name is the fixed client-id start followed by the prefix with its slash turned into
        // a dash.
        const QString goodbye = QStringLiteral("Client tessan-json-adapter-tessan-stopped disconnected.");
        QTRY_VERIFY2_WITH_TIMEOUT(broker.log().contains(goodbye), qPrintable(logs(adapter.get(), &broker)),
                                  s_documentTimeoutMs);
        // mosquitto logs "closed its connection" when a client drops its socket without
        // disconnecting. Its absence shows a proper goodbye.
        QVERIFY2(!broker.log().contains("closed its connection"), qPrintable(broker.log()));
        return;
    }
    const auto will = client.messages().at(client.find(prefix + "/state", isOfflineState, seen));
    // The will is retained, is named STATE and has a valid ISO timestamp with milliseconds.
    QVERIFY(will.retained);
    QCOMPARE(will.document().value("name").toString(), QStringLiteral("STATE"));
    QVERIFY(QDateTime::fromString(will.document().value("state_time").toString(), Qt::ISODateWithMs).isValid());

    MqttTestClient late;
    QVERIFY(late.connectTo(broker.port()));
    QVERIFY(late.subscribe(prefix + "/state"));
    QTRY_VERIFY_WITH_TIMEOUT(late.count() > 0, s_documentTimeoutMs);
    // A late subscriber gets exactly the will's bytes as the retained state.
    QCOMPARE(late.messages().first().payload, will.payload);
}

// Ended in order, the adapter says itself that the box is offline and takes
// leave of the broker, which then keeps the will to itself.
void TestMqttOutput::finishSaysOffline()
{
    const QString prefix = QStringLiteral("tessan/finished");
    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    MqttTestClient client;
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe(prefix + "/state"));

    // The adapter runs inside this test process, so finish() can be called directly. It has a UDP
    // sender on any port and no listeners.
    QJsonObject config = readShippedConfig(QStringLiteral("tessan-json-adapter.json"));
    config.insert("server_url", QStringLiteral("ws://127.0.0.1:%1").arg(m_tessanPort));
    config.insert("radar_protocol", 0);
    config.insert("udp_sender", QJsonObject{{"binding_port", 0}});
    config.insert("mqtt", QJsonObject{{"port", broker.port()}, {"topic_prefix", prefix}});
    TessanJsonAdapter adapter;
    QVERIFY(adapter.start(QJsonDocument(config).toJson()));
    // A non-null sender shows the "mqtt" section was taken up.
    QVERIFY(adapter.mqttSender());
    QTRY_VERIFY2_WITH_TIMEOUT(client.find(prefix + "/state", isWorkingState) >= 0, qPrintable(broker.log()),
                              s_workingTimeoutMs);

    const int seen = client.count();
    // Called directly, without a signal. The offline state and the clean disconnect must follow
    // from finish() alone.
    adapter.finish();
    QTRY_VERIFY2_WITH_TIMEOUT(client.find(prefix + "/state", isOfflineState, seen) >= 0, qPrintable(broker.log()),
                              s_documentTimeoutMs);
    // The offline state from finish() is retained, so it replaces the working state for later
    // subscribers.
    QVERIFY(client.messages().at(client.find(prefix + "/state", isOfflineState, seen)).retained);
    const QString goodbye = QStringLiteral("Client tessan-json-adapter-tessan-finished disconnected.");
    QTRY_VERIFY2_WITH_TIMEOUT(broker.log().contains(goodbye), qPrintable(broker.log()), s_documentTimeoutMs);
    QVERIFY2(!broker.log().contains("closed its connection"), qPrintable(broker.log()));
}

void TestMqttOutput::access_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("refusal"); // empty: the adapter publishes

    // "radar"/"s3cret" is the adapter's account on the broker.
    QTest::newRow("right password") << false << QString() << "s3cret" << QString();
    // mosquitto's refusal text for bad credentials, as the adapter logs it.
    QTest::newRow("wrong password") << false << QString() << "wrong" << "Connection Refused: not authorised;";
    QTest::newRow("TLS, server certificate of the given CA") << true << "ca.crt" << "s3cret" << QString();
    // The OpenSSL message when the server certificate does not chain to the given CA.
    QTest::newRow("TLS, server certificate of another CA") << true << "other-ca.crt" << "s3cret"
                                                           << "certificate verify failed";
}

// User and password, and TLS with a CA file: a refused adapter logs why, tries
// again and again with the radar's data still flowing over UDP, and never crashes.
void TestMqttOutput::access()
{
    QFETCH(bool, tls);
    QFETCH(QString, caFile);
    QFETCH(QString, password);
    QFETCH(QString, refusal);
    // Only TLS rows need the certificates; the password rows run without openssl.
    if (tls && !m_haveCertificates)
        QSKIP("openssl could not make the test certificates.");
    const QString prefix = QStringLiteral("tessan/guarded");

    MosquittoBroker broker;
    // Two accounts: "radar" for the adapter and "watcher" for the observing client.
    broker.setUsers({{"radar", "s3cret"}, {"watcher", "look"}});
    if (tls)
        broker.setTls(m_dir.filePath("server.crt"), m_dir.filePath("server.key"));
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    MqttTestClient watcher;
    watcher.setCredentials("watcher", "look");
    if (tls)
        watcher.setCaFile(m_dir.filePath("ca.crt"));
    QVERIFY2(watcher.connectTo(broker.port()), qPrintable(broker.log()));
    QVERIFY(watcher.subscribe(prefix + "/#"));

    JsonDatagramListener udp;
    QVERIFY(udp.bind());
    QJsonObject mqtt{{"port", broker.port()}, {"topic_prefix", prefix}, {"username", "radar"}, {"password", password}};
    if (tls)
        mqtt.insert("ca_file", m_dir.filePath(caFile));
    std::unique_ptr<ProgramProcess> adapter;
    QVERIFY2(startAdapter(mqtt, &udp, &adapter), qPrintable(logs(adapter.get(), &broker)));

    // Empty refusal: the adapter must publish, and must never have failed to connect.
    if (refusal.isEmpty()) {
        QTRY_VERIFY2_WITH_TIMEOUT(watcher.find(prefix + "/state", isWorkingState) >= 0,
                                  qPrintable(logs(adapter.get(), &broker)), s_workingTimeoutMs);
        QTRY_VERIFY2_WITH_TIMEOUT(watcher.find(prefix + "/objects") >= 0, qPrintable(logs(adapter.get(), &broker)),
                                  s_documentTimeoutMs);
        QVERIFY(!adapter->allOutput().contains("Unable to connect to MQTT broker"));
        return;
    }
    QTRY_VERIFY2_WITH_TIMEOUT(adapter->allOutput().contains(refusal), qPrintable(logs(adapter.get(), &broker)),
                              s_documentTimeoutMs);
    // Tried again (1 s, then 2 s later; the watcher made one connection), said
    // once, and the radar's data go on over UDP.
    QTRY_VERIFY2_WITH_TIMEOUT(broker.log().count("New connection from 127.0.0.1") >= 3,
                              qPrintable(logs(adapter.get(), &broker)), s_documentTimeoutMs);
    // The refusal is reported once, however often the adapter retries.
    QCOMPARE(adapter->allOutput().count("Unable to connect to MQTT broker"), 1);
    // The radar's data keep flowing over UDP while MQTT is refused.
    QTRY_VERIFY_WITH_TIMEOUT(udp.named("OBJECTS").size() > 15, s_workingTimeoutMs);
    // Still running after repeated refusals.
    QCOMPARE(adapter->process().state(), QProcess::Running);
    // Nothing was published by the refused adapter.
    QCOMPARE(watcher.find(prefix + "/objects"), -1);
}

QTEST_GUILESS_MAIN(TestMqttOutput)
#include "tst_mqtt_output.moc"
