/*
 * Tests TarvoServer inside the test process: each case builds a Rig, which starts the server on a
 * free port with a pseudo-terminal ready as its line, connects WsTestClient clients, and sends TVP
 * commands as JSON text frames and line data as binary frames. Replies are checked through
 * answered(), which compares the command, result and comment fields, while rig.server.portState()
 * gives the port state directly. The cases cover refusal of malformed or out-of-range commands,
 * the listener, sender and owner roles, opening, writing, reading and closing the line, clients
 * leaving or going silent, a lost device, and bounded writes to a TCP endpoint that stops reading.
 * RawWsPeer takes the client's place where a test must shape WebSocket ping and pong frames
 * itself.
 */
#include "ProgramProcess.h"
#include "PtyPair.h"
#include "RawWsPeer.h"
#include "TarvoServer.h"
#include "TvpProtocol.h"
#include "WsTestClient.h"

#include <QDir>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// The command key is inserted last, so it replaces any "command" already present in fields.
QJsonObject cmd(int command, const QJsonObject &fields = {})
{
    QJsonObject object = fields;
    object.insert(QStringLiteral("command"), command);
    return object;
}

// port_name replaces any given in extra; other extra fields, such as baud_rate, pass through to
// the OpenPort command.
QJsonObject openCmd(const QString &portName, const QJsonObject &extra = {})
{
    QJsonObject fields = extra;
    fields.insert(QStringLiteral("port_name"), portName);
    return cmd(tvp::OpenPort, fields);
}

// Compact JSON of a reply, used in failure messages.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A running server and a pseudo-terminal as its line.
struct Rig
{
    // A 60000 ms ping interval keeps the keep-alive out of ordinary cases; keep-alive tests lower
    // it again. started stays false if the server could not listen on the chosen port.
    Rig()
    {
        server.setPingInterval(60000);
        port = ProgramProcess::freeTcpPort();
        started = server.start(port);
    }

    // Returns a connected client, or nullptr if the handshake fails or the server has not taken
    // the connection within 5000 ms.
    std::unique_ptr<WsTestClient> client()
    {
        auto c = std::make_unique<WsTestClient>();
        if (!c->open(port))
            return nullptr;
        // Talk only once the server has registered the connection, which is when
        // it adopts the connection's socket.
        const quint16 localPort = c->socket().localPort();
        const auto registered = [this, localPort] {
            const auto sockets = server.findChildren<QWebSocket *>(QString(), Qt::FindDirectChildrenOnly);
            return std::any_of(sockets.cbegin(), sockets.cend(),
                               [localPort](const QWebSocket *socket) { return socket->peerPort() == localPort; });
        };
        // qWaitFor keeps the event loop running while it polls, so the server can accept the
        // connection in the meantime.
        if (!QTest::qWaitFor(registered, 5000))
            return nullptr;
        return c;
    }

    TarvoServer server;
    quint16 port = 0;
    bool started = false;
    PtyPair pty;
};

// -1000 is the fallback for a missing or non-integer field, so an empty reply or a reply without
// these fields fails the match.
bool answered(const QJsonObject &reply, int command, int result, const QString &comment)
{
    return reply.value(QStringLiteral("command")).toInt(-1000) == command
           && reply.value(QStringLiteral("result")).toInt(-1000) == result
           && reply.value(QStringLiteral("comment")).toString() == comment;
}

} // namespace

// Each private slot is a Qt Test case; each slot ending in _data feeds rows to the slot of the
// same name without that suffix.
class TestTarvoServer : public QObject
{
    Q_OBJECT

private slots:
    void refusals_data();
    void refusals();
    void portStateDefaults();
    void handlingParams();
    void openWriteReadClose();
    void openSamePortAgainAndAnother();
    void busyWhileOpening();
    void usageTypes();
    void lineDataFollowsOwnership();
    void nonOwnerMayNotOpenOrCloseWhenShared();
    void lastClientLeavingClosesPort();
    void failedOpenIsToldToAllThenRetryWorks();
    void lostDeviceClosesPortAndCanBeReopened();
    void silentClientIsDropped();
    void onlyAnswersToTheWaitingPingCount_data();
    void onlyAnswersToTheWaitingPingCount();
    void oversizedMessageClosesOnlyThatClient();
    void garbageIsAnsweredInEveryPortState();
    void stalledTcpEndpointRefusesWritesAndClosesInTime();
};

// Each row is a raw text frame plus the command, result and comment its single reply must carry:
// -11 for a frame that is not a command object, -12 for an unknown command, -13 for a missing or
// bad parameter, and 0 for closing a closed port.
void TestTarvoServer::refusals_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("comment");

    const QString wrongFormat = QStringLiteral("Wrong message format.");
    const QString notEnough = QStringLiteral("Not enough parameters.");
    const QString unknown = QStringLiteral("Unknown command.");

    QTest::newRow("not json") << "hello" << -1 << -11 << wrongFormat;
    QTest::newRow("empty text") << "" << -1 << -11 << wrongFormat;
    QTest::newRow("json array") << "[1,2]" << -1 << -11 << wrongFormat;
    QTest::newRow("object without command") << "{\"result\":1}" << -1 << -11 << wrongFormat;
    // A key given twice makes the frame malformed, even though its last value alone would be a
    // valid command.
    QTest::newRow("repeated key") << "{\"command\":{\"a\":1},\"command\":1}" << -1 << -11 << wrongFormat;
    // A command that is not an integer, such as a string or 1.5, counts as unknown rather than
    // malformed, and the reply names command -1.
    QTest::newRow("command as string") << "{\"command\":\"1\"}" << -1 << -12 << unknown;
    QTest::newRow("command as fraction") << "{\"command\":1.5}" << -1 << -12 << unknown;
    QTest::newRow("unknown command") << "{\"command\":42}" << 42 << -12 << unknown;
    // Command 8 is the TX event the server sends; a client sending it is refused as unknown, with
    // its number echoed back.
    QTest::newRow("tx event from client") << "{\"command\":8}" << 8 << -12 << unknown;
    QTest::newRow("open without fields") << "{\"command\":2}" << 2 << -13 << notEnough;
    QTest::newRow("open with empty name") << "{\"command\":2,\"port_name\":\"\"}" << 2 << -13 << "Wrong port name.";
    QTest::newRow("open with name of wrong type") << "{\"command\":2,\"port_name\":5}" << 2 << -13 << "Wrong port name.";
    QTest::newRow("bad baud rate") << "{\"command\":2,\"port_name\":\"x\",\"baud_rate\":1234}" << 2 << -13 << "Wrong baud rate.";
    QTest::newRow("baud rate as text") << "{\"command\":2,\"port_name\":\"x\",\"baud_rate\":\"9600\"}" << 2 << -13 << "Wrong baud rate.";
    QTest::newRow("bad data bits") << "{\"command\":2,\"port_name\":\"x\",\"data_bits\":9}" << 2 << -13 << "Wrong data bits.";
    QTest::newRow("parity 1") << "{\"command\":2,\"port_name\":\"x\",\"parity\":1}" << 2 << -13 << "Wrong parity.";
    QTest::newRow("bad stop bits") << "{\"command\":2,\"port_name\":\"x\",\"stop_bits\":0}" << 2 << -13 << "Wrong stop bits.";
    QTest::newRow("bad flow control") << "{\"command\":2,\"port_name\":\"x\",\"flow_control\":3}" << 2 << -13 << "Wrong flow control.";
    // Fields are checked in a fixed order, so with both baud_rate and parity wrong only the baud
    // rate is named.
    QTest::newRow("first bad field wins") << "{\"command\":2,\"port_name\":\"x\",\"baud_rate\":1,\"parity\":1}" << 2 << -13 << "Wrong baud rate.";
    // For address names, a missing TCP port, or a missing local port inside the parentheses,
    // counts as missing parameters, not as a wrong name.
    QTest::newRow("tcp without port") << "{\"command\":2,\"port_name\":\"127.0.0.1:\"}" << 2 << -13 << notEnough;
    QTest::newRow("udp without local port") << "{\"command\":2,\"port_name\":\"127.0.0.1:5000()\"}" << 2 << -13 << notEnough;
    QTest::newRow("set params without fields") << "{\"command\":5}" << 5 << -13 << notEnough;
    QTest::newRow("negative silence") << "{\"command\":5,\"silence_time\":-1}" << 5 << -13 << "Wrong silence time.";
    QTest::newRow("negative tx timeout") << "{\"command\":5,\"tx_timeout\":-1}" << 5 << -13 << "Wrong Tx timeout.";
    QTest::newRow("negative rx timeout") << "{\"command\":5,\"rx_timeout\":-5}" << 5 << -13 << "Wrong Rx timeout.";
    QTest::newRow("negative cutoff") << "{\"command\":5,\"cutoff_length\":-2}" << 5 << -13 << "Wrong cutoff length.";
    // max_tx_queue must be at least 1, while the times and cutoff_length are refused only when
    // negative.
    QTest::newRow("empty tx queue") << "{\"command\":5,\"max_tx_queue\":0}" << 5 << -13 << "Wrong max Tx queue.";
    QTest::newRow("usage type missing") << "{\"command\":7}" << 7 << -13 << notEnough;
    QTest::newRow("usage type 4") << "{\"command\":7,\"usage_type\":4}" << 7 << -13 << "Wrong usage type.";
    QTest::newRow("usage type negative") << "{\"command\":7,\"usage_type\":-1}" << 7 << -13 << "Wrong usage type.";
    // Together with the rows above, only usage types 1 to 3 are accepted.
    QTest::newRow("usage type 0") << "{\"command\":7,\"usage_type\":0}" << 7 << -13 << "Wrong usage type.";
    // Closing a closed port is not an error: result 0 with a comment of its own.
    QTest::newRow("close when closed") << "{\"command\":3}" << 3 << 0 << "Port is already closed.";
}

// Sends the raw frame and expects exactly one reply with three fields; no refusal may change the
// closed port state.
void TestTarvoServer::refusals()
{
    QFETCH(QString, text);
    QFETCH(int, command);
    QFETCH(int, result);
    QFETCH(QString, comment);

    Rig rig;
    QVERIFY(rig.started);
    auto client = rig.client();
    QVERIFY(client);
    client->sendText(text);
    const QJsonObject reply = client->nextJson();
    QVERIFY2(answered(reply, command, result, comment), qPrintable(compact(reply)));
    QCOMPARE(reply.size(), 3);
    // Guards against pretty-printed JSON: the last raw reply may hold a space only when its
    // comment has one.
    QVERIFY(!client->texts().constLast().contains(QLatin1Char(' ')) || comment.contains(QLatin1Char(' ')));
    QCOMPARE(rig.server.portState(), int(TarvoServer::PortClosed));
}

// Before any open, the port state reports its defaults; the exact raw text also fixes the compact
// format and the alphabetical key order.
void TestTarvoServer::portStateDefaults()
{
    Rig rig;
    auto client = rig.client();
    QVERIFY(client);
    client->sendJson(cmd(tvp::GetPortState));
    QCOMPARE(client->nextJson(),
             QJsonDocument::fromJson(R"({"command":1,"result":0,"is_opened":false,"port_name":"ttyS0",
                 "baud_rate":9600,"data_bits":8,"parity":0,"stop_bits":1,"flow_control":0})")
                 .object());
    QCOMPARE(client->texts().constFirst(),
             QStringLiteral("{\"baud_rate\":9600,\"command\":1,\"data_bits\":8,\"flow_control\":0,\"is_opened\":false,"
                            "\"parity\":0,\"port_name\":\"ttyS0\",\"result\":0,\"stop_bits\":1}"));
}

// Checks the handling defaults, then that SetHandlingParams applies its fields one by one and
// stops at the first bad one.
void TestTarvoServer::handlingParams()
{
    Rig rig;
    auto client = rig.client();
    QVERIFY(client);
    const QJsonObject defaults = QJsonDocument::fromJson(R"({"command":4,"result":0,"always_listen":false,
        "delete_zeros":false,"silence_time":10,"tx_timeout":40,"rx_timeout":80,"cutoff_length":0,"max_tx_queue":10})")
                                     .object();
    QCOMPARE(client->request(cmd(tvp::GetHandlingParams)), defaults);

    // Fields before the bad one stay changed.
    const QJsonObject partial = client->request(
        cmd(tvp::SetHandlingParams, {{"silence_time", 20}, {"tx_timeout", -1}, {"rx_timeout", 500}}));
    // silence_time comes before the bad tx_timeout and is kept at 20, while rx_timeout after it
    // stays at its default 80, as the next comparison shows.
    QVERIFY(answered(partial, 5, -13, QStringLiteral("Wrong Tx timeout.")));
    QJsonObject expected = defaults;
    expected.insert(QStringLiteral("silence_time"), 20);
    QCOMPARE(client->request(cmd(tvp::GetHandlingParams)), expected);

    const QJsonObject ok = client->request(cmd(tvp::SetHandlingParams,
        {{"always_listen", true}, {"delete_zeros", true}, {"silence_time", 5}, {"tx_timeout", 300},
         {"rx_timeout", 0}, {"cutoff_length", 16}, {"max_tx_queue", 3}}));
    // An rx_timeout of 0 is accepted; only negative values are refused.
    QVERIFY(answered(ok, 5, 0, QStringLiteral("Handling params successfully set.")));
    const QJsonObject now = client->request(cmd(tvp::GetHandlingParams));
    QCOMPARE(now.value("always_listen").toBool(), true);
    QCOMPARE(now.value("delete_zeros").toBool(), true);
    QCOMPARE(now.value("tx_timeout").toInt(), 300);
    QCOMPARE(now.value("rx_timeout").toInt(), 0);
    QCOMPARE(now.value("cutoff_length").toInt(), 16);
    QCOMPARE(now.value("max_tx_queue").toInt(), 3);
}

// Walks one client through a port's life: open with always-listen, receive stamped line data, be
// refused a write as a listener, become sender, write, close, and be refused a write after the
// close.
void TestTarvoServer::openWriteReadClose()
{
    Rig rig;
    auto client = rig.client();
    QVERIFY(client);
    QVERIFY(answered(client->request(cmd(tvp::SetHandlingParams, {{"always_listen", true}, {"silence_time", 30}})),
                     5, 0, QStringLiteral("Handling params successfully set.")));

    QVERIFY(answered(client->request(openCmd(rig.pty.slaveName())), 2, 0, QStringLiteral("Port successfully opened.")));
    const QJsonObject state = client->request(cmd(tvp::GetPortState));
    QCOMPARE(state.value("is_opened").toBool(), true);
    QCOMPARE(state.value("port_name").toString(), rig.pty.slaveName());
    QCOMPARE(state.value("baud_rate").toInt(), 9600);

    // Line data arrives behind the 12-byte UTC stamp.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    QVERIFY(rig.pty.write(QByteArray::fromHex("0102ff00")));
    const QByteArray frame = client->nextBinary();
    QCOMPARE(frame.size(), 16);
    QCOMPARE(frame.left(3), QByteArray("#DT"));
    QCOMPARE(frame.mid(12), QByteArray::fromHex("0102ff00"));
    // Header layout as read here: "#DT" in bytes 0 to 2, day 3, month 4, year 5 and 6
    // little-endian, hour 7, minute 8, second 9, milliseconds 10 and 11 little-endian; for
    // example, bytes F4 01 in 10 and 11 give 0x01F4 = 500 ms.
    const int year = quint8(frame.at(5)) | (quint8(frame.at(6)) << 8);
    const int msec = quint8(frame.at(10)) | (quint8(frame.at(11)) << 8);
    const QDateTime stamped(QDate(year, frame.at(4), frame.at(3)),
                            QTime(frame.at(7), frame.at(8), frame.at(9), msec), Qt::UTC);
    QVERIFY(stamped.isValid());
    // The stamp must lie within 5 s of the time taken just before the write, in either direction.
    QVERIFY(qAbs(stamped.msecsTo(before)) < 5000);

    // Writing needs the sender role.
    client->sendBinary("nope");
    // A listener's write is answered by a TX event with -17.
    QVERIFY(answered(client->nextJsonFor(8), 8, -17, QStringLiteral("You may not send data to port.")));
    QVERIFY(answered(client->request(cmd(tvp::SetUsageType, {{"usage_type", 2}})), 7, 0,
                     QStringLiteral("You are a port sender now.")));
    // Without always-listen the endless reception ends with its next time-out,
    // which the sender hears about.
    client->request(cmd(tvp::SetHandlingParams, {{"always_listen", false}}));
    // rx_timeout is still its default 80 ms here, so the notice follows soon after always_listen
    // is turned off.
    QVERIFY(answered(client->nextJsonFor(9), 9, -21, QStringLiteral("Rx timed out.")));
    client->sendBinary(QByteArray::fromHex("a1b2c3"));
    QCOMPARE(rig.pty.readAtLeast(3, 5000), QByteArray::fromHex("a1b2c3"));
    const QJsonObject written = client->nextJsonFor(8);
    // A successful write reports its byte count, 3, as the result and carries no comment, unlike
    // refusals.
    QCOMPARE(written.value("result").toInt(), 3);
    QVERIFY(!written.contains("comment"));

    QVERIFY(answered(client->request(cmd(tvp::ClosePort)), 3, 0, QStringLiteral("Port successfully closed.")));
    QCOMPARE(rig.server.portState(), int(TarvoServer::PortClosed));
    client->sendBinary("late");
    // After the close a write gets -18, unlike the -17 of a missing sender role while the port is
    // open.
    QVERIFY(answered(client->nextJsonFor(8), 8, -18, QStringLiteral("Port is not opened.")));
}

// Reopening the open name with settings equal to the defaults succeeds with no change; a different
// setting, such as baud 115200, or a different name counts as another port (-14).
void TestTarvoServer::openSamePortAgainAndAnother()
{
    Rig rig;
    auto client = rig.client();
    QVERIFY(client);
    QVERIFY(answered(client->request(openCmd(rig.pty.slaveName())), 2, 0, QStringLiteral("Port successfully opened.")));
    QVERIFY(answered(client->request(openCmd(rig.pty.slaveName(), {{"baud_rate", 9600}, {"parity", 0}})), 2, 0,
                     QStringLiteral("Port is already opened.")));
    QVERIFY(answered(client->request(openCmd(rig.pty.slaveName(), {{"baud_rate", 115200}})), 2, -14,
                     QStringLiteral("Another port is already opened.")));
    QVERIFY(answered(client->request(openCmd(QStringLiteral("127.0.0.1:5000"))), 2, -14,
                     QStringLiteral("Another port is already opened.")));
}

void TestTarvoServer::busyWhileOpening()
{
    Rig rig;
    auto client = rig.client();
    QVERIFY(client);
    // Both frames reach the server together; the second finds the port opening.
    client->sendJson(openCmd(rig.pty.slaveName()));
    client->sendJson(cmd(tvp::GetUsageType));
    client->sendText(QStringLiteral("garbage"));
    // Replies do not follow request order: the busy and format replies go out while the open is
    // still under way, and the open's own reply comes last.
    QVERIFY(answered(client->nextJson(), 6, -10, QStringLiteral("Server is busy.")));
    QVERIFY(answered(client->nextJson(), -1, -11, QStringLiteral("Wrong message format.")));
    QVERIFY(answered(client->nextJson(), 2, 0, QStringLiteral("Port successfully opened.")));
}

// Roles: 1 listener, 2 sender, 3 owner, and 0 for a client shut out while another owns the port.
// Three clients show that there is a single sender slot, that taking ownership takes that slot too
// and sets the others to 0, and that the owner's downgrade lets them listen again.
void TestTarvoServer::usageTypes()
{
    Rig rig;
    auto a = rig.client();
    auto b = rig.client();
    auto c = rig.client();
    QVERIFY(a && b && c);
    auto usage = [](WsTestClient &client) {
        return client.request(cmd(tvp::GetUsageType)).value("usage_type").toInt(-1);
    };
    auto set = [](WsTestClient &client, int type) {
        return client.request(cmd(tvp::SetUsageType, {{"usage_type", type}}));
    };
    auto ok = [](const QJsonObject &reply, const char *comment) {
        return answered(reply, 7, 0, QString::fromLatin1(comment));
    };
    auto refused = [](const QJsonObject &reply, const char *comment) {
        return answered(reply, 7, -17, QString::fromLatin1(comment));
    };

    // A new client starts as a listener.
    QCOMPARE(usage(*a), 1);
    QVERIFY(ok(set(*a, 1), "You are already a port listener."));
    QVERIFY(ok(set(*a, 2), "You are a port sender now."));
    QVERIFY(ok(set(*a, 2), "You are already a port sender."));
    QCOMPARE(usage(*a), 2);
    // There is only one sender at a time, so b's request fails while a holds the role.
    QVERIFY(refused(set(*b, 2), "Port already has a sender."));
    QVERIFY(ok(set(*b, 1), "You are already a port listener."));

    // b takes the owner role and with it the sender role from a.
    QVERIFY(ok(set(*b, 3), "You are a port owner now."));
    QVERIFY(ok(set(*b, 3), "You are already a port owner."));
    QCOMPARE(usage(*b), 3);
    QCOMPARE(usage(*a), 0);
    QCOMPARE(usage(*c), 0);
    QVERIFY(refused(set(*c, 3), "Port already has an owner."));
    QVERIFY(refused(set(*c, 2), "Port already has a sender."));
    QVERIFY(refused(set(*a, 1), "Port has an owner."));

    QVERIFY(ok(set(*b, 2), "You have downgraded to a port sender."));
    QCOMPARE(usage(*b), 2);
    // Once b drops to sender the port has no owner, so a is a listener again.
    QCOMPARE(usage(*a), 1);
    QVERIFY(ok(set(*b, 1), "You have downgraded to a port listener."));
    QCOMPARE(usage(*b), 1);
    QVERIFY(ok(set(*c, 3), "You are a port owner now."));
    QVERIFY(ok(set(*c, 1), "You have downgraded to a port listener."));
    QCOMPARE(usage(*c), 1);
}

void TestTarvoServer::lineDataFollowsOwnership()
{
    Rig rig;
    auto owner = rig.client();
    auto listener = rig.client();
    QVERIFY(owner && listener);
    QVERIFY(answered(owner->request(cmd(tvp::SetUsageType, {{"usage_type", 3}})), 7, 0,
                     QStringLiteral("You are a port owner now.")));
    QVERIFY(answered(owner->request(cmd(tvp::SetHandlingParams, {{"always_listen", true}})), 5, 0,
                     QStringLiteral("Handling params successfully set.")));
    owner->sendJson(openCmd(rig.pty.slaveName()));
    QVERIFY(answered(owner->nextJsonFor(2), 2, 0, QStringLiteral("Port successfully opened.")));
    // The open's result is sent to the listener as well, not just to the client that asked.
    QVERIFY(answered(listener->nextJsonFor(2), 2, 0, QStringLiteral("Port successfully opened.")));

    QVERIFY(rig.pty.write("first"));
    QCOMPARE(owner->nextBinary().mid(12), QByteArray("first"));
    // The 100 ms pause gives any stray frame time to reach the listener before the count is
    // checked.
    QTest::qWait(100); // nothing reaches the listener meanwhile
    QCOMPARE(listener->pendingBinaryCount(), 0);

    // Once the owner has left, the listener gets the line data. The server has
    // seen the owner go when the listener is no longer shut out.
    owner->close();
    owner.reset();
    QTRY_COMPARE(listener->request(cmd(tvp::GetUsageType)).value("usage_type").toInt(),
                 int(tvp::Listener));
    // The owner leaving does not close the port while another client remains.
    QCOMPARE(rig.server.portState(), int(TarvoServer::PortOpen));
    QVERIFY(rig.pty.write("second"));
    QCOMPARE(listener->nextBinary().mid(12), QByteArray("second"));
}

// With two clients and no owner, neither may close or reopen the port, not even the one that
// opened it; once a takes ownership, its close is announced to b too.
void TestTarvoServer::nonOwnerMayNotOpenOrCloseWhenShared()
{
    Rig rig;
    auto a = rig.client();
    QVERIFY(a);
    QVERIFY(answered(a->request(openCmd(rig.pty.slaveName())), 2, 0, QStringLiteral("Port successfully opened.")));
    auto b = rig.client();
    QVERIFY(b);
    const QString notOwner = QStringLiteral("You are not an owner of this port.");
    QVERIFY(answered(a->request(cmd(tvp::ClosePort)), 3, -16, notOwner));
    QVERIFY(answered(b->request(cmd(tvp::ClosePort)), 3, -16, notOwner));
    QVERIFY(answered(b->request(openCmd(rig.pty.slaveName())), 2, -16, notOwner));

    QVERIFY(answered(a->request(cmd(tvp::SetUsageType, {{"usage_type", 3}})), 7, 0,
                     QStringLiteral("You are a port owner now.")));
    a->sendJson(cmd(tvp::ClosePort));
    QVERIFY(answered(a->nextJsonFor(3), 3, 0, QStringLiteral("Port successfully closed.")));
    QVERIFY(answered(b->nextJsonFor(3), 3, 0, QStringLiteral("Port successfully closed.")));
}

// When the only client leaves, the port closes by itself and a later client finds it closed.
void TestTarvoServer::lastClientLeavingClosesPort()
{
    Rig rig;
    auto client = rig.client();
    QVERIFY(client);
    QVERIFY(answered(client->request(openCmd(rig.pty.slaveName())), 2, 0, QStringLiteral("Port successfully opened.")));
    client->close();
    QTRY_COMPARE(rig.server.portState(), int(TarvoServer::PortClosed));

    auto next = rig.client();
    QVERIFY(next);
    QCOMPARE(next->request(cmd(tvp::GetPortState)).value("is_opened").toBool(), false);
}

// A failed open is reported to both clients with -15 and a comment of "Unable to open port. " plus
// a reason ending in a period; the port returns to closed and can then be opened.
void TestTarvoServer::failedOpenIsToldToAllThenRetryWorks()
{
    Rig rig;
    auto owner = rig.client();
    auto other = rig.client();
    QVERIFY(owner && other);
    QVERIFY(answered(owner->request(cmd(tvp::SetUsageType, {{"usage_type", 3}})), 7, 0,
                     QStringLiteral("You are a port owner now.")));
    owner->sendJson(openCmd(QStringLiteral("/dev/tessan-no-such-device")));
    for (WsTestClient *client : {owner.get(), other.get()}) {
        const QJsonObject reply = client->nextJsonFor(2);
        QCOMPARE(reply.value("result").toInt(), -15);
        QVERIFY2(reply.value("comment").toString().startsWith(QStringLiteral("Unable to open port. ")),
                 qPrintable(compact(reply)));
        QVERIFY(reply.value("comment").toString().endsWith(QLatin1Char('.')));
    }
    QTRY_COMPARE(rig.server.portState(), int(TarvoServer::PortClosed));
    QVERIFY(answered(owner->request(openCmd(rig.pty.slaveName())), 2, 0, QStringLiteral("Port successfully opened.")));
}

// The symlink gives the line a fixed path that can later point at a second pty, so the reopen uses
// the same name.
void TestTarvoServer::lostDeviceClosesPortAndCanBeReopened()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("radar-line"));
    auto first = std::make_unique<PtyPair>();
    QVERIFY(QFile::link(first->slaveName(), link));

    Rig rig;
    auto client = rig.client();
    QVERIFY(client);
    client->request(cmd(tvp::SetHandlingParams, {{"always_listen", true}}));
    QVERIFY(answered(client->request(openCmd(link)), 2, 0, QStringLiteral("Port successfully opened.")));

    // The adapter is unplugged: the server closes the port and says so.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("radar-line.*was lost")));
    // Destroying the first PtyPair removes the device behind the link.
    first.reset();
    QVERIFY(answered(client->nextJsonFor(3), 3, 0, QStringLiteral("Port successfully closed.")));
    QTRY_COMPARE(rig.server.portState(), int(TarvoServer::PortClosed));

    // It comes back under the same name.
    PtyPair second;
    // The link is replaced so that the same path now leads to the new pty.
    QVERIFY(QFile::remove(link));
    QVERIFY(QFile::link(second.slaveName(), link));
    QVERIFY(answered(client->request(openCmd(link)), 2, 0, QStringLiteral("Port successfully opened.")));
    QVERIFY(second.write("back"));
    QCOMPARE(client->nextBinary().mid(12), QByteArray("back"));
}

// A raw TCP peer that completes the WebSocket upgrade but never answers pings must be disconnected
// within 5 s at a 100 ms ping interval, while a normal client on the same server stays connected
// and is still answered.
void TestTarvoServer::silentClientIsDropped()
{
    Rig rig;
    rig.server.setPingInterval(100);
    auto healthy = rig.client();
    QVERIFY(healthy);

    // A bare WebSocket handshake from a peer that never answers pings.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, rig.port);
    QVERIFY(silent.waitForConnected(5000));
    silent.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray handshake;
    // Reads until the 101 status of the accepted upgrade appears.
    QTRY_VERIFY((handshake += silent.readAll()).contains("101"));

    QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(healthy->isConnected());
    QCOMPARE(healthy->request(cmd(tvp::GetUsageType)).value("result").toInt(), 0);
}

namespace {

// How a test peer answers the ping with payload p.
enum PongPattern { Echo, EchoThenUnasked, BurstRightLast, AheadEveryOtherRound };

} // namespace

// kept says whether the peer must stay connected: echoing the pending ping's payload keeps it,
// even with an extra unasked pong, while a burst that ends with the right pong, or a pong sent
// ahead of its ping, does not.
void TestTarvoServer::onlyAnswersToTheWaitingPingCount_data()
{
    QTest::addColumn<int>("pattern");
    QTest::addColumn<bool>("kept");

    QTest::newRow("pong p") << int(Echo) << true;
    QTest::newRow("pong p, then an unasked pong") << int(EchoThenUnasked) << true;
    QTest::newRow("pongs of every payload, p last") << int(BurstRightLast) << false;
    QTest::newRow("pong p+1 ahead of its ping, every other round") << int(AheadEveryOtherRound) << false;
}

void TestTarvoServer::onlyAnswersToTheWaitingPingCount()
{
    QFETCH(int, pattern);
    QFETCH(bool, kept);
    Rig rig;
    rig.server.setPingInterval(100);
    RawWsPeer peer;
    QVERIFY(peer.open(rig.port));

    int pings = 0;
    connect(&peer, &RawWsPeer::frameReceived, this, [&](int opcode, const QByteArray &payload) {
        // Only one-byte pings are counted; p is the byte the server put in the ping.
        if (opcode != RawWsPeer::s_opcodePing || payload.size() != 1)
            return;
        ++pings;
        const int p = quint8(payload.at(0));
        // value & 0xFF keeps each payload to one byte; for example, p = 200 with i = 100 sends 44.
        const auto pong = [&peer](int value) { peer.sendFrame(RawWsPeer::s_opcodePong, QByteArray(1, char(value & 0xFF))); };
        switch (pattern) {
        case Echo: pong(p); break;
        case EchoThenUnasked: pong(p); pong(p + 128); break;
        case BurstRightLast:
            // 255 wrong payloads come before p; the burst must still end with the peer dropped.
            for (int i = 1; i < 256; ++i)
                pong(p + i);
            pong(p);
            break;
        case AheadEveryOtherRound:
            // Odd rounds send a pong for the next payload early and none for p; even rounds send
            // no pong.
            if (pings % 2 == 1)
                pong(p + 1);
            break;
        }
    });
    // Dropped means the socket has closed or a close frame has arrived from the server.
    const auto dropped = [&peer] {
        const auto frames = peer.frames();
        return peer.isClosed() || std::any_of(frames.cbegin(), frames.cend(), [](const RawWsPeer::Frame &frame) {
                   return frame.opcode == RawWsPeer::s_opcodeClose;
               });
    };
    // Three missed rounds drop a client; twelve rounds leave it room to miss them thrice over.
    QTRY_VERIFY_WITH_TIMEOUT(dropped() || pings >= 12, 20000);
    // Reaching 12 pings without a drop counts as kept.
    QCOMPARE(!dropped(), kept);
}

// A binary frame one byte over s_maxClientMessageSize disconnects that client within 10 s, while
// the other client is still answered as a listener (usage type 1).
void TestTarvoServer::oversizedMessageClosesOnlyThatClient()
{
    Rig rig;
    auto flooder = rig.client();
    auto other = rig.client();
    QVERIFY(flooder && other);
    flooder->sendBinary(QByteArray(int(TarvoServer::s_maxClientMessageSize) + 1, 'x'));
    QTRY_VERIFY_WITH_TIMEOUT(!flooder->isConnected(), 10000);
    QCOMPARE(other->request(cmd(tvp::GetUsageType)).value("usage_type").toInt(), 1);
}

void TestTarvoServer::garbageIsAnsweredInEveryPortState()
{
    Rig rig;
    auto client = rig.client();
    QVERIFY(client);
    // A fixed seed makes the garbage the same on each run.
    QRandomGenerator random(20261212);
    auto garbage = [&random] {
        // bounded(1, 200) excludes its upper limit, so sizes run from 1 to 199 bytes.
        QByteArray bytes(int(random.bounded(1, 200)), Qt::Uninitialized);
        for (char &c : bytes)
            c = char(random.bounded(256));
        bytes[0] = 'x'; // never valid JSON
        return bytes;
    };

    // Sends 100 text and 100 binary garbage frames with the port closed, then open; text gets -11,
    // and binary gets a TX refusal of -18 while closed or -17 while open, since the client is only
    // a listener.
    for (bool open : {false, true}) {
        if (open)
            QVERIFY(answered(client->request(openCmd(rig.pty.slaveName())), 2, 0, QStringLiteral("Port successfully opened.")));
        // Drops replies to earlier requests so only the garbage's replies are counted.
        client->clear();
        const int rounds = 100;
        for (int i = 0; i < rounds; ++i) {
            client->sendText(QString::fromLatin1(garbage()));
            client->sendBinary(garbage());
        }
        int wrongFormat = 0;
        int dataRefused = 0;
        // A reply of any other kind still uses up one of the 200 reads but leaves a tally short,
        // so the equality checks catch it.
        for (int i = 0; i < 2 * rounds; ++i) {
            const QJsonObject reply = client->nextJson();
            QVERIFY2(!reply.isEmpty(), "a message went unanswered");
            if (answered(reply, -1, -11, QStringLiteral("Wrong message format.")))
                ++wrongFormat;
            else if (answered(reply, 8, open ? -17 : -18,
                              open ? QStringLiteral("You may not send data to port.") : QStringLiteral("Port is not opened.")))
                ++dataRefused;
        }
        QCOMPARE(wrongFormat, rounds);
        QCOMPARE(dataRefused, rounds);
        // The flood leaves the port state as it was.
        QCOMPARE(rig.server.portState(), open ? int(TarvoServer::PortOpen) : int(TarvoServer::PortClosed));
    }
}

// Opens a TCP endpoint that accepts the connection but stops reading: writes are confirmed while
// buffers take them, then refused with -19, and a close must still finish within twice
// s_tcpCloseTimeoutMs.
void TestTarvoServer::stalledTcpEndpointRefusesWritesAndClosesInTime()
{
    Rig rig;
    // Closing must end well inside the watchdog, whatever the endpoint does.
    rig.server.setStuckTimeout(2 * SerialPort::s_tcpCloseTimeoutMs);
    QTcpServer endpoint;
    QVERIFY(endpoint.listen(QHostAddress::LocalHost, 0));
    auto owner = rig.client();
    QVERIFY(owner);
    QVERIFY(answered(owner->request(cmd(tvp::SetUsageType, {{"usage_type", 3}})), 7, 0,
                     QStringLiteral("You are a port owner now.")));
    QVERIFY(answered(owner->request(openCmd(QStringLiteral("127.0.0.1:%1").arg(endpoint.serverPort()))), 2, 0,
                     QStringLiteral("Port successfully opened.")));
    QTRY_VERIFY(endpoint.hasPendingConnections());
    // With a one-byte read buffer, Qt stops reading from the system once a byte is held, so the
    // connection's buffers fill.
    endpoint.nextPendingConnection()->setReadBufferSize(1); // and never read

    // Writes are confirmed while the endpoint's buffers take them, then refused
    // like writes into a full queue; none is confirmed without room for it.
    const QByteArray block(64 * 1024, 'w');
    qint64 confirmed = 0;
    QJsonObject refusal;
    // At most 400 blocks of 64 KiB, 25 MiB in all; the loop ends at the first non-positive reply,
    // which is kept as refusal.
    for (int i = 0; i < 400 && refusal.isEmpty(); ++i) {
        owner->sendBinary(block);
        const QJsonObject reply = owner->nextJsonFor(tvp::TxEvent);
        if (reply.value("result").toInt() > 0)
            confirmed += reply.value("result").toInt();
        else
            refusal = reply;
    }
    QVERIFY(answered(refusal, 8, -19, QStringLiteral("Tx queue is full.")));
    QVERIFY(confirmed > 0);

    // The close is expected to warn that the last bytes were not taken by the endpoint.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not take the last .* bytes")));
    owner->sendJson(cmd(tvp::ClosePort));
    // The close reply is awaited up to twice s_tcpCloseTimeoutMs, matching the stuck timeout set
    // above.
    QVERIFY(answered(owner->nextJsonFor(tvp::ClosePort, 2 * SerialPort::s_tcpCloseTimeoutMs), 3, 0,
                     QStringLiteral("Port successfully closed.")));
    QCOMPARE(rig.server.portState(), int(TarvoServer::PortClosed));
}

QTEST_GUILESS_MAIN(TestTarvoServer)
#include "tst_tarvoserver.moc"
