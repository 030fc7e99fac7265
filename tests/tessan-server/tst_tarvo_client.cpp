/*
 * Exercises TarvoClient, the WebSocket client for the TVP server, against three kinds of peer: a
 * real tarvo-server started once for the whole run, a ScriptedWsPeer that answers with canned text
 * and keeps the requests it was sent, and a bare QTcpServer that never completes a handshake.
 * Requests return success, fill a TvppError out-parameter and set lastComment. Data, write
 * confirmations and unsolicited errors arrive through dataReceived, bytesWritten and errorOccured,
 * which the tests watch with QSignalSpy. The last test checks the static formatters that turn port
 * info, handling parameters and usage types into text.
 */
#include "ProgramProcess.h"
#include "PtyPair.h"
#include "ScriptedWsPeer.h"
#include "DateTimeStamp.h"
#include "TarvoClient.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QWebSocket>
#include <QtTest>

#include <memory>

using TvppError = TarvoClient::TvppError;
using TvppUsageType = TarvoClient::TvppUsageType;

// Registers TvppError with the meta-type system so it can be a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(TvppError)

namespace {

// The three bytes the stamp checks below expect at the start of every stamp.
QByteArray stampMarker()
{
    return QByteArrayLiteral("#DT");
}

} // namespace

class TestTarvoClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void connectFailures_data();
    void connectFailures();
    void connectTwice();
    void requestsWhileNotConnected();
    void sessionWithTarvoServer();
    void requestOutcome_data();
    void requestOutcome();
    void messagesWithoutRequest_data();
    void messagesWithoutRequest();
    void binaryFrames_data();
    void binaryFrames();
    void writeTimerReportsTimeout();
    void readableTexts();

private:
    // Built from m_tarvoPort, so it is only meaningful after initTestCase has chosen the port.
    QUrl tarvoUrl() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_tarvoPort)); }

    // Owns the tarvo-server process shared by every test that uses tarvoUrl(); released in
    // cleanupTestCase.
    std::unique_ptr<ProgramProcess> m_tarvo;
    quint16 m_tarvoPort = 0;
};

void TestTarvoClient::initTestCase()
{
    // The port is chosen before launch and passed with -p, so the tests know where the server
    // listens without parsing its output.
    m_tarvoPort = ProgramProcess::freeTcpPort();
    m_tarvo = std::make_unique<ProgramProcess>(QStringLiteral("tarvo-server"));
    QVERIFY(m_tarvo->start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(m_tarvoPort)}));
    // Waiting for the listening message keeps the first test from connecting too early; on failure
    // the server's whole output becomes the failure text.
    QVERIFY2(m_tarvo->waitForOutput(QStringLiteral("started listening")), qPrintable(m_tarvo->allOutput()));
}

void TestTarvoClient::cleanupTestCase()
{
    m_tarvo.reset();
}

void TestTarvoClient::connectFailures_data()
{
    // Each row gives a URL, whether to replace it with a listener that never answers, and the
    // expected error and comment.
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("silentPeer");
    QTest::addColumn<TvppError>("error");
    QTest::addColumn<QString>("comment");

    QTest::newRow("empty URL") << QString() << false << TvppError::InvalidUrl << "Invalid URL.";
    QTest::newRow("not a WebSocket URL") << "http://127.0.0.1:7678" << false << TvppError::InvalidUrl << "Invalid URL.";
    // A port just found free has no listener, so the connection is refused and the outcome is
    // NotConnected rather than TimedOut.
    QTest::newRow("nobody listening") << QStringLiteral("ws://127.0.0.1:%1").arg(ProgramProcess::freeTcpPort()) << false
                                      << TvppError::NotConnected << "Unable to connect to TVP server.";
    // The URL is empty because connectFailures overwrites it with the silent listener's address.
    QTest::newRow("peer never completes the handshake") << QString() << true << TvppError::TimedOut
                                                         << "Unable to connect to TVP server.";
}

void TestTarvoClient::connectFailures()
{
    QFETCH(QString, url);
    QFETCH(bool, silentPeer);
    QFETCH(TvppError, error);
    QFETCH(QString, comment);

    // Declared outside the if so the listener lives until the client has given up; it accepts TCP
    // but never replies to the WebSocket handshake.
    QTcpServer silent;
    if (silentPeer) {
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        url = QStringLiteral("ws://127.0.0.1:%1").arg(silent.serverPort());
    }

    TarvoClient client;
    TvppError outcome = TvppError::NoError;
    // The 300 ms limit keeps the silent-peer row short; once it passes, that row expects TimedOut.
    QVERIFY(!client.connectToServer(QUrl(url), &outcome, 300));
    QCOMPARE(outcome, error);
    QCOMPARE(client.lastComment(), comment);
    QVERIFY(!client.isConnected());
}

void TestTarvoClient::connectTwice()
{
    TarvoClient client;
    // Starts as TimedOut, so the NoError check proves that a successful connect writes the
    // out-parameter.
    TvppError error = TvppError::TimedOut;
    QVERIFY(client.connectToServer(tarvoUrl(), &error));
    QCOMPARE(error, TvppError::NoError);
    QCOMPARE(client.lastComment(), QStringLiteral("Successfully connected to TVP server."));

    // A second connect on a live connection fails without dropping it, as the isConnected check
    // confirms.
    QVERIFY(!client.connectToServer(tarvoUrl(), &error));
    QCOMPARE(error, TvppError::AlreadyConnected);
    QCOMPARE(client.lastComment(), QStringLiteral("Already connected to TVP server."));
    QVERIFY(client.isConnected());

    // After a disconnection the client may connect again.
    client.disconnectFromServer();
    QVERIFY(client.connectToServer(tarvoUrl(), &error));
}

void TestTarvoClient::requestsWhileNotConnected()
{
    TarvoClient client;
    QJsonObject object;
    TvppUsageType usage = TvppUsageType::Owner;
    // Every request method that takes a TvppError pointer, wrapped so one loop can check that each
    // refuses with NotConnected and the same comment before any connection.
    const QList<std::function<bool(TvppError *)>> requests = {
        [&](TvppError *e) { return client.getPortState(object, e); },
        [&](TvppError *e) { return client.openPort(QJsonObject(), e); },
        [&](TvppError *e) { return client.closePort(e); },
        [&](TvppError *e) { return client.getHandlingParams(object, e); },
        [&](TvppError *e) { return client.setHandlingParams(QJsonObject(), e); },
        [&](TvppError *e) { return client.getUsageType(usage, e); },
        [&](TvppError *e) { return client.setUsageType(TvppUsageType::Owner, e); },
    };
    for (const auto &request : requests) {
        TvppError error = TvppError::NoError;
        QVERIFY(!request(&error));
        QCOMPARE(error, TvppError::NotConnected);
        QCOMPARE(client.lastComment(), QStringLiteral("Not connected to TVP server."));
    }

    // sendData has no error out-parameter; it reports the refusal through errorOccured, and
    // synchronously, since the count is checked without waiting.
    QSignalSpy errors(&client, &TarvoClient::errorOccured);
    client.sendData("x");
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), int(TvppError::NotConnected));
}

void TestTarvoClient::sessionWithTarvoServer()
{
    // The pty stands in for a serial device: the client opens its slave side through tarvo-server,
    // and the test writes and reads the other side.
    PtyPair pty;
    QVERIFY(pty.isValid());
    TarvoClient client;
    QVERIFY(client.connectToServer(tarvoUrl()));
    TvppError error = TvppError::NoError;

    QJsonObject state;
    QVERIFY(client.getPortState(state, &error));
    // The default true makes a missing is_opened key fail this check instead of passing as false.
    QCOMPARE(state.value(QStringLiteral("is_opened")).toBool(true), false);
    QVERIFY(state.contains(QStringLiteral("port_name")));

    QVERIFY(client.setUsageType(TvppUsageType::Owner, &error));
    QCOMPARE(client.lastComment(), QStringLiteral("You are a port owner now."));
    TvppUsageType usage = TvppUsageType::NoAccess;
    QVERIFY(client.getUsageType(usage, &error));
    QCOMPARE(usage, TvppUsageType::Owner);
    // 9 is none of the usage types, and the server refuses it with WrongParameter.
    QVERIFY(!client.setUsageType(TvppUsageType(9), &error));
    QCOMPARE(error, TvppError::WrongParameter);
    QCOMPARE(client.lastComment(), QStringLiteral("Wrong usage type."));

    QVERIFY(!client.setHandlingParams(QJsonObject{{QStringLiteral("silence_time"), -1}}, &error));
    QCOMPARE(error, TvppError::WrongParameter);
    QCOMPARE(client.lastComment(), QStringLiteral("Wrong silence time."));
    // Listening all the time, a write waits for the end of a reception: it needs more than the default 40 ms.
    QVERIFY(client.setHandlingParams({{QStringLiteral("always_listen"), true}, {QStringLiteral("silence_time"), 5},
                                      {QStringLiteral("tx_timeout"), 500}}, &error));
    QJsonObject params;
    QVERIFY(client.getHandlingParams(params, &error));
    QCOMPARE(params.value(QStringLiteral("always_listen")).toBool(), true);
    QCOMPARE(params.value(QStringLiteral("silence_time")).toInt(), 5);
    QCOMPARE(params.value(QStringLiteral("tx_timeout")).toInt(), 500);

    // The comment is matched by prefix only, so any text the server adds after it does not matter.
    QVERIFY(!client.openPort({{QStringLiteral("port_name"), QStringLiteral("/dev/tessan-no-such-port")}}, &error));
    QCOMPARE(error, TvppError::UnableToOpenPort);
    QVERIFY(client.lastComment().startsWith(QStringLiteral("Unable to open port.")));

    QVERIFY(client.openPort({{QStringLiteral("port_name"), pty.slaveName()}}, &error));
    QCOMPARE(client.lastComment(), QStringLiteral("Port successfully opened."));
    // A second open while a port is already open is refused with AnotherPortOpened.
    QVERIFY(!client.openPort({{QStringLiteral("port_name"), QStringLiteral("/dev/tessan-other")}}, &error));
    QCOMPARE(error, TvppError::AnotherPortOpened);

    // Line bytes arrive with the server's stamp; written bytes are confirmed.
    QSignalSpy received(&client, &TarvoClient::dataReceived);
    QSignalSpy written(&client, &TarvoClient::bytesWritten);
    QVERIFY(pty.write("from radar"));
    QTRY_VERIFY(!received.isEmpty());
    // dataReceived carries the stamp first and the line bytes second; the stamp has the fixed
    // DateTimeStamp size and begins with the marker.
    QCOMPARE(received.at(0).at(0).toByteArray().size(), DateTimeStamp::s_size);
    QVERIFY(received.at(0).at(0).toByteArray().startsWith(stampMarker()));
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("from radar"));
    // Eight bytes are written; readAtLeast waits up to 5000 ms on the pty for them, then
    // bytesWritten must report the same count exactly once.
    client.sendData("to radar", 2000, 2000);
    QCOMPARE(pty.readAtLeast(8, 5000), QByteArray("to radar"));
    QTRY_COMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toLongLong(), 8);

    QVERIFY(client.closePort(&error));
    QCOMPARE(client.lastComment(), QStringLiteral("Port successfully closed."));
    // Closing an already closed port still succeeds; only the comment tells the two cases apart.
    QVERIFY(client.closePort(&error));
    QCOMPARE(client.lastComment(), QStringLiteral("Port is already closed."));
}

void TestTarvoClient::requestOutcome_data()
{
    // Each row scripts the peer's replies to getUsageType's request, optionally closes on that
    // request, and gives the expected error, comment and usage value, -1 meaning the type is left
    // untouched.
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<bool>("close");
    QTest::addColumn<TvppError>("error");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<int>("usage");

    // With no reply at all, the 400 ms request limit passes and the outcome is TimedOut.
    QTest::newRow("silent server") << QStringList() << false << TvppError::TimedOut
                                   << "Timed out, TVP server is not responding." << -1;
    QTest::newRow("not JSON") << QStringList{"nonsense"} << false << TvppError::WrongResponse
                              << "Wrong response message received from TVP server." << -1;
    QTest::newRow("object without result") << QStringList{"{\"command\":6}"} << false << TvppError::WrongResponse
                                           << "Wrong response message received from TVP server." << -1;
    // The reply for command 4 is skipped despite its error result; the following command 6 reply
    // supplies usage 2 and, having no comment, leaves lastComment empty.
    QTest::newRow("answer to another command ignored")
        << QStringList{"{\"command\":4,\"result\":-13,\"comment\":\"other\"}", "{\"command\":6,\"result\":0,\"usage_type\":2}"}
        << false << TvppError::NoError << "" << 2;
    // A command 8 reply arriving during the wait neither ends it nor emits bytesWritten, which
    // requestOutcome checks.
    QTest::newRow("write confirmation ignored while waiting")
        << QStringList{"{\"command\":8,\"result\":5}", "{\"command\":6,\"result\":0,\"usage_type\":1}"}
        << false << TvppError::NoError << "" << 1;
    // Result -10 becomes ServerBusy, and the comment comes from the reply rather than a built-in
    // text.
    QTest::newRow("refusal keeps the server's comment")
        << QStringList{"{\"command\":6,\"result\":-10,\"comment\":\"Server is busy.\"}"} << false
        << TvppError::ServerBusy << "Server is busy." << -1;
    QTest::newRow("connection lost while waiting") << QStringList() << true << TvppError::NotConnected
                                                   << "Not connected to TVP server." << -1;
}

void TestTarvoClient::requestOutcome()
{
    QFETCH(QStringList, replies);
    QFETCH(bool, close);
    QFETCH(TvppError, error);
    QFETCH(QString, comment);
    QFETCH(int, usage);

    // The peer gets the row's replies and close flag before the client connects.
    ScriptedWsPeer peer;
    peer.replies = replies;
    peer.closeOnRequest = close;
    TarvoClient client;
    QVERIFY(client.connectToServer(peer.url()));
    QSignalSpy written(&client, &TarvoClient::bytesWritten);
    QSignalSpy errors(&client, &TarvoClient::errorOccured);

    // Starting at -1 lets the failing rows check that getUsageType left the value untouched.
    TvppUsageType type = TvppUsageType(-1);
    TvppError outcome = TvppError::NoError;
    QElapsedTimer elapsed;
    elapsed.start();
    // Returns true exactly when the row expects NoError; 400 ms bounds the wait.
    QCOMPARE(client.getUsageType(type, &outcome, 400), error == TvppError::NoError);
    QCOMPARE(outcome, error);
    QCOMPARE(client.lastComment(), comment);
    QCOMPARE(int(type), usage);
    // A request's outcome comes only through the return value, out-parameter and comment: neither
    // signal fires in any row.
    QCOMPARE(written.count(), 0);
    QCOMPARE(errors.count(), 0);
    const QList<QJsonObject> expectedRequests{QJsonObject{{QStringLiteral("command"), 6}}};
    // Whatever the replies, the client sent exactly one request, a bare command 6 object.
    QCOMPARE(peer.requests, expectedRequests);
    // Without the early end on close, this row would wait out the full 400 ms.
    if (close)
        QVERIFY2(elapsed.elapsed() < 400, "a lost connection ends the wait at once");
}

void TestTarvoClient::messagesWithoutRequest_data()
{
    // text is sent unprompted by the peer; error and written are the expected errorOccured code
    // and bytesWritten count, 0 meaning that signal is not checked; an empty comment means
    // lastComment is unchanged.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("error");
    QTest::addColumn<qint64>("written");
    QTest::addColumn<QString>("comment");

    // A result that answers no pending request counts as a wrong response, even with result 0.
    QTest::newRow("open broadcast") << "{\"command\":2,\"result\":0,\"comment\":\"Port successfully opened.\"}" << -6
                                    << qint64(0) << "Wrong response message received from TVP server.";
    QTest::newRow("not JSON") << "}{" << -6 << qint64(0) << "Wrong response message received from TVP server.";
    QTest::newRow("bytes written") << "{\"command\":8,\"result\":5}" << 0 << qint64(5) << "";
    // The server's negative result passes through as the error code, here -19, together with its
    // comment.
    QTest::newRow("tx queue full") << "{\"command\":8,\"result\":-19,\"comment\":\"Tx queue is full.\"}" << -19
                                   << qint64(0) << "Tx queue is full.";
    QTest::newRow("rx timed out") << "{\"command\":9,\"result\":-21,\"comment\":\"Rx timed out.\"}" << -21 << qint64(0)
                                  << "Rx timed out.";
}

void TestTarvoClient::messagesWithoutRequest()
{
    QFETCH(QString, text);
    QFETCH(int, error);
    QFETCH(qint64, written);
    QFETCH(QString, comment);

    ScriptedWsPeer peer;
    TarvoClient client;
    QVERIFY(client.connectToServer(peer.url()));
    QSignalSpy errors(&client, &TarvoClient::errorOccured);
    QSignalSpy bytes(&client, &TarvoClient::bytesWritten);

    QTRY_VERIFY(peer.client());
    peer.client()->sendTextMessage(text);
    // Exactly one of the two signals fires per message.
    QTRY_COMPARE(errors.count() + bytes.count(), 1);
    if (error != 0)
        QCOMPARE(errors.at(0).at(0).toInt(), error);
    if (written != 0)
        QCOMPARE(bytes.at(0).at(0).toLongLong(), written);
    // An empty comment column means lastComment still holds the text set by connecting.
    QCOMPARE(client.lastComment(), comment.isEmpty() ? QStringLiteral("Successfully connected to TVP server.") : comment);
}

void TestTarvoClient::binaryFrames_data()
{
    // frame is what the peer sends; stamp and data are the expected first and second arguments of
    // dataReceived.
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("stamp");  // empty: made from the client's clock
    QTest::addColumn<QByteArray>("data");

    // A 12-byte stamp, the marker followed by nine fixed bytes, used as-is in the rows below.
    const QByteArray stamp = QByteArray("#DT") + QByteArray::fromHex("0503e8070e0709d204");
    QTest::newRow("stamped frame") << stamp + "abc" << stamp << QByteArray("abc");
    QTest::newRow("stamp alone") << stamp << stamp << QByteArray();
    // Five bytes are shorter than a stamp, so the client adds its own and passes all five on as
    // data.
    QTest::newRow("five bytes") << QByteArray("12345") << QByteArray() << QByteArray("12345");
    // Long enough for a stamp but not starting with the marker, so the whole frame is data and the
    // client makes the stamp.
    QTest::newRow("no marker") << QByteArray("xDT456789012345") << QByteArray() << QByteArray("xDT456789012345");
}

void TestTarvoClient::binaryFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, stamp);
    QFETCH(QByteArray, data);

    ScriptedWsPeer peer;
    TarvoClient client;
    QVERIFY(client.connectToServer(peer.url()));
    QSignalSpy received(&client, &TarvoClient::dataReceived);
    QTRY_VERIFY(peer.client());
    // The date is taken before sending so it can be compared with the stamp the client makes.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    peer.client()->sendBinaryMessage(frame);
    QTRY_COMPARE(received.count(), 1);

    const QByteArray gotStamp = received.at(0).at(0).toByteArray();
    // A client-made stamp is 12 bytes: the marker, day, month, then the year as two bytes, low
    // byte first; the remaining bytes are not checked.
    if (stamp.isEmpty()) {
        QCOMPARE(gotStamp.size(), 12);
        QCOMPARE(gotStamp.left(5), QByteArray("#DT") + char(today.day()) + char(today.month()));
        QCOMPARE(int(quint8(gotStamp.at(5)) | (quint8(gotStamp.at(6)) << 8)), today.year());
    } else {
        QCOMPARE(gotStamp, stamp);
    }
    QCOMPARE(received.at(0).at(1).toByteArray(), data);
}

void TestTarvoClient::writeTimerReportsTimeout()
{
    // The peer never confirms the write, so one of sendData's timers must expire.
    ScriptedWsPeer peer;
    TarvoClient client;
    QVERIFY(client.connectToServer(peer.url()));
    QSignalSpy errors(&client, &TarvoClient::errorOccured);
    // The third argument, 50 ms, is the limit that runs out first here, long before the 5000 ms
    // one.
    client.sendData("command", 5000, 50);
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), int(TvppError::TimedOut));
    QCOMPARE(client.lastComment(), QStringLiteral("Timed out, TVP server is not responding."));
    // The expired Rx timer stopped the Tx timer: one report only.
    QTest::qWait(100);
    QCOMPARE(errors.count(), 1);
}

void TestTarvoClient::readableTexts()
{
    // Settings read as name then baud-data bits-parity-stop bits: parity 0, 2 and 3 show as N, E
    // and O, and stop_bits 1, 2 and 3 as 1, 2 and 1.5.
    QCOMPARE(TarvoClient::portInfoReadable(QJsonObject{{"port_name", "ttyS0"}, {"baud_rate", 9600}, {"data_bits", 8},
                                                       {"parity", 0}, {"stop_bits", 1}}),
             QStringLiteral("ttyS0 9600-8-N-1"));
    QCOMPARE(TarvoClient::portInfoReadable(QJsonObject{{"port_name", "ttyUSB1"}, {"baud_rate", 115200}, {"data_bits", 7},
                                                       {"parity", 3}, {"stop_bits", 3}}),
             QStringLiteral("ttyUSB1 115200-7-O-1.5"));
    // Missing baud rate and data bits, parity 1 and stop_bits 4 each show as a question mark.
    QCOMPARE(TarvoClient::portInfoReadable(QJsonObject{{"port_name", "ttyS1"}, {"parity", 1}, {"stop_bits", 4}}),
             QStringLiteral("ttyS1 ?-?-?-?"));
    // Present but not a number: shown as the 0 that the serial port server reads from it.
    QCOMPARE(TarvoClient::portInfoReadable(QJsonObject{{"port_name", "ttyS2"}, {"baud_rate", 9600}, {"data_bits", "8"},
                                                       {"parity", 2}, {"stop_bits", 2}}),
             QStringLiteral("ttyS2 9600-0-E-2"));
    // A host:port name is shown alone, even when a baud rate is present.
    QCOMPARE(TarvoClient::portInfoReadable(QJsonObject{{"port_name", "10.0.0.5:4001"}, {"baud_rate", 9600}}),
             QStringLiteral("10.0.0.5:4001"));

    // Keys come in a fixed order with ", " as the default separator, and each missing key reads
    // not set.
    QCOMPARE(TarvoClient::handlingParamsReadable(QJsonObject()),
             QStringLiteral("always_listen: not set, delete_zeros: not set, silence_time: not set, tx_timeout: not set, "
                            "rx_timeout: not set, cutoff_length: not set, max_tx_queue: not set"));
    // Booleans read yes or no, the three timing values get ms, and cutoff_length and max_tx_queue
    // stay bare numbers; the last argument replaces the separator.
    QCOMPARE(TarvoClient::handlingParamsReadable(QJsonObject{{"always_listen", true}, {"delete_zeros", false},
                                                             {"silence_time", 10}, {"tx_timeout", 200}, {"rx_timeout", 0},
                                                             {"cutoff_length", 64}, {"max_tx_queue", 10}},
                                                 QStringLiteral("; ")),
             QStringLiteral("always_listen: yes; delete_zeros: no; silence_time: 10ms; tx_timeout: 200ms; rx_timeout: 0ms; "
                            "cutoff_length: 64; max_tx_queue: 10"));

    QCOMPARE(TarvoClient::usageTypeReadable(TvppUsageType::NoAccess), QStringLiteral("no access (port occupied)"));
    QCOMPARE(TarvoClient::usageTypeReadable(TvppUsageType::Listener), QStringLiteral("receiving only"));
    QCOMPARE(TarvoClient::usageTypeReadable(TvppUsageType::Sender), QStringLiteral("sending and receiving"));
    QCOMPARE(TarvoClient::usageTypeReadable(TvppUsageType::Owner), QStringLiteral("port owner"));
    // A value outside the four named types reads unknown.
    QCOMPARE(TarvoClient::usageTypeReadable(TvppUsageType(7)), QStringLiteral("unknown"));
}

QTEST_GUILESS_MAIN(TestTarvoClient)
#include "tst_tarvo_client.moc"
