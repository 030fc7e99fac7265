/*
 * Exercises TessanSerialVelkProtocolClient against FakeTessanServer over a loopback WebSocket
 * connection. It covers connecting, reconnecting, ping handling, JSON text answers, binary radar
 * messages with their time stamps and state transitions, and the radar command queue with its
 * retries, time-outs and cancellations. init gives each test a fresh listening server and a client
 * with shortened timings, and cleanup destroys the client before the server. connectClient and
 * sendToClient block until the client has actually connected or has handled a message, so later
 * checks see settled state. The last test uses the production limits on a ClientProbe to check
 * that no limit expires early.
 */
#include "ClientProbe.h"
#include "ClientSignalLog.h"
#include "FakeTessanServer.h"
#include "RadarMessageBuilder.h"
#include "RadarPacketBuilder.h"
#include "SilentWebSocketServer.h"
#include "TessanSerialVelkProtocolClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

using R = RadarMessageBuilder;
using C = ITessanClient;

const QDateTime s_frameTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);

// The client's timing in these tests, far shorter than in production; the waits
// below are derived from it. The radar goes offline half-way between two attempts
// of an unanswered command, never together with a resend.
constexpr int s_pingMs = 100;
constexpr int s_commandTimeoutMs = 90;
constexpr int s_retryDelayMs = 10;
// Attempts start every 90 + 10 = 100 ms, at 0, 100, 200 and so on. 5 * 100 / 2 = 250 ms falls
// half-way between the attempts at 200 and 300.
constexpr int s_offlineMs = 5 * (s_commandTimeoutMs + s_retryDelayMs) / 2;
constexpr int s_openMs = 300;

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A stamped cycle record plus one road object. Three of these with rising cycle numbers make the
// radar state working.
QByteArray workingMessage(quint32 cycle)
{
    return RadarPacketBuilder::stamp(s_frameTime) + R::cycle(0x601, cycle) + R::record(0x610, hex("14524B3CE8FA1F9C"));
}

QList<QByteArray> repeated(int count, const QByteArray &message)
{
    return QVector<QByteArray>(count, message).toList();
}

// A loopback port on which nobody listens.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// One radarCommandStateChanged report as (command, state, error). operator== lets QCOMPARE compare
// whole lists of reports.
struct StateChange
{
    int command;
    int state;
    int error;
    bool operator==(const StateChange &other) const
    {
        return command == other.command && state == other.state && error == other.error;
    }
};

// QCOMPARE uses this overload to print a mismatching report as a readable triple.
char *toString(const StateChange &change)
{
    return QTest::toString(QStringLiteral("(%1, %2, %3)").arg(change.command).arg(change.state).arg(change.error));
}

} // namespace

// Registration is needed for QFETCH of the StateChange lists in the data-driven command tests.
Q_DECLARE_METATYPE(StateChange)
Q_DECLARE_METATYPE(QList<StateChange>)

class TestTessanClient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectRefusals();
    void reconnectsWhenServerReturns();
    void disconnectStopsReconnecting();
    void unfinishedHandshakeIsRetried();
    void answeredPingReportsLatency();
    void unansweredPingClosesConnection();
    void serverTextMessages_data();
    void serverTextMessages();
    void textCommandsToServer();
    void oversizedMessageClosesConnection();
    void messageTime_data();
    void messageTime();
    void stateNeedsThreeEqualMessages();
    void offlineTimerCancelsQueuedCommands();
    void commandOutcomes_data();
    void commandOutcomes();
    void secondCommandWaitsForFirst();
    void queuedCommandIsFoundUntilFinished();
    void commandsWhileNotConnected_data();
    void commandsWhileNotConnected();
    void fullQueueRefusesCommands();
    void receiverDisconnectingDuringReport();
    void timeLimitsNeverExpireEarly();

private:
    // Returns false at once if connectToServer refuses. Otherwise it waits up to 5 s for
    // connected. isConnected covers a connection made before the spy was created.
    bool connectClient(int reconnectTimeoutMs = 0);
    void sendToClient(const QByteArray &message);

    std::unique_ptr<FakeTessanServer> m_server;
    std::unique_ptr<TessanSerialVelkProtocolClient> m_client;
};

void TestTessanClient::init()
{
    m_server = std::make_unique<FakeTessanServer>();
    QVERIFY(m_server->listen());
    m_client = std::make_unique<TessanSerialVelkProtocolClient>();
    m_client->setPingInterval(s_pingMs);
    m_client->setOfflineTimeout(s_offlineMs);
    m_client->setOpenTimeout(s_openMs);
    m_client->setCommandTimeout(s_commandTimeoutMs);
    m_client->setCommandRetryDelay(s_retryDelayMs);
}

// The client goes first, so its connection closes while the server still exists.
void TestTessanClient::cleanup()
{
    m_client.reset();
    m_server.reset();
}

bool TestTessanClient::connectClient(int reconnectTimeoutMs)
{
    if (!m_client->connectToServer(m_server->url(), reconnectTimeoutMs))
        return false;
    QSignalSpy connected(m_client.get(), &C::connected);
    return m_client->isConnected() || connected.wait(5000);
}

// Sends a binary message and waits until the client has handled it.
void TestTessanClient::sendToClient(const QByteArray &message)
{
    // totalFrames counts every binary message the client handled, so waiting for one more confirms
    // this message was processed before the test continues.
    const quint64 frames = m_client->totalFrames();
    m_server->sendBinary(message);
    QTRY_COMPARE(m_client->totalFrames(), frames + 1);
}

void TestTessanClient::connectRefusals()
{
    int error = 0;
    // A URL that does not parse is refused with error -1. A second start while already started is
    // refused with -2.
    QVERIFY(!m_client->connectToServer(QUrl(QStringLiteral("ws://[::1")), 0, &error));
    QCOMPARE(error, -1);
    QVERIFY(m_client->connectToServer(m_server->url(), 0, &error));
    QVERIFY(!m_client->connectToServer(m_server->url(), 0, &error));
    QCOMPARE(error, -2);
}

void TestTessanClient::reconnectsWhenServerReturns()
{
    QSignalSpy connecting(m_client.get(), &C::connecting);
    QSignalSpy connected(m_client.get(), &C::connected);
    QSignalSpy notconnected(m_client.get(), &C::notconnected);
    QSignalSpy disconnected(m_client.get(), &C::disconnected);
    // Reconnection delay 50 ms. The spies show one connecting for the first start, a single
    // disconnected for the loss, and then notconnected for each failed attempt while the port is
    // closed.
    QVERIFY(connectClient(50));
    QCOMPARE(connecting.count(), 1);

    const quint16 port = m_server->port();
    m_server->stop();
    QTRY_VERIFY(!m_client->isConnected());
    // The loss is reported once; failed attempts follow while the server is away.
    QTRY_VERIFY(notconnected.count() + disconnected.count() >= 3);
    QVERIFY(disconnected.count() <= 1);

    // Listening again on the same port lets a pending reconnection attempt succeed, giving a
    // second connected and exactly one server-side client.
    QVERIFY(m_server->listen(port));
    QTRY_COMPARE(connected.count(), 2);
    QCOMPARE(m_server->clientCount(), 1);
}

void TestTessanClient::disconnectStopsReconnecting()
{
    const int reconnectMs = 20;
    QSignalSpy disconnected(m_client.get(), &C::disconnected);
    QVERIFY(connectClient(reconnectMs));
    QTRY_COMPARE(m_server->clientCount(), 1);

    m_client->disconnectFromServer();
    // disconnected is emitted synchronously by disconnectFromServer, not later from the event
    // loop.
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!m_client->isConnected());
    QTRY_COMPARE(m_server->clientCount(), 0);
    // Several reconnection delays pass without a new connection.
    QTest::qWait(10 * reconnectMs);
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(disconnected.count(), 1);

    // The client can be started again.
    QVERIFY(connectClient(0));
    QTRY_COMPARE(m_server->connectionCount(), 2);
}

void TestTessanClient::unfinishedHandshakeIsRetried()
{
    // A peer that accepts the connection and then says nothing at all.
    QTcpServer mute;
    QVERIFY(mute.listen(QHostAddress::LocalHost, 0));
    QSignalSpy accepted(&mute, &QTcpServer::newConnection);
    QSignalSpy notconnected(m_client.get(), &C::notconnected);
    // The open timeout of 300 ms must appear in the warning when the handshake never completes.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("not established within %1 ms").arg(s_openMs)));
    QVERIFY(m_client->connectToServer(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(mute.serverPort())), 50));
    QVERIFY(notconnected.wait(s_openMs + 3000));
    QVERIFY(!m_client->isConnected());
    // A second attempt follows after the reconnection delay.
    QTRY_VERIFY_WITH_TIMEOUT(accepted.count() >= 2, 3000);
    m_client->disconnectFromServer();
}

void TestTessanClient::answeredPingReportsLatency()
{
    QSignalSpy latency(m_client.get(), &C::pingLatency);
    QVERIFY(connectClient());
    // The fake server answers the client's ping, so a latency report arrives within about one ping
    // interval.
    QVERIFY(latency.wait(s_pingMs + 1000));
    QVERIFY(m_client->isConnected());
}

void TestTessanClient::unansweredPingClosesConnection()
{
    using Silent = SilentWebSocketServer;
    Silent silent;
    QVERIFY(silent.listen());
    QSignalSpy frames(&silent, &Silent::frameReceived);
    QSignalSpy connected(m_client.get(), &C::connected);
    QVERIFY(m_client->connectToServer(silent.url(), 50));
    QTRY_COMPARE(connected.count(), 1);

    // A connection lost while its ping is unanswered: the next connection starts afresh
    // and gets a ping of its own before the check closes it. The drop has to come
    // within one ping interval of the ping, so it follows the frame at once.
    QVERIFY(!frames.isEmpty() || frames.wait(s_pingMs + 2000));
    // The first frame from the client on the silent server's first connection must be a ping.
    QCOMPARE(silent.opcodes(0), QList<int>{Silent::s_opcodePing});
    silent.dropConnections();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not answer the last ping; closing the connection\\.$"));
    QTRY_COMPARE(connected.count(), 2);

    // The second connection sees its ping go unanswered, so the client sends a close and
    // reconnects a third time.
    QTRY_COMPARE_WITH_TIMEOUT(silent.handshakeCount(), 3, 3 * s_pingMs + 2000);
    QCOMPARE(silent.opcodes(1), (QList<int>{Silent::s_opcodePing, Silent::s_opcodeClose}));
    QTRY_COMPARE(connected.count(), 3);
    QCOMPARE(silent.closedCount(), 2);
}

void TestTessanClient::serverTextMessages_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariantList>("result");       // command, ok, error, comment
    QTest::addColumn<QVariantList>("serverState"); // state, URL, port name; empty when not emitted
    QTest::addColumn<int>("protocol");              // -100 when not emitted

    // The fixed comment reported for text that is not a JSON object or lacks a command.
    const QString wrong = QStringLiteral("Wrong response message received from Tessan server.");
    QTest::newRow("server state")
        << R"({"command":1,"result":0,"comment":"Server state: working.","server_state":5,"tvp_server_url":"ws://a:1","port_name":"ttyS0"})"
        << QVariantList{1, true, 0, "Server state: working."} << QVariantList{5, "ws://a:1", "ttyS0"} << -100;
    // Missing fields are reported as state -1 with empty URL and port name.
    QTest::newRow("state message with an error and no fields") << R"({"command":1,"result":3})"
                                                              << QVariantList{1, false, 3, ""}
                                                              << QVariantList{-1, "", ""} << -100;
    QTest::newRow("protocol in use")
        << R"({"command":2,"result":0,"comment":"Currently used protocol version.","radar_protocol":1})"
        << QVariantList{2, true, 0, "Currently used protocol version."} << QVariantList{} << 1;
    // A radar_protocol that is not a number is reported as -1.
    QTest::newRow("failed protocol change") << R"({"command":2,"result":-13,"radar_protocol":"x"})"
                                            << QVariantList{2, false, -13, ""} << QVariantList{} << -1;
    QTest::newRow("unknown command") << R"({"command":7,"result":-12,"comment":"Unknown command."})"
                                     << QVariantList{7, false, -12, "Unknown command."} << QVariantList{} << -100;
    QTest::newRow("answer to malformed text") << R"({"result":-11})" << QVariantList{-1, false, -11, wrong}
                                              << QVariantList{} << -100;
    QTest::newRow("JSON array") << "[1,2]" << QVariantList{-1, false, -11, wrong} << QVariantList{} << -100;
    QTest::newRow("not JSON") << "hello" << QVariantList{-1, false, -11, wrong} << QVariantList{} << -100;
}

void TestTessanClient::serverTextMessages()
{
    QFETCH(QString, text);
    QFETCH(QVariantList, result);
    QFETCH(QVariantList, serverState);
    QFETCH(int, protocol);

    QVERIFY(connectClient());
    QSignalSpy results(m_client.get(), &C::serverCommandResult);
    QSignalSpy states(m_client.get(), &C::serverStateChanged);
    QSignalSpy protocols(m_client.get(), &C::usedProtocolChanged);
    m_server->sendText(text);
    QTRY_COMPARE(results.count(), 1);

    QCOMPARE(results.first(), result);
    QCOMPARE(states.count(), serverState.isEmpty() ? 0 : 1);
    if (!serverState.isEmpty())
        QCOMPARE(states.first(), serverState);
    QCOMPARE(protocols.count(), protocol == -100 ? 0 : 1);
    if (protocol != -100)
        QCOMPARE(protocols.first().first().toInt(), protocol);
}

void TestTessanClient::textCommandsToServer()
{
    // Nothing is buffered while not connected.
    m_client->forceServerToChangeProtocol(0);
    QVERIFY(connectClient());
    m_client->forceServerToChangeProtocol(1);
    m_client->sendJsonToServer(QJsonObject{{"command", 1}});
    QTRY_COMPARE(m_server->texts().size(), 2);
    QCOMPARE(m_server->texts().at(0), QStringLiteral(R"({"command":2,"radar_protocol":1})"));
    QCOMPARE(m_server->texts().at(1), QStringLiteral(R"({"command":1})"));
}

void TestTessanClient::oversizedMessageClosesConnection()
{
    QSignalSpy connected(m_client.get(), &C::connected);
    QVERIFY(connectClient(50));
    // One byte over the client's limit makes it drop the connection, shown by a second connected,
    // without counting a frame.
    m_server->sendBinary(QByteArray(int(C::s_maxIncomingMessageSize) + 1, '\x01'));
    QTRY_COMPARE(connected.count(), 2);
    QCOMPARE(m_client->totalFrames(), quint64(0));

    sendToClient(workingMessage(1));
    QCOMPARE(m_client->totalFrames(), quint64(1));
}

void TestTessanClient::messageTime_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("headerTime");
    QTest::addColumn<int>("result"); // decoded state of the payload

    const QByteArray sync = R::record(0x3FF, Q_UINT64_C(0));
    const QByteArray stamp = RadarPacketBuilder::stamp(s_frameTime);
    QByteArray dayZero = stamp;
    // Bytes 3 and 4 of the stamp are set to a day of 0 and a month of 13. Such a stamp is stripped
    // from the payload and the receipt time is used instead.
    dayZero[3] = 0;
    QByteArray month13 = stamp;
    month13[4] = 13;
    QTest::newRow("stamp gives the time") << stamp + sync << true << 1;
    // The stamp is parsed and removed, leaving an empty payload that decodes to 0.
    QTest::newRow("stamp alone is the payload") << stamp << false << 0;
    QTest::newRow("day 0 is removed, receipt time") << dayZero + sync << false << 1;
    QTest::newRow("month 13 is removed, receipt time") << month13 + sync << false << 1;
    QTest::newRow("no stamp, receipt time") << sync << false << 1;
    QTest::newRow("refusal without stamp") << RadarPacketBuilder::rejectMessage(RadarPacketBuilder::Velk) << false
                                           << 0;
}

void TestTessanClient::messageTime()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, headerTime);
    QFETCH(int, result);

    QVERIFY(connectClient());
    QSignalSpy times(m_client.get(), &C::frameDateTimeUtc);
    QSignalSpy states(m_client.get(), &C::radarStateChanged);
    // Without a valid stamp, the reported time must lie between these two readings and be in UTC.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 3; ++i)
        sendToClient(message);
    const QDateTime after = QDateTime::currentDateTimeUtc();

    // One frameDateTimeUtc per handled message.
    QCOMPARE(times.count(), 3);
    const QDateTime time = times.first().first().toDateTime();
    if (headerTime) {
        QCOMPARE(time, s_frameTime);
    } else {
        QVERIFY(time >= before && time <= after);
        QCOMPARE(time.timeSpec(), Qt::UTC);
    }
    // Three equal results set the state; state 0 is the initial one.
    QCOMPARE(states.count(), result == 0 ? 0 : 1);
    QCOMPARE(m_client->radarState(), result);
}

void TestTessanClient::stateNeedsThreeEqualMessages()
{
    QVERIFY(connectClient());
    m_client->setEmitStatsEnabled(true);
    QSignalSpy states(m_client.get(), &C::radarStateChanged);
    QSignalSpy objects(m_client.get(), &C::objectData);
    QSignalSpy stats(m_client.get(), &C::frameStats);

    sendToClient(workingMessage(1));
    sendToClient(workingMessage(2));
    // The unsupported message breaks the run, so the two working messages before it do not count
    // towards three.
    sendToClient(R::record(0x0700, Q_UINT64_C(0))); // unsupported in between restarts the count
    sendToClient(workingMessage(3));
    sendToClient(workingMessage(4));
    QCOMPARE(states.count(), 0);
    QCOMPARE(objects.count(), 0); // objects are kept but not reported while offline
    QCOMPARE(m_client->objectCount(), 1);
    sendToClient(workingMessage(5));
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.takeFirst().first().toInt(), 2);
    // Six frames in total, five of them valid. The unsupported message is the invalid one.
    QCOMPARE(stats.last(), (QVariantList{quint64(6), quint64(5)}));

    // Objects are reported from the next message on; further equal results change nothing.
    sendToClient(workingMessage(6));
    QCOMPARE(objects.count(), 1);
    // The first six arguments are the decoded object, and the seventh is the frame time.
    QCOMPARE(objects.first().mid(0, 6), (QVariantList{quint8(5), -5.0, 15.0, -6.4, 64.0, 4.0}));
    QCOMPARE(objects.first().at(6).toDateTime(), s_frameTime);
    QCOMPARE(states.count(), 0);

    // Unchanged cycle numbers: busy after three messages.
    for (int i = 0; i < 3; ++i)
        sendToClient(workingMessage(6));
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.takeFirst().first().toInt(), 1);

    // Acknowledgements only: offline, and the objects are dropped.
    for (int i = 0; i < 3; ++i)
        sendToClient(hex("04F00000"));
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.takeFirst().first().toInt(), 0);
    QCOMPARE(m_client->objectCount(), 0);
}

void TestTessanClient::offlineTimerCancelsQueuedCommands()
{
    QVERIFY(connectClient());
    for (quint32 cycle = 1; cycle <= 3; ++cycle)
        sendToClient(workingMessage(cycle));
    QCOMPARE(m_client->radarState(), 2);

    ClientSignalLog log(m_client.get());
    // Restart (9) goes out first. Hardware info (1) and save to flash (8) wait behind it, so 9 is
    // the command in flight.
    m_client->sendCmdRestart();
    m_client->sendCmdGetHardwareInfo();
    m_client->sendCmdSaveToFlash();
    QCOMPARE(m_client->lastRadarCommand(), 9);

    QSignalSpy states(m_client.get(), &C::radarStateChanged);
    // With no further messages, the offline timer of 250 ms fires and cancels all queued and
    // in-flight commands.
    QVERIFY(states.wait(s_offlineMs + 1000));
    QCOMPARE(states.first().first().toInt(), 0);
    QCOMPARE(m_client->lastRadarCommand(), 0);
    QCOMPARE(m_client->objectCount(), 0);

    QStringList cancellations;
    for (const QString &entry : log.entries()) {
        if (entry.endsWith(",0,255)"))
            cancellations.append(entry);
    }
    // Cancellations are reported in queue order, the in-flight command first, each with state 0
    // and error 255.
    QCOMPARE(cancellations, (QStringList{"radarCommandStateChanged(9,0,255)", "radarCommandStateChanged(1,0,255)",
                                         "radarCommandStateChanged(8,0,255)"}));
    // The cancelled command is not sent again, not even after two more attempts' time.
    const int sent = m_server->commands().size();
    // Two more attempt periods without any resend show that the cancelled command's retry timer is
    // stopped.
    QTest::qWait(2 * (s_commandTimeoutMs + s_retryDelayMs));
    QCOMPARE(m_server->commands().size(), sent);
}

void TestTessanClient::commandOutcomes_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QList<StateChange>>("changes");
    QTest::addColumn<int>("sends");

    // ok and refused are stamped acknowledgements with status 0 and 7. busy is the server's reject
    // message, which is reported with error 255.
    const QByteArray ok = RadarPacketBuilder::stamp(s_frameTime) + hex("04F00000");
    const QByteArray refused = RadarPacketBuilder::stamp(s_frameTime) + hex("04F00007");
    const QByteArray busy = RadarPacketBuilder::rejectMessage(RadarPacketBuilder::Velk);
    const StateChange queued{9, C::Queued, 0};
    const StateChange sent{9, C::Sent, 0};

    QTest::newRow("acknowledged") << QList<QByteArray>{ok}
                                  << QList<StateChange>{queued, sent, {9, C::Succeeded, 0}} << 1;
    QTest::newRow("refused, then acknowledged")
        << QList<QByteArray>{refused, ok}
        << QList<StateChange>{queued, sent, {9, C::Sent, 7}, sent, {9, C::Succeeded, 0}} << 2;

    // Five attempts are allowed: four refusals are reported as Sent with error 7, each followed by
    // a resend, and the fifth is reported as Failed.
    QList<StateChange> refusedFiveTimes{queued, sent};
    for (int i = 0; i < 4; ++i)
        refusedFiveTimes << StateChange{9, C::Sent, 7} << sent;
    refusedFiveTimes << StateChange{9, C::Failed, 7};
    QTest::newRow("refused five times") << repeated(5, refused) << refusedFiveTimes << 5;

    // Seven busy answers do not use up attempts, so the eighth send, which is acknowledged, still
    // succeeds.
    QList<StateChange> busySevenTimes{queued, sent};
    for (int i = 0; i < 7; ++i)
        busySevenTimes << StateChange{9, C::Sent, 255} << sent;
    busySevenTimes << StateChange{9, C::Succeeded, 0};
    QList<QByteArray> busyReplies = repeated(7, busy);
    busyReplies << ok;
    QTest::newRow("busy answers use no attempt") << busyReplies << busySevenTimes << 8;

    // Each attempt that gets no answer is reported with error -7.
    QList<StateChange> unanswered{queued, sent};
    for (int i = 0; i < 4; ++i)
        unanswered << StateChange{9, C::Sent, -7} << sent;
    unanswered << StateChange{9, C::Failed, -7};
    QTest::newRow("no answer, five time-outs") << QList<QByteArray>{} << unanswered << 5;
}

void TestTessanClient::commandOutcomes()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QList<StateChange>, changes);
    QFETCH(int, sends);

    // The fake server answers each received command with the next reply in this list.
    m_server->setCommandReplies(replies);
    QVERIFY(connectClient());
    QList<StateChange> reported;
    connect(m_client.get(), &C::radarCommandStateChanged, this,
            [&reported](int command, int state, int error) { reported.append({command, state, error}); });

    m_client->sendCmdRestart();
    // Each send can take a time-out plus a retry delay, 100 ms, plus a fixed margin for slow
    // machines.
    const int timeout = sends * (s_commandTimeoutMs + s_retryDelayMs) + 2000;
    QTRY_VERIFY_WITH_TIMEOUT(!reported.isEmpty() && reported.last().state >= C::Succeeded, timeout);
    QCOMPARE(reported, changes);
    // Every send, including resends, must carry the same restart command bytes.
    QCOMPARE(m_server->commands(), repeated(sends, hex("04F2 08 00000000 81 00 00 00")));
    QCOMPARE(m_client->lastRadarCommand(), 0);
}

void TestTessanClient::secondCommandWaitsForFirst()
{
    // The production delay: longer than one polling step of the wait for the
    // acknowledgement, so the check right after it finds the second command unsent.
    m_client->setCommandRetryDelay(C::s_commandRetryDelayMs);
    QVERIFY(connectClient());
    ClientSignalLog log(m_client.get());
    m_client->sendCmdRestart();
    m_client->sendCmdSaveToFlash();
    QTRY_COMPARE(m_server->commands().size(), 1);
    QCOMPARE(m_client->lastRadarCommand(), 9);

    // The acknowledgement finishes command 9 and makes 8 the current command at once, but 8 is
    // only sent after the retry delay.
    sendToClient(RadarPacketBuilder::stamp(s_frameTime) + hex("04F00000"));
    QCOMPARE(m_client->lastRadarCommand(), 8);
    QCOMPARE(m_server->commands().size(), 1);
    QTRY_COMPARE(m_server->commands().size(), 2);
    QCOMPARE(m_server->commands().at(1), hex("04F2 08 00000000 88 00 00 00"));
    sendToClient(hex("04F00000"));

    // Save to flash is queued before restart succeeds, because both calls come before any reply.
    QCOMPARE(log.results(), (QStringList{
                                "radarCommandStateChanged(9,1,0)", "radarCommandStateChanged(9,2,0)",
                                "radarCommandStateChanged(8,1,0)", "radarCommandStateChanged(9,3,0)",
                                "radarCommandStateChanged(8,2,0)", "radarCommandStateChanged(8,3,0)",
                            }));
    // A late acknowledgement with nothing queued changes nothing.
    sendToClient(hex("04F00000"));
    QCOMPARE(log.results().size(), 6);
}

void TestTessanClient::queuedCommandIsFoundUntilFinished()
{
    QVERIFY(connectClient());
    m_client->sendCmdRestart();
    m_client->sendCmdGetHardwareInfo();
    QVERIFY(m_client->isRadarCommandQueued(9));
    QVERIFY(m_client->isRadarCommandQueued(1));
    // Save to flash was never requested, so 8 is not found.
    QVERIFY(!m_client->isRadarCommandQueued(8));
    QTRY_COMPARE(m_server->commands().size(), 1);

    // Found while in flight, gone once acknowledged.
    sendToClient(hex("04F00000"));
    QVERIFY(!m_client->isRadarCommandQueued(9));
    QTRY_COMPARE(m_server->commands().size(), 2);
    QVERIFY(m_client->isRadarCommandQueued(1));
    sendToClient(hex("04F00000"));
    QVERIFY(!m_client->isRadarCommandQueued(1));
}

void TestTessanClient::commandsWhileNotConnected_data()
{
    QTest::addColumn<bool>("started");

    QTest::newRow("connection not established") << true;
    QTest::newRow("client never started") << false;
}

void TestTessanClient::commandsWhileNotConnected()
{
    QFETCH(bool, started);

    if (started)
        QVERIFY(m_client->connectToServer(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(closedPort())), 0));
    QList<StateChange> reported;
    connect(m_client.get(), &C::radarCommandStateChanged, this,
            [&reported](int command, int state, int error) { reported.append({command, state, error}); });

    m_client->sendCmdRestart();
    m_client->sendCmdSaveToFlash();
    QList<StateChange> expected{{9, C::Queued, 0}};
    // Four attempts are reported as Sent with error -3 and the fifth as Failed, then the same
    // happens for command 8.
    for (int i = 0; i < 4; ++i)
        expected << StateChange{9, C::Sent, -3};
    expected << StateChange{8, C::Queued, 0} << StateChange{9, C::Failed, -3};
    for (int i = 0; i < 4; ++i)
        expected << StateChange{8, C::Sent, -3};
    expected << StateChange{8, C::Failed, -3};

    QTRY_COMPARE(reported.size(), expected.size());
    // The second command is queued while the first one makes its attempts.
    reported.move(reported.indexOf({8, C::Queued, 0}), 5);
    QCOMPARE(reported, expected);
    QCOMPARE(m_client->lastRadarCommand(), 0);
}

void TestTessanClient::fullQueueRefusesCommands()
{
    QSignalSpy states(m_client.get(), &C::radarCommandStateChanged);
    // The client is not connected, so nothing leaves the queue while it fills to capacity.
    for (int i = 0; i < C::s_maxQueuedCommands; ++i)
        m_client->sendCmdRestart();
    QCOMPARE(m_client->queuedCommandCount(), C::s_maxQueuedCommands);
    states.clear();

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Radar command queue is full .*refused\\.$"));
    m_client->sendCmdGetHardwareInfo();
    QCOMPARE(states.count(), 1);
    // The extra command is reported Failed with error 255 and never enters the queue.
    QCOMPARE(states.first(), (QVariantList{1, int(C::Failed), 255}));
    QCOMPARE(m_client->queuedCommandCount(), C::s_maxQueuedCommands);
}

void TestTessanClient::receiverDisconnectingDuringReport()
{
    QVERIFY(connectClient());
    QList<StateChange> reported;
    connect(m_client.get(), &C::radarCommandStateChanged, this, [this, &reported](int command, int state, int error) {
        reported.append({command, state, error});
        // Disconnecting from inside the refusal report tests that the client tolerates being
        // stopped during its own signal emission.
        if (command == 9 && state == C::Sent && error == 7)
            m_client->disconnectFromServer();
    });
    m_server->setCommandReplies({hex("04F00007")});
    m_client->sendCmdRestart();
    m_client->sendCmdSaveToFlash();
    QTRY_VERIFY(reported.contains({9, C::Sent, 7}));

    // After the refusal, only cancellations follow, for the in-flight 9 and the waiting 8, with no
    // resend.
    QCOMPARE(reported.mid(reported.indexOf({9, C::Sent, 7}) + 1),
             (QList<StateChange>{{9, C::Cancelled, 255}, {8, C::Cancelled, 255}}));
    QCOMPARE(m_client->lastRadarCommand(), 0);
    QTest::qWait(2 * s_retryDelayMs);
    QCOMPARE(m_server->commands().size(), 1);
}

// A default Qt timer may fire up to 5 % early; the radar's and the server's
// time limits must not. Production limits, on a probe fed directly.
void TestTessanClient::timeLimitsNeverExpireEarly()
{
    ClientProbe<TessanSerialVelkProtocolClient> client;
    QVERIFY(client.connectToServer(m_server->url(), 0));
    QTRY_VERIFY(client.isConnected());

    // An acknowledgement 10 ms before the command time-out finishes the command:
    // of two due timers the one due first fires first, however late the event loop runs.
    QList<StateChange> reported;
    connect(&client, &C::radarCommandStateChanged, this, [&reported, &client](int command, int state, int error) {
        reported.append({command, state, error});
        if (state == C::Sent && error == 0) {
            // PreciseTimer fires the acknowledgement 10 ms before the production command time-out,
            // and the command must still succeed.
            QTimer::singleShot(C::s_commandTimeoutMs - 10, Qt::PreciseTimer, &client,
                               [&client] { client.feed(hex("04F00000")); });
        }
    });
    client.sendCmdRestart();
    QTRY_VERIFY_WITH_TIMEOUT(!reported.isEmpty() && reported.last().state >= C::Succeeded, 5000);
    QCOMPARE(reported, (QList<StateChange>{{9, C::Queued, 0}, {9, C::Sent, 0}, {9, C::Succeeded, 0}}));
    QCOMPARE(m_server->commands().size(), 1);

    // The radar goes offline no sooner than the offline limit after its last message.
    QSignalSpy states(&client, &C::radarStateChanged);
    for (quint32 cycle = 1; cycle <= 3; ++cycle)
        client.feed(workingMessage(cycle));
    QCOMPARE(client.radarState(), int(C::Working));
    QElapsedTimer sinceLastMessage;
    sinceLastMessage.start();
    QTRY_COMPARE_WITH_TIMEOUT(client.radarState(), int(C::Offline), 2 * C::s_offlineTimeoutMs);
    // A 1 ms tolerance covers the millisecond rounding of the elapsed timer.
    QVERIFY2(sinceLastMessage.elapsed() >= C::s_offlineTimeoutMs - 1,
             qPrintable(QStringLiteral("offline after %1 ms").arg(sinceLastMessage.elapsed())));
}

QTEST_GUILESS_MAIN(TestTessanClient)
#include "tst_tessan_client.moc"
