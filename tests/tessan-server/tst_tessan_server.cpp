/*
 * Runs TessanServer in-process against a real tarvo-server started once, with a pty pair standing
 * in for the radar's serial line. Each test gets a fresh pty and a timer that, after startRadar,
 * writes a packet framed for m_radarVersion every 50 ms. The server starts from JSON built by
 * serverConfig, pointing it at tarvo-server and allowing only the pty's slave side. WsTestClient
 * instances connect to the server's WebSocket port and read state messages (command 1), protocol
 * messages (command 2) and binary frames.
 */
#include "ProgramProcess.h"
#include "PtyPair.h"
#include "RadarPacketBuilder.h"
#include "ScriptedWsPeer.h"
#include "TessanClientServer.h"
#include "TessanDataRecorder.h"
#include "TessanServer.h"
#include "WsTestClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Rpb = RadarPacketBuilder;

namespace {

// Builds the server configuration: clientPort for WebSocket clients, tvpUrl and allowed ports for
// the serial side, the radar protocol and whether raw data is recorded; serial settings and
// handling parameters are the same for every test.
QByteArray serverConfig(quint16 clientPort, const QString &tvpUrl, const QStringList &ports, int protocol, bool record)
{
    const QJsonObject config{
        {"radar_protocol", protocol},
        {"record_raw_data", record},
        {"client_server", QJsonObject{{"websocket_port", clientPort}}},
        {"serial_interface",
         QJsonObject{{"tvp_server_url", tvpUrl},
                     {"allowed_ports", QJsonArray::fromStringList(ports)},
                     {"usage_type", 3},
                     {"serial_port", QJsonObject{{"baud_rate", 115200}, {"data_bits", 8}, {"parity", 0}, {"stop_bits", 1}}},
                     {"handling_params", QJsonObject{{"always_listen", true}, {"silence_time", 5}, {"tx_timeout", 300}}},
                     {"check_timeout", 300}}},
    };
    return QJsonDocument(config).toJson();
}

bool isState(const QJsonObject &message, int state)
{
    // The -1000 default keeps a message without server_state from matching state 0, which a plain
    // toInt() would return.
    return message.value(QStringLiteral("command")).toInt() == 1
        && message.value(QStringLiteral("server_state")).toInt(-1000) == state;
}

// Waits until the client is told the given server state; false on timeout.
bool waitForState(WsTestClient &client, int state, int timeoutMs)
{
    // Every message that is not the wanted state is skipped until the deadline passes.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // At least 1 ms is passed, since remainingTime() drops to 0 as the deadline runs out.
        const QJsonObject message = client.nextJson(int(qMax<qint64>(1, deadline.remainingTime())));
        if (isState(message, state))
            return true;
    }
    return false;
}

QJsonObject nextProtocolMessage(WsTestClient &client)
{
    // Protocol answers and announcements carry command 2.
    return client.nextJsonFor(2);
}

} // namespace

class TestTessanServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void protocolChangeSwapsFraming();
    void refusedChangesKeepVersion_data();
    void refusedChangesKeepVersion();
    void changeWhileTickWaits();
    void recordsWhatClientsReceive_data();
    void recordsWhatClientsReceive();
    void recordDirectoryFromConfiguration_data();
    void recordDirectoryFromConfiguration();

private:
    QString tarvoUrl() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_tarvoPort); }
    void startRadar(int version);

    std::unique_ptr<ProgramProcess> m_tarvo;
    quint16 m_tarvoPort = 0;
    std::unique_ptr<PtyPair> m_radarPort;
    // Its ticks write radar packets into the pty; created per test in init.
    std::unique_ptr<QTimer> m_radar;
    // Read at each tick, so changing it switches the framing without restarting the timer.
    int m_radarVersion = 0;
};

void TestTessanServer::initTestCase()
{
    // Same start-up as in the TarvoClient tests: a free port, then a wait until tarvo-server is
    // listening.
    m_tarvoPort = ProgramProcess::freeTcpPort();
    m_tarvo = std::make_unique<ProgramProcess>(QStringLiteral("tarvo-server"));
    QVERIFY(m_tarvo->start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(m_tarvoPort)}));
    QVERIFY2(m_tarvo->waitForOutput(QStringLiteral("started listening")), qPrintable(m_tarvo->allOutput()));
}

void TestTessanServer::cleanupTestCase()
{
    m_tarvo.reset();
}

void TestTessanServer::init()
{
    m_radarPort = std::make_unique<PtyPair>();
    QVERIFY(m_radarPort->isValid());
    m_radar = std::make_unique<QTimer>();
    // The lambda reads m_radarVersion each time, so assigning it mid-test changes the framing of
    // the next packet.
    connect(m_radar.get(), &QTimer::timeout, this, [this] {
        m_radarPort->write(Rpb::dataPacket(m_radarVersion, "frame"));
    });
}

void TestTessanServer::cleanup()
{
    // The timer goes first so no tick can write into a destroyed pty.
    m_radar.reset();
    m_radarPort.reset();
}

// The radar talks the given protocol version, a packet every 50 ms.
void TestTessanServer::startRadar(int version)
{
    m_radarVersion = version;
    m_radar->start(50);
}

void TestTessanServer::protocolChangeSwapsFraming()
{
    const quint16 port = ProgramProcess::freeTcpPort();
    TessanServer server;
    QVERIFY(server.start(serverConfig(port, tarvoUrl(), {m_radarPort->slaveName()}, Rpb::Velk, false)));
    // With record_raw_data false the server has no recorder.
    QCOMPARE(server.recorder(), nullptr);
    WsTestClient client;
    WsTestClient other;
    QVERIFY(client.open(port) && other.open(port));
    // Each client is told the current protocol on connect; Velk is reported as 0.
    QCOMPARE(nextProtocolMessage(client).value("radar_protocol").toInt(), 0);
    QCOMPARE(nextProtocolMessage(other).value("radar_protocol").toInt(), 0);

    startRadar(Rpb::Velk);
    // State 5 is reached once the radar is found, as the restart below shows; the search may take
    // up to 20 s.
    QVERIFY(waitForState(client, 5, 20000));
    QTRY_VERIFY(client.pendingBinaryCount() > 0);
    // The first 12 bytes of a frame precede the radar payload, so mid(12) leaves the packet's
    // data.
    QCOMPARE(client.nextBinary().mid(12), QByteArray("frame"));

    // The radar switches to Kelm; the Velk framing no longer finds packets.
    m_radarVersion = Rpb::Kelm;
    client.sendJson({{"command", 2}, {"radar_protocol", 1}});
    // Both clients receive the answer, not only the one that asked.
    for (WsTestClient *each : {&client, &other}) {
        const QJsonObject answer = nextProtocolMessage(*each);
        QCOMPARE(answer.value("result").toInt(-1), 0);
        QCOMPARE(answer.value("radar_protocol").toInt(), 1);
        QCOMPARE(answer.value("comment").toString(), QStringLiteral("Radar protocol version was successfully changed."));
    }
    QCOMPARE(server.protocolVersion(), 1);

    // The new handler starts from the beginning and finds the radar again.
    QVERIFY(waitForState(client, 0, 5000));
    QVERIFY(waitForState(client, 5, 20000));
    // Frames queued before the restart are dropped, so the frame checked next comes from the Kelm
    // handler.
    client.clear();
    QTRY_VERIFY(client.pendingBinaryCount() > 0);
    QCOMPARE(client.nextBinary().mid(12), QByteArray("frame"));

    // A command is wrapped for Kelm now.
    m_radarPort->readAvailable();
    client.sendBinary(QByteArray::fromHex("0a0b"));
    const QByteArray expected = Rpb::commandPacket(Rpb::Kelm, QByteArray::fromHex("0a0b"));
    QCOMPARE(m_radarPort->readAtLeast(expected.size(), 5000), expected);

    // Asking for the version in use restarts nothing.
    client.clear();
    client.sendJson({{"command", 2}, {"radar_protocol", 1}});
    QCOMPARE(nextProtocolMessage(client).value("result").toInt(-1), 0);
    // After a same-version request the next state is still 5, not the 0 that a restart sends
    // first.
    const QJsonObject nextState = client.nextJsonFor(1, 3000);
    QCOMPARE(nextState.value("server_state").toInt(), 5);
}

void TestTessanServer::refusedChangesKeepVersion_data()
{
    QTest::addColumn<QJsonValue>("requested");
    // Both values name no known protocol and are refused the same way.
    QTest::newRow("unknown version") << QJsonValue(5);
    QTest::newRow("negative version") << QJsonValue(-1);
}

void TestTessanServer::refusedChangesKeepVersion()
{
    QFETCH(QJsonValue, requested);
    const quint16 port = ProgramProcess::freeTcpPort();
    TessanServer server;
    QVERIFY(server.start(serverConfig(port, tarvoUrl(), {m_radarPort->slaveName()}, Rpb::Kelm, false)));
    WsTestClient client;
    QVERIFY(client.open(port));
    QCOMPARE(nextProtocolMessage(client).value("radar_protocol").toInt(), 1);

    // The server must log this warning; ignoreMessage both expects it and keeps it out of the test
    // log.
    QTest::ignoreMessage(QtWarningMsg, "#EUnknown protocol version.");
    client.sendJson({{"command", 2}, {"radar_protocol", requested}});
    const QJsonObject answer = nextProtocolMessage(client);
    // Result -13 refuses the change; the answer and the server both keep version 1.
    QCOMPARE(answer.value("result").toInt(), -13);
    QCOMPARE(answer.value("comment").toString(), QStringLiteral("Unknown radar protocol version."));
    QCOMPARE(answer.value("radar_protocol").toInt(), 1);
    QCOMPARE(server.protocolVersion(), 1);
}

void TestTessanServer::changeWhileTickWaits()
{
    // The serial port server accepts connections and never answers: the usage
    // type request of every handler waits inside its tick, and the client's
    // change arrives during that wait.
    ScriptedWsPeer tvp;
    const quint16 port = ProgramProcess::freeTcpPort();
    TessanServer server;
    QVERIFY(server.start(serverConfig(port, tvp.url().toString(), {QStringLiteral("ttyS9")}, Rpb::Velk, false)));
    WsTestClient client;
    QVERIFY(client.open(port));
    QCOMPARE(nextProtocolMessage(client).value("radar_protocol").toInt(), 0);

    // The changes sent in turn: to 1 during the first handler's wait, then back to 0 during the
    // second's.
    const QList<int> versions{1, 0};
    int waits = 0;
    // Each command 7 request marks a handler waiting inside its tick; waits counts them and
    // selects the next change to send.
    connect(&tvp, &ScriptedWsPeer::requestReceived, &client, [&](const QJsonObject &request) {
        if (request.value(QStringLiteral("command")).toInt() != 7)
            return;
        // With two versions, waits 0 sends 1 and keeps the peer open, and waits 1 sends 0 and sets
        // closeOnRequest since 1 == size() - 1, so the third request is closed at once.
        if (waits < versions.size()) {
            client.sendJson({{"command", 2}, {"radar_protocol", versions.at(waits)}});
            // The third handler's request ends at once, so the test need not wait for its time limit.
            tvp.closeOnRequest = waits == versions.size() - 1;
        }
        ++waits;
    });

    // The third handler reports this warning once the peer closes.
    QTest::ignoreMessage(QtWarningMsg, "#ENot connected to TVP server.");
    QTRY_COMPARE_WITH_TIMEOUT(waits, 3, 10000);
    // Answers arrive in the order the changes were sent.
    for (const int version : versions) {
        const QJsonObject answer = nextProtocolMessage(client);
        QCOMPARE(answer.value("result").toInt(-1), 0);
        QCOMPARE(answer.value("radar_protocol").toInt(), version);
    }
    QCOMPARE(server.protocolVersion(), 0);
    // Each replaced handler left quietly: the client saw states 0 and 1 of each handler, then the
    // third one's failure.
    const auto states = [&client] {
        QStringList result;
        for (const QString &text : client.texts()) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.value("command").toInt() == 1)
                result.append(QString::number(message.value("server_state").toInt()));
        }
        // Only the first nine states are compared, so later reports from the third handler do not
        // matter.
        return result.mid(0, 9).join(QLatin1Char(' '));
    };
    QTRY_COMPARE(states(), QStringLiteral("-1 0 1 0 1 0 1 2 127"));
}

void TestTessanServer::recordsWhatClientsReceive_data()
{
    QTest::addColumn<bool>("record");
    QTest::newRow("recording on") << true;
    QTest::newRow("recording off") << false;
}

void TestTessanServer::recordsWhatClientsReceive()
{
    QFETCH(bool, record);
    // Records go to a temporary directory that is removed when the test ends.
    QTemporaryDir records;
    QVERIFY(records.isValid());
    const quint16 port = ProgramProcess::freeTcpPort();
    TessanServer server;
    QVERIFY(server.start(serverConfig(port, tarvoUrl(), {m_radarPort->slaveName()}, Rpb::Velk, record)));
    QCOMPARE(server.recorder() != nullptr, record);
    // The directory is changed before any data flows, so the record file is created inside it.
    if (server.recorder())
        server.recorder()->setDirectory(records.path());

    WsTestClient client;
    QVERIFY(client.open(port));
    startRadar(Rpb::Velk);
    // Waits for three frames, then stops the radar so no more are queued.
    QTRY_VERIFY_WITH_TIMEOUT(client.pendingBinaryCount() >= 3, 20000);
    m_radar->stop();
    const QByteArray first = client.nextBinary();
    // With recording off, receiving frames is all there is to check.
    if (!server.recorder())
        return;

    const QString file = server.recorder()->currentFilePath();
    QVERIFY(file.startsWith(records.path()));
    // Flushes buffered records so the file can be read now.
    server.recorder()->doFlushFile();
    QFile recorded(file);
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    // The file's first line is the first frame the client received, as hex followed by a newline.
    QCOMPARE(recorded.readLine(), first.toHex() + '\n');
}

// A relative record_directory, like the default "records", is taken from the executable's directory.
void TestTessanServer::recordDirectoryFromConfiguration_data()
{
    QTest::addColumn<QJsonValue>("configured");
    QTest::addColumn<QString>("expected");

    // Relative values resolve against the test executable's directory and are normalized:
    // raw/../recorded becomes recorded.
    const QDir executableDir(QCoreApplication::applicationDirPath());
    QTest::newRow("not configured") << QJsonValue(QJsonValue::Undefined) << executableDir.filePath("records");
    QTest::newRow("relative") << QJsonValue("raw/../recorded") << executableDir.filePath("recorded");
    QTest::newRow("absolute") << QJsonValue("/var/lib/tessan-server") << QStringLiteral("/var/lib/tessan-server");
}

void TestTessanServer::recordDirectoryFromConfiguration()
{
    QFETCH(QJsonValue, configured);
    QFETCH(QString, expected);

    QJsonObject config = QJsonDocument::fromJson(
        serverConfig(ProgramProcess::freeTcpPort(), tarvoUrl(), {m_radarPort->slaveName()}, Rpb::Velk, true)).object();
    // An undefined value leaves the key out, so the default applies.
    if (!configured.isUndefined())
        config.insert("record_directory", configured);
    TessanServer server;
    QVERIFY(server.start(QJsonDocument(config).toJson()));
    // record_raw_data is true in the base configuration, so a recorder exists in every row.
    QVERIFY(server.recorder());
    QCOMPARE(server.recorder()->directory(), expected);
}

QTEST_GUILESS_MAIN(TestTessanServer)
#include "tst_tessan_server.moc"
