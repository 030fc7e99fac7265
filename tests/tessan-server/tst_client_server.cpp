/*
 * Runs Qt Test checks of TessanClientServer over real WebSocket connections on a free local port.
 * init builds a fresh server per test and answers its changeProtocol signal by accepting versions
 * 0 and 1; cleanup destroys it. Every client first gets a welcome pair of JSON texts, the protocol
 * version then the server state, before tests check text answers, broadcasts and the binary path
 * between clients and the device side through sendDataToDevice and handleDataFromDevice. Each
 * data-driven test reads the rows of its _data function through QFETCH.
 */
#include "ProgramProcess.h"
#include "RawWsPeer.h"
#include "TessanClientServer.h"
#include "WsTestClient.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

// Key that start() reads the listening port from; init, refusedConfiguration and occupiedPort all
// build their configurations with it.
const QString keyPort = QStringLiteral("websocket_port");

// Text that is not valid JSON or not an object gives a null document, whose object() is empty.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// A message with its number in front, so loss and reordering show.
QByteArray numbered(int number, int size)
{
    // The filler letter comes from the number modulo 26, so numbered(27, 16384) is 16384 bytes of
    // 'b' whose first 8 bytes become "00000027"; replace keeps the size because the tag replaces
    // exactly its own length.
    QByteArray message(size, char('a' + number % 26));
    const QByteArray tag = QByteArray::number(number).rightJustified(8, '0');
    message.replace(0, tag.size(), tag);
    return message;
}

} // namespace

class TestClientServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void welcomePair();
    void stateMessages_data();
    void stateMessages();
    void malformedTexts_data();
    void malformedTexts();
    void changeProtocol_data();
    void changeProtocol();
    void binaryRouting();
    void closingClientDoesNotDisturbOthers();
    void oversizedMessageClosesOnlyThatClient();
    void clientThatDoesNotReadIsCutOff();
    void refusedConfiguration_data();
    void refusedConfiguration();
    void occupiedPort();

private:
    // A connected client that has already received its two welcome messages.
    std::unique_ptr<WsTestClient> connectClient();

    // Rebuilt by every init, so no state carries over between tests.
    std::unique_ptr<TessanClientServer> m_server;
    // A port found free just before start; 0 would mean none was found.
    quint16 m_port = 0;
};

// The lambda refuses every version except 0 and 1, which the "unknown version keeps Velk" row of
// changeProtocol depends on; using m_server as the context drops the connection when the server is
// destroyed.
void TestClientServer::init()
{
    m_server = std::make_unique<TessanClientServer>();
    m_port = ProgramProcess::freeTcpPort();
    QVERIFY(m_port != 0);
    QVERIFY(m_server->start(QJsonObject{{keyPort, m_port}}));
    // The server's own answer to a protocol change request, as the radar server gives it.
    connect(m_server.get(), &TessanClientServer::changeProtocol, m_server.get(), [this](int version) {
        m_server->onChangeProtocolResult(version, version == 0 || version == 1);
    });
}

void TestClientServer::cleanup()
{
    // Destroying the server closes its clients before the next init starts another on a new port.
    m_server.reset();
}

// Returns nullptr when the connection fails, so callers must check it. The welcome texts stay in
// texts(), which is why later checks count from 3.
std::unique_ptr<WsTestClient> TestClientServer::connectClient()
{
    auto client = std::make_unique<WsTestClient>();
    if (!client->open(m_port))
        return nullptr;
    client->nextJson();
    client->nextJson();
    return client;
}

// Before any report arrives the server announces protocol -1 and state -1, which reads as
// sleeping.
void TestClientServer::welcomePair()
{
    WsTestClient client;
    QVERIFY(client.open(m_port));
    QTRY_COMPARE(client.texts().size(), 2);
    QCOMPARE(client.texts().at(0),
             QStringLiteral("{\"command\":2,\"comment\":\"Currently used protocol version.\",\"radar_protocol\":-1,\"result\":0}"));
    QCOMPARE(client.texts().at(1), QStringLiteral("{\"command\":1,\"comment\":\"Server state: sleeping.\",\"result\":0,\"server_state\":-1}"));

    // A later client sees the stored protocol version and state.
    m_server->onChangeProtocolResult(1, true);
    // State 3 with both names set adds port_name and tvp_server_url; the keys appear in sorted
    // order, as in compact QJsonDocument output.
    m_server->onServerStateChanged(3, QStringLiteral("ws://127.0.0.1:7678"), QStringLiteral("/dev/ttyUSB0"));
    WsTestClient later;
    QVERIFY(later.open(m_port));
    QTRY_COMPARE(later.texts().size(), 2);
    QCOMPARE(later.texts().at(0),
             QStringLiteral("{\"command\":2,\"comment\":\"Currently used protocol version.\",\"radar_protocol\":1,\"result\":0}"));
    QCOMPARE(later.texts().at(1),
             QStringLiteral("{\"command\":1,\"comment\":\"Server state: testing port.\",\"port_name\":\"/dev/ttyUSB0\","
                            "\"result\":0,\"server_state\":3,\"tvp_server_url\":\"ws://127.0.0.1:7678\"}"));
}

// The rows show the rules: port_name is left out for state 0 and for an empty port, tvp_server_url
// for an empty URL, and an unknown state such as 42 keeps its number but reads as sleeping.
void TestClientServer::stateMessages_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("expected");

    const QString url = QStringLiteral("ws://127.0.0.1:7678");
    const QString port = QStringLiteral("/tmp/tessan-radar");
    QTest::newRow("working") << 5 << url << port
        << "{\"command\":1,\"comment\":\"Server state: working.\",\"port_name\":\"/tmp/tessan-radar\",\"result\":0,\"server_state\":5,\"tvp_server_url\":\"ws://127.0.0.1:7678\"}";
    QTest::newRow("connecting has no port name") << 0 << url << port
        << "{\"command\":1,\"comment\":\"Server state: connecting to TVPS.\",\"result\":0,\"server_state\":0,\"tvp_server_url\":\"ws://127.0.0.1:7678\"}";
    QTest::newRow("sleeping after error without names") << 127 << QString() << QString()
        << "{\"command\":1,\"comment\":\"Server state: sleeping after error.\",\"result\":0,\"server_state\":127}";
    QTest::newRow("unknown state is sleeping") << 42 << url << QString()
        << "{\"command\":1,\"comment\":\"Server state: sleeping.\",\"result\":0,\"server_state\":42,\"tvp_server_url\":\"ws://127.0.0.1:7678\"}";
    QTest::newRow("selecting port") << 1 << url << port
        << "{\"command\":1,\"comment\":\"Server state: selecting port.\",\"port_name\":\"/tmp/tessan-radar\",\"result\":0,\"server_state\":1,\"tvp_server_url\":\"ws://127.0.0.1:7678\"}";
}

void TestClientServer::stateMessages()
{
    QFETCH(int, state);
    QFETCH(QString, url);
    QFETCH(QString, port);
    QFETCH(QString, expected);

    const auto first = connectClient();
    const auto second = connectClient();
    QVERIFY(first && second);

    // A report from the handler reaches every client; a query reaches only the asker.
    m_server->onServerStateChanged(state, url, port);
    // The first client is compared as parsed JSON and the second by exact text, so both the
    // content and the serialisation are checked.
    QCOMPARE(first->nextJson(), json(expected.toUtf8()));
    QTRY_COMPARE(second->texts().size(), 3);
    QCOMPARE(second->texts().last(), expected);

    first->sendText(QStringLiteral("{\"command\":1}"));
    QTRY_COMPARE(first->texts().size(), 4);
    QCOMPARE(first->texts().last(), expected);
    // Gives a stray reply time to arrive; second staying at 3 texts shows the query was answered
    // only to first.
    QTest::qWait(50);
    QCOMPARE(second->texts().size(), 3);
}

// Texts that are not an object with a command, including one with a repeated key, get -11. A
// command that is not an integer reports -1, while an unknown integer such as 7 is echoed; both
// get -12. A known command missing its parameter gets -13.
void TestClientServer::malformedTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("answer");

    const QString wrongFormat = QStringLiteral("{\"result\":-11}");
    QTest::newRow("JSON array") << "[1,2]" << wrongFormat;
    QTest::newRow("empty text") << "" << wrongFormat;
    QTest::newRow("not JSON") << "hello" << wrongFormat;
    QTest::newRow("object without command") << "{\"radar_protocol\":1}" << wrongFormat;
    QTest::newRow("truncated JSON") << "{\"command\":1" << wrongFormat;
    QTest::newRow("repeated key") << "{\"command\":[1],\"command\":1}" << wrongFormat;
    QTest::newRow("command as string") << "{\"command\":\"1\"}"
                                       << "{\"command\":-1,\"comment\":\"Unknown command.\",\"result\":-12}";
    QTest::newRow("command 7") << "{\"command\":7}" << "{\"command\":7,\"comment\":\"Unknown command.\",\"result\":-12}";
    QTest::newRow("command 1.5") << "{\"command\":1.5}" << "{\"command\":-1,\"comment\":\"Unknown command.\",\"result\":-12}";
    QTest::newRow("change without version") << "{\"command\":2}"
                                            << "{\"command\":2,\"comment\":\"Not enough parameters.\",\"result\":-13}";
}

void TestClientServer::malformedTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, answer);

    const auto asker = connectClient();
    const auto other = connectClient();
    QVERIFY(asker && other);

    asker->sendText(text);
    QTRY_COMPARE(asker->texts().size(), 3);
    QCOMPARE(asker->texts().last(), answer);

    // The connection stays usable, and nobody else heard about it.
    asker->sendText(QStringLiteral("{\"command\":1}"));
    QTRY_COMPARE(asker->texts().size(), 4);
    // The fourth text must be the answer to the query, proving the connection still works after
    // the bad text.
    QCOMPARE(asker->pendingJson().last().value(QStringLiteral("command")).toInt(), 1);
    // Checked at once, without waiting, since by now any leak to the other client would already
    // have arrived.
    QCOMPARE(other->texts().size(), 2);
}

// "requested" is the version the changeProtocol signal carries, which for a string "1" is 0; the
// broadcast for a refused 5 keeps the stored version 0.
void TestClientServer::changeProtocol_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("requested");
    QTest::addColumn<QString>("broadcast");

    QTest::newRow("to Kelm") << "{\"command\":2,\"radar_protocol\":1}" << 1
        << "{\"command\":2,\"comment\":\"Radar protocol version was successfully changed.\",\"radar_protocol\":1,\"result\":0}";
    QTest::newRow("unknown version keeps Velk") << "{\"command\":2,\"radar_protocol\":5}" << 5
        << "{\"command\":2,\"comment\":\"Unknown radar protocol version.\",\"radar_protocol\":0,\"result\":-13}";
    QTest::newRow("version of wrong type counts as 0") << "{\"command\":2,\"radar_protocol\":\"1\"}" << 0
        << "{\"command\":2,\"comment\":\"Radar protocol version was successfully changed.\",\"radar_protocol\":0,\"result\":0}";
}

void TestClientServer::changeProtocol()
{
    QFETCH(QString, request);
    QFETCH(int, requested);
    QFETCH(QString, broadcast);

    // Stores version 0 first, so the refused row has a known version to fall back to.
    m_server->onChangeProtocolResult(0, true);
    const auto asker = connectClient();
    const auto other = connectClient();
    QVERIFY(asker && other);
    QSignalSpy changes(m_server.get(), &TessanClientServer::changeProtocol);

    asker->sendText(request);
    QTRY_COMPARE(changes.count(), 1);
    QCOMPARE(changes.at(0).at(0).toInt(), requested);
    // Both clients get the result, so a protocol change is broadcast, not answered only to the
    // asker.
    for (WsTestClient *client : {asker.get(), other.get()}) {
        QTRY_COMPARE(client->texts().size(), 3);
        QCOMPARE(client->texts().last(), broadcast);
    }
}

void TestClientServer::binaryRouting()
{
    const auto a = connectClient();
    const auto b = connectClient();
    QVERIFY(a && b);
    QSignalSpy toDevice(m_server.get(), &TessanClientServer::sendDataToDevice);

    a->sendBinary(QByteArray::fromHex("0102"));
    QTRY_COMPARE(toDevice.count(), 1);
    QCOMPARE(toDevice.at(0).at(0).toByteArray(), QByteArray::fromHex("0102"));
    // The second signal argument is an opaque id for the sending client; passing it back to
    // handleDataFromDevice targets that client, while nullptr sends to all.
    void *idOfA = toDevice.at(0).at(1).value<void *>();
    QVERIFY(idOfA);

    // A response goes to the client that asked, radar data to everybody.
    m_server->handleDataFromDevice("response", idOfA);
    m_server->handleDataFromDevice("radar data", nullptr);
    QCOMPARE(a->nextBinary(), QByteArray("response"));
    QCOMPARE(a->nextBinary(), QByteArray("radar data"));
    QCOMPARE(b->nextBinary(), QByteArray("radar data"));
    // b got only the broadcast and never the response meant for a.
    QCOMPARE(b->pendingBinaryCount(), 0);

    // A message for a client that has gone is dropped.
    a->close();
    // Waits until the server has noticed the close, so the id below belongs to a client that is
    // gone.
    QTRY_COMPARE(m_server->clientCount(), 1);
    m_server->handleDataFromDevice("late response", idOfA);
    m_server->handleDataFromDevice("more data", nullptr);
    // The late response did not reach b; its next message is the broadcast.
    QCOMPARE(b->nextBinary(), QByteArray("more data"));
}

void TestClientServer::closingClientDoesNotDisturbOthers()
{
    const auto first = connectClient();
    const auto second = connectClient();
    const auto third = connectClient();
    QVERIFY(first && second && third);

    // Closes second's socket directly, and the loop then broadcasts every 2 ms until the server
    // drops it, capped at 2000 messages.
    second->socket().close();
    int sent = 0;
    do {
        m_server->handleDataFromDevice(QByteArray::number(sent++), nullptr);
        QTest::qWait(2);
    } while (m_server->clientCount() == 3 && sent < 2000);
    QCOMPARE(m_server->clientCount(), 2);
    m_server->handleDataFromDevice("after", nullptr);
    // Counts "after", so sent is every message broadcast during and after the drop.
    ++sent;

    for (WsTestClient *client : {first.get(), third.get()}) {
        // The remaining clients must receive every one, so the drop lost nothing for them.
        QTRY_COMPARE(client->pendingBinaryCount(), sent);
        QByteArray last;
        for (int i = 0; i < sent; ++i)
            last = client->nextBinary();
        QCOMPARE(last, QByteArray("after"));
    }
}

void TestClientServer::oversizedMessageClosesOnlyThatClient()
{
    const auto flooder = connectClient();
    const auto other = connectClient();
    QVERIFY(flooder && other);
    QSignalSpy toDevice(m_server.get(), &TessanClientServer::sendDataToDevice);

    // A 1 MiB message; the server is expected to drop this sender without forwarding any of it.
    flooder->sendBinary(QByteArray(1024 * 1024, char(0x55)));
    QTRY_COMPARE(m_server->clientCount(), 1);
    QCOMPARE(toDevice.count(), 0);

    m_server->handleDataFromDevice("still here", nullptr);
    QCOMPARE(other->nextBinary(), QByteArray("still here"));
}

void TestClientServer::clientThatDoesNotReadIsCutOff()
{
    // With these limits the loop below expects the stalled peer to be dropped well within its
    // 2000-message cap.
    m_server->setBacklogLimits(256 * 1024, qint64(1024) * 1024 * 1024);
    const auto reader = connectClient();
    QVERIFY(reader);
    RawWsPeer stalled;
    QVERIFY(stalled.open(m_port));
    QTRY_COMPARE(stalled.frames().size(), 2); // the welcome pair, read before it stalls
    // From here the peer stops reading, so data for it piles up on the server.
    stalled.stall();
    QTRY_COMPARE(m_server->clientCount(), 2);

    // The warning must name the stalled peer's own port; the IPv4-mapped prefix is optional
    // because the server may report the address either way.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Client \\(.*address (::ffff:)?127\\.0\\.0\\.1, port %1.*\\) does "
                                                           "not take its data: .*[0-9]+.* bytes unsent")
                                                .arg(stalled.socket().localPort())));
    // Radar data at the reader's pace until the stalled client is given up; the
    // cap keeps a missing limit from filling the memory.
    const int messageSize = 16 * 1024;
    int sent = 0;
    while (m_server->clientCount() == 2 && sent < 2000) {
        m_server->handleDataFromDevice(numbered(sent, messageSize), nullptr);
        ++sent;
        // Waits up to 5 s for each message to reach the reader, so the reader never falls behind
        // and only the stalled peer builds a backlog.
        const QDeadlineTimer deadline(5000);
        while (reader->pendingBinaryCount() < sent && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        QCOMPARE(reader->pendingBinaryCount(), sent);
    }
    QCOMPARE(m_server->clientCount(), 1);

    // Nobody else lost anything.
    m_server->handleDataFromDevice("after", nullptr);
    for (int i = 0; i < sent; ++i)
        QVERIFY2(reader->nextBinary() == numbered(i, messageSize), qPrintable(QStringLiteral("message %1").arg(i)));
    QCOMPARE(reader->nextBinary(), QByteArray("after"));
}

void TestClientServer::refusedConfiguration_data()
{
    QTest::addColumn<QJsonObject>("configuration");
    QTest::newRow("empty") << QJsonObject();
    QTest::newRow("no websocket_port") << QJsonObject{{QStringLiteral("port"), 7000}};
    QTest::newRow("port 0") << QJsonObject{{keyPort, 0}};
    // The row name says 65536 wraps to 0 on the way to a 16-bit port, so it is refused like port
    // 0.
    QTest::newRow("port 65536 wraps to 0") << QJsonObject{{keyPort, 65536}};
    QTest::newRow("port as string") << QJsonObject{{keyPort, QStringLiteral("7000")}};
}

void TestClientServer::refusedConfiguration()
{
    QFETCH(QJsonObject, configuration);
    TessanClientServer server;
    QTest::ignoreMessage(QtCriticalMsg, "Client Server's configuration is wrong or incomplete. Aborting.");
    QVERIFY(!server.start(configuration));
    // A refused start leaves the server not listening.
    QCOMPARE(server.serverPort(), quint16(0));
}

void TestClientServer::occupiedPort()
{
    // The running server of init() holds m_port already; a second one must refuse.
    TessanClientServer second;
    // The failed listen is reported first as a warning, then as the critical message below.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Unable to listen on websocket port")));
    QTest::ignoreMessage(QtCriticalMsg, "Websocket port is occupied or general failure.");
    QVERIFY(!second.start(QJsonObject{{keyPort, m_port}}));

    // A server that is started refuses a second start.
    QVERIFY(!m_server->start(QJsonObject{{keyPort, m_port}}));
}

// Supplies main with a QCoreApplication; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp.
QTEST_GUILESS_MAIN(TestClientServer)
#include "tst_client_server.moc"
