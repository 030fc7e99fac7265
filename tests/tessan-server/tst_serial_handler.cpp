/*
 * Exercises TessanSerialHandler end to end: configuration checks, the check time-out setting, its
 * run through the states while looking for a radar on pseudo-terminals, the retry after an
 * unreachable server, and finishing or deleting the handler from inside a tick that waits for a
 * server reply. A tarvo-server process, started once in initTestCase, serves the tests that need a
 * working server. Others use an address with nothing listening or a ScriptedWsPeer that answers
 * only when told. States are observed through serverStateChanged and compared as the texts built
 * by reports.
 */
#include "ProgramProcess.h"
#include "PtyPair.h"
#include "RadarPacketBuilder.h"
#include "ScriptedWsPeer.h"
#include "TessanSerialHandler.h"
#include "TessanSerialVelkProtocolConverter.h"

#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using Rpb = RadarPacketBuilder;

namespace {

// Default check_timeout for configurations built here.
constexpr int checkTimeoutMs = 300;

// Builds a configuration with every key start expects; an undefined checkTimeout leaves
// check_timeout out, which the missing row of checkTimeout relies on.
QJsonObject handlerConfig(const QString &url, const QStringList &ports, const QJsonValue &checkTimeout = checkTimeoutMs)
{
    QJsonObject config{
        {"tvp_server_url", url},
        {"allowed_ports", QJsonArray::fromStringList(ports)},
        {"usage_type", 3},
        {"serial_port", QJsonObject{{"port_name", "unused"}, {"baud_rate", 115200}}},
        {"handling_params", QJsonObject{{"always_listen", true}, {"silence_time", 5}, {"tx_timeout", 300}}},
    };
    if (!checkTimeout.isUndefined())
        config.insert("check_timeout", checkTimeout);
    return config;
}

// The reported states as "state port" texts, for readable comparisons.
QStringList reports(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &report : spy)
        result.append(QStringLiteral("%1 %2").arg(report.at(0).toInt()).arg(report.at(2).toString()).trimmed());
    return result;
}

} // namespace

class TestSerialHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void refusedConfiguration_data();
    void refusedConfiguration();
    void usageTypeWithoutRoleIsWarnedAbout_data();
    void usageTypeWithoutRoleIsWarnedAbout();
    void checkTimeout_data();
    void checkTimeout();
    void hugeCheckTimeoutIsClamped();
    void findsRadarCarriesCommandsAndFollowsLoss();
    void unreachableServerSleepsAndRetries();
    void finishInsideWaitingTick_data();
    void finishInsideWaitingTick();

private:
    QString tarvoUrl() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_tarvoPort); }

    std::unique_ptr<ProgramProcess> m_tarvo;
    quint16 m_tarvoPort = 0;
};

void TestSerialHandler::initTestCase()
{
    // The port is picked first so the server and tarvoUrl agree on it.
    m_tarvoPort = ProgramProcess::freeTcpPort();
    m_tarvo = std::make_unique<ProgramProcess>(QStringLiteral("tarvo-server"));
    QVERIFY(m_tarvo->start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(m_tarvoPort)}));
    // Waits until the server prints its listening line; on failure the whole output is shown.
    QVERIFY2(m_tarvo->waitForOutput(QStringLiteral("started listening")), qPrintable(m_tarvo->allOutput()));
}

void TestSerialHandler::cleanupTestCase()
{
    // Releases the server process object once all tests have run.
    m_tarvo.reset();
}

void TestSerialHandler::refusedConfiguration_data()
{
    QTest::addColumn<QJsonObject>("config");

    // A configuration that start accepts; each row below removes or mistypes one key of it.
    const QJsonObject good = handlerConfig(QStringLiteral("ws://127.0.0.1:1"), {QStringLiteral("ttyS0")});
    const auto without = [&good](const char *key) {
        QJsonObject config = good;
        config.remove(QLatin1String(key));
        return config;
    };
    const auto with = [&good](const char *key, const QJsonValue &value) {
        QJsonObject config = good;
        config.insert(QLatin1String(key), value);
        return config;
    };

    QTest::newRow("empty") << QJsonObject();
    QTest::newRow("no tvp_server_url") << without("tvp_server_url");
    QTest::newRow("no allowed_ports") << without("allowed_ports");
    QTest::newRow("no usage_type") << without("usage_type");
    QTest::newRow("no serial_port") << without("serial_port");
    QTest::newRow("no handling_params") << without("handling_params");
    QTest::newRow("allowed_ports not an array") << with("allowed_ports", "ttyS0");
    QTest::newRow("allowed_ports empty") << with("allowed_ports", QJsonArray());
    QTest::newRow("serial_port not an object") << with("serial_port", "ttyS0");
    QTest::newRow("handling_params not an object") << with("handling_params", 5);
}

void TestSerialHandler::refusedConfiguration()
{
    QFETCH(QJsonObject, config);
    TessanSerialHandler handler;
    // Exactly this critical line must be logged; start returns false and the handler stays in
    // Sleeping.
    QTest::ignoreMessage(QtCriticalMsg, "Serial Interface Handler's configuration is wrong or incomplete. Aborting.");
    QVERIFY(!handler.start(config));
    QVERIFY(!handler.isStarted());
    QCOMPARE(handler.state(), int(rtvp::Sleeping));
}

void TestSerialHandler::usageTypeWithoutRoleIsWarnedAbout_data()
{
    QTest::addColumn<int>("usageType");
    // Usage types 0 and 4, outside the accepted roles.
    QTest::newRow("no access") << 0;
    QTest::newRow("beyond owner") << 4;
}

void TestSerialHandler::usageTypeWithoutRoleIsWarnedAbout()
{
    QFETCH(int, usageType);
    QJsonObject config = handlerConfig(QStringLiteral("ws://127.0.0.1:1"), {QStringLiteral("ttyS0")});
    config.insert(QStringLiteral("usage_type"), usageType);
    TessanSerialHandler handler;
    // Such a usage type is accepted with a warning, and the handler still starts.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^#EUsage type .* will refuse it\\.")));
    QVERIFY(handler.start(config));
    QVERIFY(handler.isStarted());
    handler.finish();
}

void TestSerialHandler::checkTimeout_data()
{
    QTest::addColumn<QJsonValue>("configured");
    QTest::addColumn<int>("used");
    // Missing, zero, negative and string values all fall back to 1000 ms; only a positive number
    // is used as given.
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 1000;
    QTest::newRow("zero") << QJsonValue(0) << 1000;
    QTest::newRow("negative") << QJsonValue(-20) << 1000;
    QTest::newRow("not a number") << QJsonValue("500") << 1000;
    QTest::newRow("500 ms") << QJsonValue(500) << 500;
}

void TestSerialHandler::checkTimeout()
{
    QFETCH(QJsonValue, configured);
    QFETCH(int, used);
    TessanSerialHandler handler;
    QVERIFY(handler.start(handlerConfig(QStringLiteral("ws://127.0.0.1:1"), {QStringLiteral("ttyS0")}, configured)));
    QCOMPARE(handler.checkTimeout(), used);
    // Right after start the handler is connecting to the server.
    QCOMPARE(handler.state(), int(rtvp::ConnectingToTvps));
    // A second start changes nothing.
    QVERIFY(!handler.start(handlerConfig(QStringLiteral("ws://127.0.0.1:2"), {QStringLiteral("ttyS1")}, 700)));
    QCOMPARE(handler.checkTimeout(), used);
    // finish stops the handler and returns it to Sleeping.
    handler.finish();
    QVERIFY(!handler.isStarted());
    QCOMPARE(handler.state(), int(rtvp::Sleeping));
}

void TestSerialHandler::hugeCheckTimeoutIsClamped()
{
    // Twice the check time-out is a timer interval: it must stay within int range.
    const QString url = QStringLiteral("ws://127.0.0.1:%1").arg(ProgramProcess::freeTcpPort());
    TessanSerialHandler handler;
    QSignalSpy states(&handler, &ITessanHandler::serverStateChanged);
    // The largest int is reduced to s_maxCheckTimeoutMs, with a warning naming the configured
    // value.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Check timeout \\(.*2147483647.* ms\\) is too long")));
    // Nothing listens on the chosen free port, so connecting fails and the handler sleeps.
    QTest::ignoreMessage(QtWarningMsg, "#EUnable to connect to TVP server.");
    QTest::ignoreMessage(QtInfoMsg, "Sleeping for 5 second(s).");
    QVERIFY(handler.start(handlerConfig(url, {QStringLiteral("ttyS0")}, std::numeric_limits<int>::max())));
    QCOMPARE(handler.checkTimeout(), TessanSerialHandler::s_maxCheckTimeoutMs);
    // A tick works out the waits of every state.
    QTRY_COMPARE(states.count(), 2);
    handler.finish();
}

void TestSerialHandler::findsRadarCarriesCommandsAndFollowsLoss()
{
    // Two pseudo-terminal pairs; the handler is given their slave names as its allowed ports.
    PtyPair silentPort;
    PtyPair radarPort;
    QVERIFY(silentPort.isValid() && radarPort.isValid());
    const QString a = silentPort.slaveName();
    const QString b = radarPort.slaveName();

    TessanSerialVelkProtocolConverter converter;
    TessanSerialHandler handler;
    // The handler's port data goes into the converter, the converter's online reports mark the
    // handler online, and the converter's device packets go back to the handler.
    connect(&handler, &ITessanHandler::sendDataToClient, &converter, &ITessanDataConverter::handleDataFromDevice);
    connect(&converter, &ITessanDataConverter::online, &handler, &ITessanHandler::markOnline);
    connect(&converter, &ITessanDataConverter::sendDataToDevice, &handler, &ITessanHandler::handleDataFromClient);
    QSignalSpy states(&handler, &ITessanHandler::serverStateChanged);
    QSignalSpy messages(&converter, &ITessanDataConverter::sendDataToClient);

    // The radar talks on the second port only, a packet every 50 ms.
    QTimer radar;
    // Only the second pair ever carries frames.
    connect(&radar, &QTimer::timeout, this, [&radarPort] { radarPort.write(Rpb::dataPacket(Rpb::Velk, "frame")); });
    radar.start(50);

    QVERIFY(handler.start(handlerConfig(tarvoUrl(), {a, b})));
    // Waits up to 20 s for state 5 on b; port a gets no data, so the handler leaves it after state
    // 4.
    QTRY_VERIFY_WITH_TIMEOUT(reports(states).contains(QStringLiteral("5 ") + b), 20000);
    // Connecting with the configured port name, then states 1 to 4 on a, then 1 to 5 on b.
    const QStringList expected{"0 unused", "1 " + a, "2 " + a, "3 " + a, "4 " + a,
                               "1 " + b,   "2 " + b, "3 " + b, "4 " + b, "5 " + b};
    QCOMPARE(reports(states), expected);
    // The first report carries the server URL in argument 1.
    QCOMPARE(states.at(0).at(1).toString(), tarvoUrl());

    QVERIFY(!messages.isEmpty());
    const QByteArray message = messages.last().at(0).toByteArray();
    QVERIFY(message.startsWith("#DT"));
    // The first 12 bytes of the message are the stamp; the rest is the frame content.
    QCOMPARE(message.mid(12), QByteArray("frame"));

    // A client command reaches the radar's port wrapped in a command packet.
    radarPort.readAvailable();
    converter.handleDataFromClient(QByteArray::fromHex("0102"), nullptr);
    const QByteArray expectedPacket = Rpb::commandPacket(Rpb::Velk, QByteArray::fromHex("0102"));
    // Waits up to 5 s for the whole packet to arrive.
    QCOMPARE(radarPort.readAtLeast(expectedPacket.size(), 5000), expectedPacket);

    // Silence on the radar's port: back to selecting a port, the first one next.
    QTest::ignoreMessage(QtWarningMsg, "No radar messages received recently.");
    radar.stop();
    // Counts the reports so far, so the reports after the silence can be taken apart.
    const int before = states.count();
    QTRY_VERIFY_WITH_TIMEOUT(reports(states).mid(before).contains(QStringLiteral("1 ") + a), 10000);
    const QStringList after = reports(states).mid(before);
    // The report just before 1 a must be 5 b: the handler goes from the radar's port straight back
    // to selecting a port.
    QCOMPARE(after.mid(after.indexOf("1 " + a) - 1, 2), (QStringList{"5 " + b, "1 " + a}));
    handler.finish();
}

void TestSerialHandler::unreachableServerSleepsAndRetries()
{
    // A free port with nothing listening.
    const QString url = QStringLiteral("ws://127.0.0.1:%1").arg(ProgramProcess::freeTcpPort());
    TessanSerialHandler handler;
    QSignalSpy states(&handler, &ITessanHandler::serverStateChanged);

    QTest::ignoreMessage(QtWarningMsg, "#EUnable to connect to TVP server.");
    QTest::ignoreMessage(QtInfoMsg, "Sleeping for 5 second(s).");
    QVERIFY(handler.start(handlerConfig(url, {QStringLiteral("ttyS0")})));
    QTRY_COMPARE(states.count(), 2);
    // Connecting, then 127 with no port; argument 1 of the second report is empty.
    QCOMPARE(reports(states), (QStringList{"0 unused", "127"}));
    QCOMPARE(states.at(1).at(1).toString(), QString());
    // After the failure the handler ticks at the error interval and stays in ConnectingToTvps.
    QCOMPARE(handler.updateInterval(), TessanSerialHandler::s_errorIntervalMs);
    QCOMPARE(handler.state(), int(rtvp::ConnectingToTvps));

    // The next attempt comes after the pause.
    QTest::ignoreMessage(QtWarningMsg, "#EUnable to connect to TVP server.");
    QTest::ignoreMessage(QtInfoMsg, "Sleeping for 5 second(s).");
    // Allows up to 10 s for the pause and the second failed attempt.
    QTRY_COMPARE_WITH_TIMEOUT(states.count(), 4, 10000);
    QCOMPARE(reports(states), (QStringList{"0 unused", "127", "0 unused", "127"}));
}

void TestSerialHandler::finishInsideWaitingTick_data()
{
    QTest::addColumn<bool>("finish");
    QTest::addColumn<bool>("release");
    QTest::newRow("finish") << true << false;
    QTest::newRow("finish and release") << true << true;
    // The tick goes on after the release: the object must outlive it.
    QTest::newRow("release without finish") << false << true;
}

void TestSerialHandler::finishInsideWaitingTick()
{
    QFETCH(bool, finish);
    QFETCH(bool, release);

    // The peer accepts the connection but answers nothing: the usage type request waits.
    ScriptedWsPeer peer;
    // Created on the heap so the slot can delete it with deleteLater; QPointer turns null once it
    // is gone.
    auto *handler = new TessanSerialHandler;
    QPointer<TessanSerialHandler> alive(handler);
    QSignalSpy states(handler, &ITessanHandler::serverStateChanged);
    bool calledInsideWait = false;
    // Runs while the handler's tick is waiting for the reply to the request with command 7.
    connect(&peer, &ScriptedWsPeer::requestReceived, handler, [&](const QJsonObject &request) {
        if (request.value(QStringLiteral("command")).toInt() != 7)
            return;
        calledInsideWait = true;
        if (finish) {
            handler->finish();
        } else {
            // Let the tick go on to its next request, which then fails at once.
            peer.client()->sendTextMessage(QStringLiteral("{\"command\":7,\"result\":0}"));
            peer.closeOnRequest = true;
        }
        if (release)
            handler->deleteLater();
    });
    // Only the path that lets the tick go on reaches the failing request and its warning.
    if (!finish)
        QTest::ignoreMessage(QtWarningMsg, "#ENot connected to TVP server.");

    QVERIFY(handler->start(handlerConfig(peer.url().toString(), {QStringLiteral("ttyS9")})));
    QTRY_VERIFY(calledInsideWait);

    if (release) {
        // Deleted once the waiting tick has ended, long before the request's own time limit.
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 3000);
        if (finish)
            QCOMPARE(reports(states), (QStringList{"0 unused", "1 ttyS9"}));
        return;
    }
    QCOMPARE(reports(states), (QStringList{"0 unused", "1 ttyS9"}));
    // Waits 300 ms to see that no further report follows finish.
    QTest::qWait(300);
    QCOMPARE(states.count(), 2);
    QVERIFY(!handler->isStarted());
    QCOMPARE(handler->state(), int(rtvp::Sleeping));
    // A finished handler can start again.
    QVERIFY(handler->start(handlerConfig(peer.url().toString(), {QStringLiteral("ttyS9")})));
    // The restart adds a third report.
    QTRY_COMPARE(states.count(), 3);
    // Deleted directly here, as this path never handed it to deleteLater.
    delete handler;
}

QTEST_GUILESS_MAIN(TestSerialHandler)
#include "tst_serial_handler.moc"
