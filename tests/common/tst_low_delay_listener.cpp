/*
 * Tests LowDelayListener in front of a QWebSocketServer by opening RawWsPeer connections and
 * checking what each peer saw and which log lines LogCapture collected. The cases are a WebSocket
 * handshake that stalls past its timeout, connections beyond a limit, addresses outside an allow
 * list, and how listen addresses are parsed. Each test builds a Rig and sets the listener up
 * before start(), because peer() needs the port that start() binds.
 */
#include "ListenAddress.h"
#include "LogCapture.h"
#include "LowDelayListener.h"
#include "RawWsPeer.h"

#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

namespace {

// A listener in front of a WebSocket server whose connections nobody else takes.
struct Rig
{
    Rig()
        : server(QStringLiteral("test"), QWebSocketServer::NonSecureMode)
        , listener(&server)
    {
        // Takes every pending socket so none waits in the server's queue, parents it to the server
        // so it goes with the Rig, and deletes it once its peer disconnects.
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
            while (QWebSocket *socket = server.nextPendingConnection()) {
                socket->setParent(&server);
                QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    // Port 0 lets the system pick a free port, which peer() reads back through serverPort().
    bool start() { return listener.startListening(QHostAddress::LocalHost, 0); }

    std::unique_ptr<RawWsPeer> peer(const QHostAddress &from = QHostAddress())
    {
        auto peer = std::make_unique<RawWsPeer>();
        return peer->connectTo(QHostAddress::LocalHost, listener.serverPort(), from) ? std::move(peer) : nullptr;
    }

    // Members are built in declaration order, so the server exists before the listener is given
    // its address and outlives it on destruction.
    QWebSocketServer server;
    LowDelayListener listener;
};

} // namespace

class TestLowDelayListener : public QObject
{
    Q_OBJECT

private slots:
    void unfinishedHandshakeIsClosed_data();
    void unfinishedHandshakeIsClosed();
    void connectionsBeyondTheLimitAreClosed();
    void refusedPeersAreReportedOnceEach();
    void listenAddresses_data();
    void listenAddresses();
};

// 0 bytes is a peer that connects and says nothing; 40 bytes is an upgrade request that stops
// partway.
void TestLowDelayListener::unfinishedHandshakeIsClosed_data()
{
    QTest::addColumn<int>("requestBytes");
    QTest::newRow("silent peer") << 0;
    QTest::newRow("upgrade request cut short") << 40;
}

void TestLowDelayListener::unfinishedHandshakeIsClosed()
{
    QFETCH(int, requestBytes);
    Rig rig;
    rig.listener.setHandshakeTimeout(300);
    QVERIFY(rig.start());
    LogCapture log;

    // The complete handshake comes first, so the later wait also runs past this peer's 300 ms and
    // shows that only unfinished handshakes are closed.
    const auto upgraded = rig.peer();
    QVERIFY(upgraded);
    upgraded->sendUpgradeRequest();
    QVERIFY(upgraded->waitForUpgrade());
    const auto idle = rig.peer();
    QVERIFY(idle);
    idle->sendUpgradeRequest(requestBytes);

    // The 5000 ms wait is well beyond the 300 ms deadline, so only a timeout that never fires
    // fails here.
    QTRY_VERIFY_WITH_TIMEOUT(idle->isClosed(), 5000);
    QVERIFY(idle->upgradeAnswer().isEmpty());
    QCOMPARE(log.count(QStringLiteral("did not finish its WebSocket handshake within 300 ms")), 1);
    // The upgraded peer's deadline has passed too, and it is still connected.
    QVERIFY(!upgraded->isClosed());
    // QTRY because the closed connection leaves the count through the event loop; what remains is
    // the one upgraded peer.
    QTRY_COMPARE(rig.listener.connectionCount(), 1);
}

void TestLowDelayListener::connectionsBeyondTheLimitAreClosed()
{
    Rig rig;
    // The name given here is the one the refusal message tells the operator to change.
    rig.listener.setMaxConnections(2, QStringLiteral("--max-connections"));
    QVERIFY(rig.start());
    LogCapture log;

    std::unique_ptr<RawWsPeer> admitted[2];
    for (auto &peer : admitted) {
        peer = rig.peer();
        QVERIFY(peer);
        peer->sendUpgradeRequest();
        QVERIFY(peer->waitForUpgrade());
    }
    // With both places taken, each of the three later peers is closed without any upgrade answer.
    for (int i = 0; i < 3; ++i) {
        const auto refused = rig.peer();
        QVERIFY(refused);
        refused->sendUpgradeRequest();
        QVERIFY(!refused->waitForUpgrade());
        QVERIFY(refused->isClosed());
        QVERIFY(refused->upgradeAnswer().isEmpty());
    }
    // One line for the three, naming the setting to change.
    QCOMPARE(log.count(QStringLiteral("Refusing client")), 1);
    QCOMPARE(log.count(QStringLiteral("2 connections are open, the limit of --max-connections")), 1);

    // A place that comes free is taken again.
    admitted[0]->socket().disconnectFromHost();
    // The freed place is seen only after the disconnect has been processed, so the count is polled
    // until it falls from 2 to 1.
    QTRY_COMPARE(rig.listener.connectionCount(), 1);
    const auto next = rig.peer();
    QVERIFY(next);
    next->sendUpgradeRequest();
    QVERIFY(next->waitForUpgrade());
    QVERIFY(!admitted[1]->isClosed());
}

void TestLowDelayListener::refusedPeersAreReportedOnceEach()
{
    Rig rig;
    AddressAllowList allowed;
    QVERIFY(allowed.parse({QStringLiteral("127.0.0.1")}));
    rig.listener.setAllowedClients(allowed, QStringLiteral("--allow"));
    QVERIFY(rig.start());
    LogCapture log;

    // Other loopback addresses stand in for other machines.
    for (const char *from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
        const auto stranger = rig.peer(QHostAddress(QLatin1String(from)));
        QVERIFY(stranger);
        stranger->sendUpgradeRequest();
        QVERIFY(!stranger->waitForUpgrade());
        QVERIFY(stranger->upgradeAnswer().isEmpty());
    }
    QCOMPARE(log.count(QStringLiteral("Refusing client (address 127.0.0.2, port")), 1);
    QCOMPARE(log.count(QStringLiteral("Refusing client (address 127.0.0.3, port")), 1);
    QCOMPARE(log.count(QStringLiteral("its address is not in --allow (127.0.0.1)")), 2);

    const auto listed = rig.peer(QHostAddress(QStringLiteral("127.0.0.1")));
    QVERIFY(listed);
    listed->sendUpgradeRequest();
    QVERIFY(listed->waitForUpgrade());
    // Refused peers are not counted, so the listed peer is the only connection.
    QCOMPARE(rig.listener.connectionCount(), 1);
}

void TestLowDelayListener::listenAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("described");
    QTest::addColumn<bool>("takesIPv4");

    QTest::newRow(":: is every address") << "::" << true << "::" << true;
    QTest::newRow("every IPv4 address") << "0.0.0.0" << true << "0.0.0.0" << true;
    QTest::newRow("loopback") << " 127.0.0.1 " << true << "127.0.0.1" << true;
    QTest::newRow("IPv6 loopback") << "::1" << true << "::1" << false;
    QTest::newRow("host name") << "localhost" << false << "" << false;
    QTest::newRow("network") << "127.0.0.0/8" << false << "" << false;
    QTest::newRow("empty") << "" << false << "" << false;
}

void TestLowDelayListener::listenAddresses()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, described);
    QFETCH(bool, takesIPv4);

    QHostAddress address;
    QCOMPARE(listen_address::parse(text, &address), valid);
    // Rejected texts stop here, since there is no address to describe or listen on.
    if (!valid)
        return;
    QCOMPARE(listen_address::describe(address), described);
    QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    LowDelayListener listener(&server);
    QVERIFY(listener.startListening(address, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), listener.serverPort());
    QCOMPARE(client.waitForConnected(2000), takesIPv4);
}

QTEST_GUILESS_MAIN(TestLowDelayListener)
#include "tst_low_delay_listener.moc"
