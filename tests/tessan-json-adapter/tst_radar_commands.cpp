/*
 * Checks how the serial protocol clients turn radar commands into wire messages. Each
 * ITessanClient command is sent through a TessanSerialVelkProtocolClient or
 * TessanSerialKelmProtocolClient over a real connection to FakeTessanServer. It must produce the
 * listed messages and report the listed identifiers as Queued, then the same number as Succeeded.
 * Generic commands with no defined meaning must change nothing. Static helpers of
 * ITessanSerialConnectionClient that number polygon and calibration parameters and compose command
 * identifiers are checked both ways. The fixed-point conversion between doubles and protocol
 * integers is checked at rounding, saturation and NaN. One fake server listens for the whole run
 * and is shared by every wireMessages row.
 */
#include "ClientSignalLog.h"
#include "FakeTessanServer.h"
#include "TessanSerialKelmProtocolClient.h"
#include "TessanSerialVelkProtocolClient.h"

#include <QLoggingCategory>
#include <QtTest>

#include <functional>
#include <limits>
#include <memory>

using Command = std::function<void(ITessanClient &)>;
// Lets a QTest data column hold a std::function.
Q_DECLARE_METATYPE(Command)

namespace {

using S = ITessanSerialConnectionClient;

// QByteArray::fromHex skips characters that are not hex digits, so the rows can group bytes with
// spaces.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

} // namespace

class TestRadarCommands : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void wireMessages_data();
    void wireMessages();
    void ignoredGenericCommands_data();
    void ignoredGenericCommands();
    void parameterNumbers_data();
    void parameterNumbers();
    void inverseLookupsMiss();
    void commandIdentifiers();
    void fixedPoint_data();
    void fixedPoint();

private:
    // Shared by every row. Its list of received commands keeps growing, so each row compares only
    // what arrived after its own start.
    FakeTessanServer m_server;
};

void TestRadarCommands::initTestCase()
{
    // Every command sent is traced at debug level.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // Every wireMessages row connects to this listening server.
    QVERIFY(m_server.listen());
}

void TestRadarCommands::wireMessages_data()
{
    QTest::addColumn<bool>("kelm");
    QTest::addColumn<Command>("command");
    QTest::addColumn<QList<int>>("queuedIds");      // as reported with state Queued
    QTest::addColumn<QList<QByteArray>>("messages"); // as received by the radar server

    using C = ITessanClient;
    using L = QList<QByteArray>;
    using I = QList<int>;
    // Only for velk rows that queue a single identifier and send a single message.
    const auto row = [](const char *tag, Command command, int id, const char *message) {
        QTest::newRow(tag) << false << command << I{id} << L{hex(message)};
    };

    row("get hardware info", &C::sendCmdGetHardwareInfo, 1, "04F2 08 00002000 00 02 28 00");
    row("get firmware info", &C::sendCmdGetFirmwareInfo, 2, "04F2 08 00000080 00 02 28 00");
    row("self diagnostics", &C::sendCmdSelfDiagnostics, 3, "04F2 08 00000001 96 02 00 00");
    row("set imitator mode", [](C &c) { c.sendCmdSetImitatorMode(3); }, 4, "04F2 08 00000003 97 04 00 00");
    row("get imitator mode", &C::sendCmdGetImitatorMode, 5, "04F2 08 00000000 97 02 00 00");
    row("set fake targets on", [](C &c) { c.sendCmdSetFakeTargetsMode(true); }, 6, "04F2 08 00000001 00 04 44 00");
    row("get fake targets", &C::sendCmdGetFakeTargetsMode, 7, "04F2 08 00000000 00 02 44 00");
    row("save to flash", &C::sendCmdSaveToFlash, 8, "04F2 08 00000000 88 00 00 00");
    row("restart", &C::sendCmdRestart, 9, "04F2 08 00000000 81 00 00 00");
    row("set sensitivity", [](C &c) { c.sendCmdSetRadarSensitivity(-1); }, 22, "04F2 08 FFFFFFFF 94 00 04 00");
    row("get sensitivity", &C::sendCmdGetRadarSensitivity, 23, "04F2 08 00000000 94 02 04 00");
    row("set frequency index", [](C &c) { c.sendCmdSetFrequencyIndex(7); }, 24, "04F2 08 00000007 41 00 24 00");
    row("get frequency index", &C::sendCmdGetFrequencyIndex, 25, "04F2 08 00000000 41 02 24 00");
    row("set polygon usage", [](C &c) { c.sendCmdSetPolygonUsage(0x81); }, 26, "04F2 08 00000081 46 04 00 00");
    row("get polygon usage", &C::sendCmdGetPolygonUsage, 27, "04F2 08 00000000 46 02 00 00");
    // Parameterised commands report composite identifiers. Polygon 3 and parameter 1 sit in the
    // upper bytes and 0x01C in the low twelve bits, the same layout commandIdentifiers checks for
    // 0x201001E.
    row("set polygon treat parameter", [](C &c) { c.sendCmdSetPolygonTreatParam(3, 1, 4); }, 0x301001C,
        "04F2 08 00000004 46 00 15 00");
    row("get polygon treat parameter", [](C &c) { c.sendCmdGetPolygonTreatParam(3, 1); }, 0x301001D,
        "04F2 08 00000000 46 02 15 00");
    row("set polygon speed parameter", [](C &c) { c.sendCmdSetPolygonSpeedParam(2, 1, 1.5); }, 0x201001E,
        "04F2 08 0016E360 46 01 34 00");
    row("get polygon speed parameter", [](C &c) { c.sendCmdGetPolygonSpeedParam(2, 1); }, 0x201001F,
        "04F2 08 00000000 46 03 34 00");
    row("set polygon point parameter", [](C &c) { c.sendCmdSetPolygonPointParam(1, 9, -3.25); }, 0x1090020,
        "04F2 08 FFCE68B0 47 01 89 00");
    row("get polygon point parameter", [](C &c) { c.sendCmdGetPolygonPointParam(1, 9); }, 0x1090021,
        "04F2 08 00000000 47 03 89 00");
    row("reinitialise polygons", &C::sendCmdReinitPolygons, 34, "04F2 08 00000001 46 00 01 00");
    row("set calibration command", [](C &c) { c.sendCmdSetCalibrationCommand(2); }, 35,
        "04F2 08 00000002 FE 00 00 00");
    row("get calibration command", &C::sendCmdGetCalibrationCommand, 36, "04F2 08 00000000 FE 02 00 00");
    row("get calibration state", &C::sendCmdGetCalibrationState, 37, "04F2 08 00000000 FE 02 01 00");
    row("set last calibration parameter", [](C &c) { c.sendCmdSetCalibrationLastParam(2, 100); }, 0x20026,
        "04F2 08 00000064 FE 00 0A 00");
    row("get last calibration parameter", [](C &c) { c.sendCmdGetCalibrationLastParam(2); }, 0x20027,
        "04F2 08 00000000 FE 02 0A 00");
    row("get current calibration parameter", [](C &c) { c.sendCmdGetCalibrationCurrParam(4); }, 0x40028,
        "04F2 08 00000000 FE 02 14 00");
    row("reset calibration parameters", &C::sendCmdResetCalibrationParams, 41, "04F2 08 00000000 FE 00 07 00");
    row("apply calibration parameters", &C::sendCmdApplyCalibrationParams, 42, "04F2 08 00000001 FE 00 07 00");
    // Both the set and the get of the debug variable are expected to report 0x500002B.
    row("set debug variable", [](C &c) { c.sendCmdSetDebugVariableValue(5, -2); }, 0x500002B,
        "04F2 08 FFFFFFFE FF 00 05 00");
    row("get debug variable", [](C &c) { c.sendCmdGetDebugVariableValue(5); }, 0x500002B,
        "04F2 08 00000000 FF 02 05 00");
    // The same identifier that commandIdentifiers expects from fullFreeCommandCmdId(1, 0x46,
    // 0x22).
    row("free command", [](C &c) { c.sendCmdFreeCommand(1, 0x46, 0x22, 5); }, 0x46221800,
        "04F2 08 00000005 46 01 22 00");
    // Identifier 23 is get sensitivity, and the generic path must send the very same bytes as that
    // row.
    row("generic command without arguments", [](C &c) { c.sendAnyCmdWithNoArgs(23); }, 23,
        "04F2 08 00000000 94 02 04 00");
    // Mode 2 produces the same message as set fake targets on, with value 1. For polygon usage,
    // below, the mode 3 is sent as it is.
    row("generic switch, any mode turns fake targets on", [](C &c) { c.sendAnySwitchCmd(6, 2); }, 6,
        "04F2 08 00000001 00 04 44 00");
    row("generic switch of polygon usage", [](C &c) { c.sendAnySwitchCmd(26, 3); }, 26,
        "04F2 08 00000003 46 04 00 00");

    // One message is sent, but six identifiers are reported as queued.
    QTest::newRow("get position reports each value") << false << Command(&C::sendCmdGetPosition)
                                                     << I{13, 15, 11, 17, 19, 21}
                                                     << L{hex("04F2 08 00000002 00 00 2A 00")};
    // Set position sends three messages and reports six identifiers.
    QTest::newRow("set position")
        << false << Command([](C &c) { c.sendCmdSetPosition(6.0, 1.5, -2.25, 90, -0.5, 1); })
        << I{12, 14, 10, 16, 18, 20}
        << L{hex("04A0 08 008000E100009600"), hex("04A0 08 108C6E2328000258"), hex("04A0 08 2000FF0000000064")};
    // 2000 and -90 exercise large and negative arguments in the packed messages.
    QTest::newRow("set position keeps the low bits of distances")
        << false << Command([](C &c) { c.sendCmdSetPosition(0, 2000, 0, -90, 0, 0); }) << I{12, 14, 10, 16, 18, 20}
        << L{hex("04A0 08 00000000010D4000"), hex("04A0 08 1000006978000000"), hex("04A0 08 2000FF0000000000")};
    // The kelm rows differ from their velk counterparts only in the first byte of each message, 03
    // instead of 04.
    QTest::newRow("kelm: set frequency index") << true << Command([](C &c) { c.sendCmdSetFrequencyIndex(7); })
                                               << I{24} << L{hex("03F2 08 00000007 41 00 24 00")};
    QTest::newRow("kelm: set position")
        << true << Command([](C &c) { c.sendCmdSetPosition(6.0, 1.5, -2.25, 90, -0.5, 1); })
        << I{12, 14, 10, 16, 18, 20}
        << L{hex("03A0 08 008000E100009600"), hex("03A0 08 108C6E2328000258"), hex("03A0 08 2000FF0000000064")};
}

// Each command goes through a real connection; the fake radar server
// acknowledges every message so that the queue sends the next one.
void TestRadarCommands::wireMessages()
{
    QFETCH(bool, kelm);
    QFETCH(Command, command);
    QFETCH(QList<int>, queuedIds);
    QFETCH(QList<QByteArray>, messages);

    std::unique_ptr<ITessanClient> client;
    if (kelm)
        client = std::make_unique<TessanSerialKelmProtocolClient>();
    else
        client = std::make_unique<TessanSerialVelkProtocolClient>();
    // Every command gets this protocol-specific acknowledgement, so the client's queue moves on to
    // the next command.
    m_server.setDefaultCommandReply(hex(kelm ? "03F00000" : "04F00000"));
    // Commands already recorded by earlier rows are skipped when comparing.
    const int before = m_server.commands().size();
    QVERIFY(client->connectToServer(m_server.url(), 0));
    QTRY_VERIFY(client->isConnected());

    QList<int> queued;
    int succeeded = 0;
    // The third argument of the signal is not used here.
    connect(client.get(), &ITessanClient::radarCommandStateChanged, this, [&](int id, int state, int) {
        if (state == ITessanClient::Queued)
            queued.append(id);
        if (state == ITessanClient::Succeeded)
            ++succeeded;
    });
    // Queued states are expected to be reported before this call returns, which is why the next
    // check does not retry.
    command(*client);
    QCOMPARE(queued, queuedIds);
    // Succeeded arrives asynchronously as acknowledgements come back, so this waits for one per
    // queued identifier.
    QTRY_COMPARE(succeeded, queuedIds.size());
    // The server must have received exactly the expected messages, in order.
    QCOMPARE(m_server.commands().mid(before), messages);
}

void TestRadarCommands::ignoredGenericCommands_data()
{
    QTest::addColumn<Command>("command");

    using C = ITessanClient;
    // Each of these must be dropped at once: no state report and no recorded last command.
    QTest::newRow("get command of a switch") << Command([](C &c) { c.sendAnySwitchCmd(5, 1); });
    QTest::newRow("set command without arguments") << Command([](C &c) { c.sendAnyCmdWithNoArgs(4); });
    QTest::newRow("get position is not generic") << Command([](C &c) { c.sendAnyCmdWithNoArgs(103); });
    QTest::newRow("unknown identifier") << Command([](C &c) { c.sendAnyCmdWithNoArgs(0); });
}

void TestRadarCommands::ignoredGenericCommands()
{
    QFETCH(Command, command);

    // Never connected, so an ignored command is judged without any server.
    TessanSerialVelkProtocolClient client;
    QSignalSpy states(&client, &ITessanClient::radarCommandStateChanged);
    command(client);
    QCOMPARE(states.count(), 0);
    // Zero means no command was taken up.
    QCOMPARE(client.lastRadarCommand(), 0);
}

void TestRadarCommands::parameterNumbers_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("param");
    QTest::addColumn<int>("number");

    // Expected numbers from the rows: treat (0,0) is 0x02, treat (7,1) is 0x19, speed (2,1) is
    // 0x34, and point (1,9) is 0x89.
    QTest::newRow("treat, polygon 0") << "treat" << 0 << 0 << 0x02;
    QTest::newRow("treat, polygon 7, parameter 1") << "treat" << 7 << 1 << 0x19;
    QTest::newRow("speed, polygon 2, parameter 1") << "speed" << 2 << 1 << 0x34;
    QTest::newRow("speed, polygon 7, parameter 3") << "speed" << 7 << 3 << 0x59;
    QTest::newRow("point, x of corner 0") << "point" << 0 << 0 << 0x00;
    QTest::newRow("point, polygon 1, y of corner 1") << "point" << 1 << 9 << 0x89;
    QTest::newRow("point, polygon 7, y of corner 7") << "point" << 7 << 15 << 0xBF;
    QTest::newRow("last calibration parameter 4") << "last" << 0 << 4 << 12;
    QTest::newRow("current calibration parameter 0") << "current" << 0 << 0 << 16;
}

void TestRadarCommands::parameterNumbers()
{
    QFETCH(QString, kind);
    QFETCH(int, id);
    QFETCH(int, param);
    QFETCH(int, number);

    // 0xFF sentinels: a lookup that reports success without writing both outputs would fail the
    // comparisons below.
    quint8 foundId = 0xFF;
    quint8 foundParam = 0xFF;
    bool found = false;
    int computed = -1;
    // The helpers take 8-bit arguments.
    const auto i = quint8(id);
    const auto p = quint8(param);
    if (kind == "treat") {
        computed = S::polygonParamNo(i, S::PolygonTreatParam(p));
        found = S::getPolygonTreatParam(quint8(number), foundId, foundParam);
    } else if (kind == "speed") {
        computed = S::polygonParamNo(i, S::PolygonSpeedParam(p));
        found = S::getPolygonSpeedParam(quint8(number), foundId, foundParam);
    } else if (kind == "point") {
        computed = S::polygonParamNo(i, S::PolygonPointParam(p));
        found = S::getPolygonPointParam(quint8(number), foundId, foundParam);
    } else if (kind == "last") {
        computed = S::calibrationLastParamNo(p);
        found = S::getCalibrationLastParam(quint8(number), foundParam);
        // Calibration lookups have no polygon, so foundId is set to match the row's id of 0.
        foundId = 0;
    } else {
        computed = S::calibrationCurrParamNo(p);
        found = S::getCalibrationCurrParam(quint8(number), foundParam);
        foundId = 0;
    }
    // A round trip: the number computed from (id, param) must equal the row's number, and the
    // reverse lookup must give back the same id and param.
    QCOMPARE(computed, number);
    QVERIFY(found);
    QCOMPARE(int(foundId), id);
    QCOMPARE(int(foundParam), param);
}

// Numbers outside each table must return false from the lookup.
void TestRadarCommands::inverseLookupsMiss()
{
    quint8 id = 0;
    quint8 param = 0;
    QVERIFY(!S::getPolygonTreatParam(0x01, id, param));
    QVERIFY(!S::getPolygonTreatParam(0x22, id, param));
    QVERIFY(!S::getPolygonSpeedParam(0x21, id, param));
    QVERIFY(!S::getPolygonSpeedParam(0x62, id, param));
    QVERIFY(!S::getPolygonPointParam(0x40, id, param));
    QVERIFY(!S::getCalibrationLastParam(13, param));
    QVERIFY(!S::getCalibrationLastParam(7, param));
    QVERIFY(!S::getCalibrationCurrParam(21, param));
}

void TestRadarCommands::commandIdentifiers()
{
    // The composite identifiers expected here are the same ones the wireMessages rows report for
    // these commands.
    QCOMPARE(S::fullFreeCommandCmdId(1, 0x46, 0x22), 0x46221800);
    QCOMPARE(S::fullPolygonCmdId(30, 2, 1), 0x201001E);
    QCOMPARE(S::fullCalibrationCmdId(38, 4), 0x40026);
    QCOMPARE(S::fullDebugVariableCmdId(43, 5), 0x500002B);
    // Large arguments wrap instead of overflowing; the low twelve bits still name the kind.
    QCOMPARE(S::fullDebugVariableCmdId(43, 200) & 0xFFF, 43);
    // 0x46221800 & 0xFFF is also 0x800, so the free-command kind survives maximal arguments.
    QCOMPARE(S::fullFreeCommandCmdId(0xFF, 0xFF, 0xFF) & 0xFFF, 0x800);
}

void TestRadarCommands::fixedPoint_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("protocol");

    // The scale is one million: 1.5 becomes 1500000.
    QTest::newRow("positive") << 1.5 << 1500000;
    QTest::newRow("negative") << -3.25 << -3250000;
    // 0.0000025 times one million is 2.5, which must round to 3 and not to 2.
    QTest::newRow("half rounds away from zero") << 0.0000025 << 3;
    QTest::newRow("negative half rounds away from zero") << -0.0000025 << -3;
    // 1e10 times one million exceeds the int range, so the result clamps to the maximum.
    QTest::newRow("saturates above") << 1e10 << std::numeric_limits<int>::max();
    QTest::newRow("saturates below") << -1e10 << std::numeric_limits<int>::min();
    QTest::newRow("infinity saturates") << std::numeric_limits<double>::infinity() << std::numeric_limits<int>::max();
    // NaN has no sign or size to clamp to and must give 0.
    QTest::newRow("not a number gives 0") << std::numeric_limits<double>::quiet_NaN() << 0;
}

void TestRadarCommands::fixedPoint()
{
    QFETCH(double, value);
    QFETCH(int, protocol);

    QCOMPARE(ITessanClient::doubleToProtocol(value), protocol);
    // Skips saturated inputs, infinity and NaN, because abs(NaN) < 1000 is false. For the
    // remaining rows, turning the integer back must divide by exactly one million.
    if (std::abs(value) < 1000)
        QCOMPARE(ITessanClient::protocolToDouble(protocol), double(protocol) / 1000000.0);
}

QTEST_GUILESS_MAIN(TestRadarCommands)
#include "tst_radar_commands.moc"
