/*
 * Exercises UdpJsonSender over real loopback sockets: each case builds a JSON configuration, calls
 * start(), then either inspects the registered listeners and bound port or exchanges datagrams
 * with peer sockets. Documents passed to handleDataFromDevice are expected at the listener peers.
 * Datagrams written to the sender's port are expected to come out as sendDataToDevice signals,
 * caught with QSignalSpy. Peers bind system-chosen ports, so only the modulo test needs a fixed
 * port, and it probes that port first.
 */
#include "ConverterSignalLog.h"
#include "TessanKelmFormatJsonConverter.h"
#include "UdpJsonSender.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

const QHostAddress s_loopback(QHostAddress::LocalHost);

// A malformed literal gives a null document whose object() is empty, so a typo here would silently
// become an empty configuration.
QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Builds one entry in the shape the sender reads from "listeners"; the port is written as a JSON
// number.
QJsonObject listenerEntry(quint16 port, const QString &address = QStringLiteral("127.0.0.1"))
{
    return QJsonObject{{"address", address}, {"port", port}};
}

// A UDP peer on the loopback interface at a port chosen by the system.
std::unique_ptr<QUdpSocket> peer()
{
    // Port 0 lets the system pick a free port. A failed bind yields nullptr, which every caller
    // checks with QVERIFY.
    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(s_loopback, 0))
        return nullptr;
    return socket;
}

// Waits for `count` datagrams and returns them with any that came along.
QList<QByteArray> receive(QUdpSocket &socket, int count)
{
    QList<QByteArray> datagrams;
    // One deadline covers all the waits, so the whole call takes at most about five seconds
    // however many reads it needs.
    QDeadlineTimer deadline(5000);
    while (datagrams.size() < count && !deadline.hasExpired()) {
        // Waits only when nothing is queued. A timed-out wait ends the loop with whatever has
        // arrived, and the caller's comparison then reports the shortfall.
        if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        // Drains everything queued, so more than `count` can be returned; an extra or duplicated
        // datagram then shows up as a list mismatch.
        while (socket.hasPendingDatagrams())
            datagrams.append(socket.receiveDatagram().data());
    }
    return datagrams;
}

QStringList listeners(const UdpJsonSender &sender)
{
    QStringList list;
    // Pairs addresses and ports by index into the "address|port" form used by the data tables.
    for (int i = 0; i < sender.listenerAddresses().size(); ++i)
        list.append(QStringLiteral("%1|%2").arg(sender.listenerAddresses().at(i)).arg(sender.listenerPorts().at(i)));
    return list;
}

} // namespace

// Lets QHostAddress serve as a column type in takenPortFailsStart_data.
Q_DECLARE_METATYPE(QHostAddress)

class TestUdpSender : public QObject
{
    Q_OBJECT

private slots:
    void bindingPortTakenModulo65536();
    void listenerEntries_data();
    void listenerEntries();
    void documentsGoToEveryListener();
    void oversizedDocumentIsSkipped();
    void clientDatagramsReachTheConverter();
    void takenPortFailsStart_data();
    void takenPortFailsStart();
    void allowedClients_data();
    void allowedClients();
    void everyAddressTakesIPv4Peers_data();
    void everyAddressTakesIPv4Peers();
    void refusedSettings_data();
    void refusedSettings();
};

void TestUdpSender::bindingPortTakenModulo65536()
{
    {
        // The probe lives in its own scope so that port 4464 is released before the sender binds
        // it.
        QUdpSocket probe;
        if (!probe.bind(QHostAddress::Any, 4464))
            QSKIP("UDP port 4464 is in use on this machine");
    }
    UdpJsonSender sender;
    QSignalSpy received(&sender, &IJsonSender::sendDataToDevice);
    // The sender's log lines carry terminal color escapes around the value, so the expected text
    // includes them.
    QTest::ignoreMessage(QtInfoMsg, "New UDP listener added: address \x1b[35m127.0.0.1:65535\x1b[0m.");
    QTest::ignoreMessage(QtInfoMsg, "Starting UDP Sender on port \x1b[35m4464\x1b[0m...");

    // 70000 taken modulo 65536 is 70000 − 65536 = 4464, and a listener port of -1 becomes 65535.
    QVERIFY(sender.start(json(R"({"binding_port":70000,"listeners":[{"address":"127.0.0.1","port":-1}]})")));
    QCOMPARE(sender.localPort(), quint16(4464));
    QCOMPARE(listeners(sender), QStringList{"127.0.0.1|65535"});

    const auto client = peer();
    QVERIFY(client);
    // A datagram sent to 4464 proves the socket really listens there and not just that localPort()
    // reports it.
    client->writeDatagram("hello", s_loopback, 4464);
    QVERIFY(received.wait(5000));
    QCOMPARE(received.constFirst().constFirst().toByteArray(), QByteArray("hello"));
}

void TestUdpSender::listenerEntries_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QStringList>("registered"); // "address|port"

    QTest::newRow("no listeners member") << QByteArray("{}") << QStringList{};
    QTest::newRow("listeners not an array") << QByteArray(R"({"listeners":{"address":"127.0.0.1","port":5}})")
                                            << QStringList{};
    QTest::newRow("empty object and bare number skipped")
        << QByteArray(R"({"listeners":[{},{"address":"127.0.0.1","port":5000},7]})") << QStringList{"127.0.0.1|5000"};
    QTest::newRow("null, text and array skipped")
        << QByteArray(R"({"listeners":[null,"127.0.0.1:5000",[1],{"address":"::1","port":6000}]})")
        << QStringList{"::1|6000"};
    // An object with neither key is still registered, with an empty address and port 0.
    QTest::newRow("only other members kept with defaults") << QByteArray(R"({"listeners":[{"name":"x"}]})")
                                                           << QStringList{"|0"};
    QTest::newRow("address only") << QByteArray(R"({"listeners":[{"address":"10.0.0.1"}]})")
                                  << QStringList{"10.0.0.1|0"};
    QTest::newRow("port only") << QByteArray(R"({"listeners":[{"port":5001}]})") << QStringList{"|5001"};
    QTest::newRow("ports taken modulo 65536")
        << QByteArray(R"({"listeners":[{"address":"127.0.0.1","port":-1},{"address":"127.0.0.1","port":70000}]})")
        << QStringList{"127.0.0.1|65535", "127.0.0.1|4464"};
    // A numeric string and a fraction both read as port 0 rather than being converted or rejected.
    QTest::newRow("port that is no integer reads 0")
        << QByteArray(R"({"listeners":[{"address":"127.0.0.1","port":"5000"},{"address":"127.0.0.1","port":1.5}]})")
        << QStringList{"127.0.0.1|0", "127.0.0.1|0"};
    QTest::newRow("host name kept as written") << QByteArray(R"({"listeners":[{"address":"localhost","port":5}]})")
                                               << QStringList{"localhost|5"};
    QTest::newRow("duplicates kept, in order")
        << QByteArray(R"({"listeners":[{"address":"127.0.0.1","port":5},{"address":"::1","port":5},)"
                      R"({"address":"127.0.0.1","port":5}]})")
        << QStringList{"127.0.0.1|5", "::1|5", "127.0.0.1|5"};
}

void TestUdpSender::listenerEntries()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, registered);

    UdpJsonSender sender;
    // start() succeeds for every row, including those with no usable listeners.
    QVERIFY(sender.start(json(config)));
    QVERIFY(sender.localPort() != 0);
    QCOMPARE(listeners(sender), registered);

    // finish() must leave no listeners behind.
    sender.finish();
    QCOMPARE(listeners(sender), QStringList{});
}

// Every listener gets every document, in order; a listener listed twice gets it twice, and
// listeners that cannot be reached (a host name, port 0, a peer that is down) neither keep
// the others from getting it nor stop the sender from receiving.
void TestUdpSender::documentsGoToEveryListener()
{
    const auto first = peer();
    const auto second = peer();
    const auto client = peer();
    QVERIFY(first && second && client);
    quint16 downPort = 0;
    {
        // The peer is destroyed at the end of this scope, leaving a loopback port with no socket
        // behind it.
        const auto down = peer();
        QVERIFY(down);
        downPort = down->localPort();
    }
    QUdpSocket ipv6;
    // IPv6 is checked only where ::1 can be bound.
    const bool haveIpv6 = ipv6.bind(QHostAddress(QHostAddress::LocalHostIPv6), 0);

    // Unreachable entries sit before and between the reachable ones, so a stall on any of them
    // would starve a later listener.
    QJsonArray entries{QJsonObject{{"address", "no.such.host"}, {"port", 5000}}, listenerEntry(downPort),
                       listenerEntry(first->localPort()), listenerEntry(0), listenerEntry(second->localPort()),
                       listenerEntry(first->localPort())};
    if (haveIpv6)
        entries.append(listenerEntry(ipv6.localPort(), "::1"));
    UdpJsonSender sender;
    QVERIFY(sender.start(QJsonObject{{"listeners", entries}}));
    QSignalSpy received(&sender, &IJsonSender::sendDataToDevice);

    sender.handleDataFromDevice("doc-1");
    sender.handleDataFromDevice("doc-2");

    // The order doc-1, doc-1, doc-2, doc-2 shows that each document goes to every listener before
    // the next document is sent.
    QCOMPARE(receive(*first, 4), (QList<QByteArray>{"doc-1", "doc-1", "doc-2", "doc-2"}));
    QCOMPARE(receive(*second, 2), (QList<QByteArray>{"doc-1", "doc-2"}));
    if (haveIpv6)
        QCOMPARE(receive(ipv6, 2), (QList<QByteArray>{"doc-1", "doc-2"}));

    client->writeDatagram("command", s_loopback, sender.localPort());
    QVERIFY(received.wait(5000));
    QCOMPARE(received.constFirst().constFirst().toByteArray(), QByteArray("command"));
}

// A document too large for a datagram is lost, with one warning, and the next one goes out.
void TestUdpSender::oversizedDocumentIsSkipped()
{
    const auto listener = peer();
    QVERIFY(listener);
    UdpJsonSender sender;
    QVERIFY(sender.start(QJsonObject{{"listeners", QJsonArray{listenerEntry(listener->localPort())}}}));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Unable to send a document to 127\\.0\\.0\\.1:"));
    // 70000 bytes is more than one UDP datagram can carry, so the write fails.
    sender.handleDataFromDevice(QByteArray(70000, 'x'));
    sender.handleDataFromDevice(QByteArray(70000, 'y')); // not warned about again
    QTest::ignoreMessage(QtInfoMsg, "Sending documents to the UDP listeners works again.");
    sender.handleDataFromDevice("after");

    // Only "after" arrives, so no fragment of either oversized document got through.
    QCOMPARE(receive(*listener, 1), QList<QByteArray>{"after"});
}

// Any peer may send a command; the converter's reply goes to the listeners, not to that peer.
void TestUdpSender::clientDatagramsReachTheConverter()
{
    const auto listener = peer();
    const auto stranger = peer();
    QVERIFY(listener && stranger);

    UdpJsonSender sender;
    QVERIFY(sender.start(QJsonObject{{"listeners", QJsonArray{listenerEntry(listener->localPort())}}}));
    TessanKelmFormatJsonConverter converter;
    // A long report interval keeps timed state reports out of the log and out of the listener's
    // datagrams, which are counted exactly below.
    converter.setStateReportInterval(3600 * 1000);
    ConverterSignalLog log(&converter);
    // The two connections form the round trip: peer datagram → sendDataToDevice → converter, and
    // converter reply → handleDataFromDevice → listeners.
    connect(&sender, &IJsonSender::sendDataToDevice, &converter, &ITessanJsonConverter::handleDataFromClient);
    connect(&converter, &ITessanJsonConverter::sendDataToClient, &sender, &IJsonSender::handleDataFromDevice);
    QSignalSpy received(&sender, &IJsonSender::sendDataToDevice);

    const QByteArray command = R"({"name":"SET_MODE","count":1,"data":[{"mode":2}]})";
    // Sends an empty datagram, a non-JSON one and a valid command. writeDatagram must report the
    // full size of each, 0 for the empty one.
    for (const QByteArray &datagram : {QByteArray(), QByteArray("not json"), command})
        QCOMPARE(stranger->writeDatagram(datagram, s_loopback, sender.localPort()), qint64(datagram.size()));

    // Two emissions are expected for three datagrams.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 5000);
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("not json")); // the empty one was dropped
    QCOMPARE(received.at(1).at(0).toByteArray(), command);
    // Only the non-JSON datagram produces a reply; the command changes the imitator mode without
    // answering.
    QCOMPARE(log.entries(), (QStringList{R"(sendDataToClient({"error":"Wrong JSON structure."}))",
                                         "setImitatorMode(2)"}));
    QCOMPARE(receive(*listener, 1), QList<QByteArray>{R"({"error":"Wrong JSON structure."})"});

    // Absence cannot be polled, so a short wait precedes the checks that the stranger got no reply
    // and the listener nothing beyond the error.
    QTest::qWait(200);
    QVERIFY(!stranger->hasPendingDatagrams());
    QVERIFY(!listener->hasPendingDatagrams());
}

void TestUdpSender::takenPortFailsStart_data()
{
    QTest::addColumn<QHostAddress>("takenOn");

    QTest::newRow("taken on every address") << QHostAddress(QHostAddress::Any);
    QTest::newRow("taken on the IPv4 loopback") << QHostAddress(QHostAddress::LocalHost);
}

void TestUdpSender::takenPortFailsStart()
{
    QFETCH(QHostAddress, takenOn);

    QUdpSocket other;
    QVERIFY(other.bind(takenOn, 0));
    const auto listener = peer();
    QVERIFY(listener);

    UdpJsonSender sender;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Unable to bind UDP port "));
    QTest::ignoreMessage(QtCriticalMsg, "UDP port is occupied or general failure.");
    QVERIFY(!sender.start(QJsonObject{{"binding_port", other.localPort()},
                                      {"listeners", QJsonArray{listenerEntry(listener->localPort())}}}));
    // A failed start keeps none of the configured listeners.
    QCOMPARE(listeners(sender), QStringList{});

    // With no listeners kept, a document handed over afterwards must reach no one.
    sender.handleDataFromDevice("doc");
    QTest::qWait(100);
    QVERIFY(!listener->hasPendingDatagrams());
}

void TestUdpSender::allowedClients_data()
{
    QTest::addColumn<QJsonArray>("allowed");
    QTest::addColumn<bool>("passed");

    QTest::newRow("no list: everyone") << QJsonArray() << true;
    QTest::newRow("peer's address listed") << QJsonArray{"127.0.0.1"} << true;
    QTest::newRow("peer's network listed") << QJsonArray{"192.0.2.0/24", "127.0.0.0/8"} << true;
    QTest::newRow("peer not listed") << QJsonArray{"192.0.2.7", "::1"} << false;
}

void TestUdpSender::allowedClients()
{
    QFETCH(QJsonArray, allowed);
    QFETCH(bool, passed);

    const auto client = peer();
    QVERIFY(client);
    UdpJsonSender sender;
    // Binding the IPv4 loopback makes the peer arrive over IPv4.
    QJsonObject config{{"listen_address", "127.0.0.1"}};
    if (!allowed.isEmpty())
        config.insert("allowed_clients", allowed);
    QVERIFY(sender.start(config));
    // allowedClients() is empty exactly when no list was configured.
    QCOMPARE(sender.allowedClients().isEmpty(), allowed.isEmpty());
    QSignalSpy received(&sender, &IJsonSender::sendDataToDevice);

    if (!passed) {
        // One warning for the peer, not one per datagram.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Documents from .*127\\.0\\.0\\.1.* refused: the address is "
                                                              "not in udp_sender.allowed_clients\\."));
    }
    // Three datagrams from the same peer, so that a refusal logged per datagram rather than per
    // peer would show up as extra warnings.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(client->writeDatagram("{}", s_loopback, sender.localPort()), qint64(2));
    if (passed) {
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 3, 5000);
    } else {
        // Refusal is shown by nothing arriving within a fixed wait.
        QTest::qWait(200);
        QCOMPARE(received.size(), 0);
    }
}

void TestUdpSender::everyAddressTakesIPv4Peers_data()
{
    QTest::addColumn<QString>("listenAddress");
    QTest::newRow("::, the default written out") << "::";
    QTest::newRow("every IPv4 address") << "0.0.0.0";
    QTest::newRow("IPv4 loopback") << "127.0.0.1";
}

void TestUdpSender::everyAddressTakesIPv4Peers()
{
    QFETCH(QString, listenAddress);
    const auto client = peer();
    QVERIFY(client);
    UdpJsonSender sender;
    QVERIFY(sender.start(QJsonObject{{"listen_address", listenAddress}}));
    QSignalSpy received(&sender, &IJsonSender::sendDataToDevice);
    QCOMPARE(client->writeDatagram("{}", s_loopback, sender.localPort()), qint64(2));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
}

void TestUdpSender::refusedSettings_data()
{
    QTest::addColumn<QJsonObject>("config");
    QTest::addColumn<QString>("message");

    QTest::newRow("listen address a host name") << QJsonObject{{"listen_address", "localhost"}}
                                                << R"(udp_sender.listen_address\S*" is "localhost")";
    // A single host name in the list is enough to refuse the whole configuration; the message
    // names its index, [1].
    QTest::newRow("allowed client a host name") << QJsonObject{{"allowed_clients", QJsonArray{"127.0.0.1", "gateway"}}}
                                                << R"(udp_sender.allowed_clients\[1\]\S*" is "gateway")";
    QTest::newRow("allowed clients not a list") << QJsonObject{{"allowed_clients", "127.0.0.1"}}
                                                << R"(udp_sender.allowed_clients\S*" is "127.0.0.1")";
}

// A deployment that asked to keep strangers out must not start open.
void TestUdpSender::refusedSettings()
{
    QFETCH(QJsonObject, config);
    QFETCH(QString, message);

    UdpJsonSender sender;
    // The key is highlighted in the line.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^#EConfiguration key \"\\S*" + message));
    QVERIFY(!sender.start(config));
    // A refused configuration binds no port at all.
    QCOMPARE(sender.localPort(), quint16(0));
}

// A core application supplies the event loop that the socket waits and the signal spies rely on.
QTEST_GUILESS_MAIN(TestUdpSender)
#include "tst_udp_sender.moc"
