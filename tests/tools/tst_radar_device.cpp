/*
 * Checks RadarDevice's answers to raw command packets for both protocol versions, down to exact
 * bytes. command builds CanRecords, and handleCommandMessage returns an acknowledge (the ack CAN
 * id, a zero byte and a code), followed by record groups for reads. parse splits such an answer
 * back into code and records, and readParamAnswer pulls type and value out of a three-record
 * parameter answer. The device keeps state across calls: parameters, position, busy and refusal
 * counters, and restart and calibration timers driven by advance.
 */
#include "CanRecord.h"
#include "RadarDevice.h"
#include "RadarProtocol.h"
#include "UdtResponseEncoder.h"

#include <QtTest>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Every helper defaults to the Velk protocol.
const RadarProtocol s_velk(RadarProtocol::Velk);

// A command record as the radar client builds it.
QByteArray command(quint8 action, quint8 type, quint8 number, qint32 value,
                   const RadarProtocol &protocol = s_velk)
{
    // The 32-bit value fills the upper half, and action, type and number fill bytes 3, 2 and 1
    // counted from the low end. For example, command(0x94, 0, 4, 1) gives 0x0000000194000400. The
    // quint32 cast keeps a negative value's bits, so -1 becomes 0xFFFFFFFF.
    const quint64 v = (quint64(quint32(value)) << 32) | (quint64(action) << 24) | (quint64(type) << 16)
        | (quint64(number) << 8);
    return CanRecord(protocol.commandCanId(), v).serialize();
}

QByteArray ack(quint8 code, const RadarProtocol &protocol = s_velk)
{
    const quint16 id = protocol.ackMessageCanId();
    // Four bytes: the ack CAN id high byte first, then a zero byte and the code.
    return QByteArray() + char(id >> 8) + char(id & 0xFF) + '\0' + char(code);
}

// The response split into its acknowledge code and the records after it.
struct Response
{
    int ackCode = -1;
    QVector<CanRecord> records;
    bool wellFormed = false;
};

Response parse(const QByteArray &content, const RadarProtocol &protocol = s_velk)
{
    Response response;
    // Anything shorter than an acknowledge, or not starting with this protocol's ack id, leaves
    // ackCode at -1 and wellFormed false.
    if (content.size() < 4 || content.left(2) != ack(0, protocol).left(2))
        return response;
    response.ackCode = quint8(content.at(3));
    int offset = 4;
    CanRecord record;
    // Records are taken one after another from byte 4 until extract fails.
    while (CanRecord::extract(content, offset, &record)) {
        response.records.append(record);
        offset += record.size();
    }
    // True only when the records use up the content exactly, with no bytes left over.
    response.wellFormed = offset == content.size();
    return response;
}

// The value a read parameter answer carries; false when the group is not one.
bool readParamAnswer(const Response &response, quint8 *type, qint32 *value)
{
    // An answer is exactly three records whose low 16 bits are the three read keys. The type is
    // the top byte of the second record, and the value is the upper 32 bits of the third, read as
    // signed.
    if (response.records.size() != 3)
        return false;
    const quint64 v1 = response.records.at(1).value();
    const quint64 v2 = response.records.at(2).value();
    // The second record also needs a nonzero value in bits 32 to 35; otherwise the group is not
    // taken as an answer.
    if ((response.records.at(0).value() & 0xFFFF) != UdtResponseEncoder::s_readParamKey0
        || (v1 & 0xFFFF) != UdtResponseEncoder::s_readParamKey1 || (v2 & 0xFFFF) != UdtResponseEncoder::s_readParamKey2
        || ((v1 >> 32) & 0xF) == 0) {
        return false;
    }
    *type = quint8(v1 >> 48);
    *value = qint32(quint32(v2 >> 32));
    return true;
}

} // namespace

class TestRadarDevice : public QObject
{
    Q_OBJECT

private slots:
    void exactAnswerBytes_data();
    void exactAnswerBytes();
    void setThenGet_data();
    void setThenGet();
    void refusals_data();
    void refusals();
    void position();
    void deviceInformation_data();
    void deviceInformation();
    void deviceInformationLayout();
    void busyEvery();
    void refuseEvery_data();
    void refuseEvery();
    void restartKeepsOnlySavedSettings();
    void calibration();
};

// Each row gives a protocol, a raw packet and the exact bytes expected back.
void TestRadarDevice::exactAnswerBytes_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("response");

    const int velk = RadarProtocol::Velk;
    const int kelm = RadarProtocol::Kelm;
    QTest::newRow("Velk set frequency channel 7") << velk << hex("04F2080000000741002400") << hex("04F00000");
    QTest::newRow("Kelm set frequency channel 7") << kelm << hex("03F2080000000741002400") << hex("03F00000");
    QTest::newRow("Velk get frequency channel")
        << velk << hex("04F2080000000041022400")
        << hex("04F00000" "0500080000000000002B1B" "0500082402410100002B1C" "0500080000000000002B1D");
    QTest::newRow("Kelm get sensitivity")
        << kelm << hex("03F2080000000094020400")
        << hex("03F00000" "0400080000000000002B1B" "0400080402940100002B1C" "0400080000000A00002B1D");
    // Two commands in one packet get two acknowledges, one after the other.
    QTest::newRow("two commands in one packet")
        << velk << hex("04F2080000000741002400" "04F2080000000097040000") << hex("04F00000" "04F00000");
}

void TestRadarDevice::exactAnswerBytes()
{
    QFETCH(int, protocol);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, response);

    RadarDevice device{RadarProtocol(static_cast<RadarProtocol::Version>(protocol))};
    // Compared as spaced hex so that a mismatch shows readable bytes.
    QCOMPARE(device.handleCommandMessage(message).toHex(' '), response.toHex(' '));
}

// Each row sets a parameter by action, set type and number, then reads it back with the get type
// and expects the answer type and the value.
void TestRadarDevice::setThenGet_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("setType");
    QTest::addColumn<int>("getType");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("answerType");

    QTest::newRow("imitator mode") << 0x97 << 4 << 2 << 0 << 2 << 2;
    QTest::newRow("fake targets") << 0x00 << 4 << 2 << 0x44 << 1 << 2;
    QTest::newRow("sensitivity") << 0x94 << 0 << 2 << 4 << 7 << 2;
    QTest::newRow("polygon usage") << 0x46 << 4 << 2 << 0 << 3 << 2;
    QTest::newRow("polygon 2 treat parameter 1") << 0x46 << 0 << 2 << 2 + 2 + 16 << 4 << 2;
    QTest::newRow("polygon 2 speed parameter 1") << 0x46 << 1 << 3 << 0x34 << 1500000 << 3;
    QTest::newRow("polygon 1 point parameter 9") << 0x47 << 1 << 3 << 0x89 << -3250000 << 3;
    QTest::newRow("last calibration parameter 1") << 0xFE << 0 << 2 << 9 << 42 << 2;
    QTest::newRow("debug variable 5") << 0xFF << 0 << 2 << 5 << -1 << 2;
    QTest::newRow("free integer parameter") << 0x12 << 0 << 2 << 0x34 << 99 << 2;
    QTest::newRow("free fixed-point parameter") << 0x01 << 1 << 3 << 44 << 1500000 << 3;
}

void TestRadarDevice::setThenGet()
{
    QFETCH(int, action);
    QFETCH(int, setType);
    QFETCH(int, getType);
    QFETCH(int, number);
    QFETCH(int, value);
    QFETCH(int, answerType);

    RadarDevice device(s_velk);
    // A set is answered by the bare acknowledge with code 0.
    QCOMPARE(device.handleCommandMessage(command(quint8(action), quint8(setType), quint8(number), value)), ack(0));

    const Response response = parse(device.handleCommandMessage(command(quint8(action), quint8(getType), quint8(number), 0)));
    QCOMPARE(response.ackCode, 0);
    QVERIFY(response.wellFormed);
    quint8 type = 0;
    qint32 answer = 0;
    QVERIFY(readParamAnswer(response, &type, &answer));
    QCOMPARE(int(type), answerType);
    QCOMPARE(answer, value);
    const quint64 v1 = response.records.at(1).value();
    // The second record also echoes the action in bits 40 to 47 and the number in its top byte.
    QCOMPARE(int(quint8(v1 >> 40)), action);
    QCOMPARE(int(quint8(v1 >> 56)), number);
    // Every answer record carries the protocol's UDT response id.
    for (const CanRecord &record : response.records)
        QCOMPARE(record.id(), s_velk.udtResponseCanId());
}

// By the row names, code 1 marks unknown identifiers, parameters, types or setup parts. Code 2
// marks a write or read the parameter does not allow, code 3 values out of range, and code 4
// packets that are empty, cut short or of the wrong length.
void TestRadarDevice::refusals_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("code");

    QTest::newRow("unknown record identifier") << CanRecord(0x123, 0).serialize() << 1;
    QTest::newRow("get of an unknown parameter") << command(0x12, 2, 0x99, 0) << 1;
    QTest::newRow("unknown parameter type") << command(0x41, 6, 0x24, 1) << 1;
    QTest::newRow("unknown setup part") << CanRecord(s_velk.radarSetupCanId(), Q_UINT64_C(0x3000000000000000)).serialize()
                                        << 1;
    QTest::newRow("write of the read-only calibration state") << command(0xFE, 0, 1, 2) << 2;
    QTest::newRow("get of save to flash") << command(0x88, 2, 0, 0) << 2;
    QTest::newRow("imitator mode above 255") << command(0x97, 4, 0, 256) << 3;
    QTest::newRow("fake targets mode 2") << command(0x00, 4, 0x44, 2) << 3;
    QTest::newRow("unknown device information") << command(0x00, 2, 0x28, 5) << 3;
    QTest::newRow("command record of 7 data bytes") << hex("04F20700000007410024") << 4;
    QTest::newRow("record cut short") << hex("04F208000000") << 4;
    QTest::newRow("empty command") << QByteArray() << 4;
}

void TestRadarDevice::refusals()
{
    QFETCH(QByteArray, message);
    QFETCH(int, code);

    RadarDevice device(s_velk);
    QCOMPARE(device.handleCommandMessage(message).toHex(' '), ack(quint8(code)).toHex(' '));
    // A refusal leaves the imitator mode and the fake targets mode at their starting 0.
    QCOMPARE(device.parameters().value(0x97, 0), 0);
    QCOMPARE(device.parameters().value(0x00, 0x44), 0);
}

void TestRadarDevice::position()
{
    RadarDevice device(s_velk);
    // Height 6, x offset 1.5, y offset -2.25, azimuth 90, altitude -0.5, roll 1, as the client sends them.
    QCOMPARE(device.handleCommandMessage(hex("04A008008000E100009600")), ack(0));
    QCOMPARE(device.handleCommandMessage(hex("04A008108C6E2328000258")), ack(0));
    QCOMPARE(device.handleCommandMessage(hex("04A0082000FF0000000064")), ack(0));
    QCOMPARE(device.position().height(), 6.0);
    QCOMPARE(device.position().xOffset(), 1.5);
    QCOMPARE(device.position().yOffset(), -2.25);
    QCOMPARE(device.position().azimuth(), 90.0);
    QCOMPARE(device.position().altitude(), -0.5);
    QCOMPARE(device.position().roll(), 1.0);

    // Reading with number 0x2A returns the position as three records after the acknowledge.
    QCOMPARE(device.handleCommandMessage(command(0x00, 0, 0x2A, 2)).toHex(' '),
             hex("04F00000" "050008400E100096000080" "05000800648C6E23280090" "05000800000000025800A0").toHex(' '));
}

void TestRadarDevice::deviceInformation_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("firstKey");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("hardware") << 0x2000 << 0x6A << RadarDevice::hardwareText();
    QTest::newRow("firmware") << 0x80 << 0x33 << RadarDevice::firmwareText();
}

void TestRadarDevice::deviceInformation()
{
    QFETCH(int, request);
    QFETCH(int, firstKey);
    QFETCH(QByteArray, text);

    RadarDevice device(s_velk);
    const Response response = parse(device.handleCommandMessage(command(0x00, 2, 0x28, request)));
    QCOMPARE(response.ackCode, 0);
    QVERIFY(response.wellFormed);
    QCOMPARE(response.records.size(), 4);
    // Six text bytes per record above the key, lowest byte first; the text ends at the first zero.
    QByteArray received;
    for (int part = 0; part < 4; ++part) {
        const quint64 v = response.records.at(part).value();
        // Keys rise by one from firstKey across the four records.
        QCOMPARE(int(v & 0xFFFF), firstKey + part);
        for (int i = 0; i < 6; ++i)
            received.append(char((v >> (16 + 8 * i)) & 0xFF));
    }
    // The text is compared up to the first zero byte; if there is none, indexOf gives -1 and left
    // returns the whole buffer.
    QCOMPARE(received.left(received.indexOf('\0')), text);
    QVERIFY(!text.isEmpty());
}

void TestRadarDevice::deviceInformationLayout()
{
    // Twenty-six letters exceed four records of six bytes, yet the group stays at four records.
    // Only the first and last are compared, with keys 0x6A and 0x6D.
    const QVector<CanRecord> group = UdtResponseEncoder::deviceInfoGroup(0x500, 0x6A, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    QCOMPARE(group.size(), 4);
    QCOMPARE(group.at(0).serialize().toHex(' '), QByteArray("05 00 08 46 45 44 43 42 41 00 6a"));
    QCOMPARE(group.at(3).serialize().toHex(' '), QByteArray("05 00 08 58 57 56 55 54 53 00 6d"));
}

void TestRadarDevice::busyEvery()
{
    RadarDevice device(s_velk);
    device.setBusyEvery(3);
    QCOMPARE(device.handleCommandMessage(command(0x94, 0, 4, 1)), ack(0));
    QCOMPARE(device.handleCommandMessage(command(0x94, 0, 4, 2)), ack(0));
    // The third command is answered 255 and not carried out, so the value stays 2.
    QCOMPARE(device.handleCommandMessage(command(0x94, 0, 4, 3)), ack(255));
    QCOMPARE(device.parameters().value(0x94, 4), 2);
    // The fourth command is accepted and sets 3.
    QCOMPARE(device.handleCommandMessage(command(0x94, 0, 4, 3)), ack(0));
    QCOMPARE(device.parameters().value(0x94, 4), 3);
}

void TestRadarDevice::refuseEvery_data()
{
    QTest::addColumn<int>("busyEvery");
    QTest::addColumn<int>("refuseEvery");
    QTest::addColumn<int>("refuseCode");
    QTest::addColumn<QVector<int>>("codes"); // of the commands setting 1, 2, 3 ...
    QTest::addColumn<int>("finalValue");

    QTest::newRow("every second command refused with code 3") << 0 << 2 << 3 << QVector<int>{0, 3, 0, 3} << 3;
    // Busy and refusal both fall on commands 2 and 4. The busy code 255 wins, and the value ends
    // at 3.
    QTest::newRow("busy wins over a refusal on the same command") << 2 << 2 << 1 << QVector<int>{0, 255, 0, 255} << 3;
    // Commands 2 and 4 are refused and command 3 is busy, so only 1 and 5 are carried out, ending
    // at 5.
    QTest::newRow("busy and refusal on different commands") << 3 << 2 << 9 << QVector<int>{0, 9, 255, 9, 0} << 5;
}

void TestRadarDevice::refuseEvery()
{
    QFETCH(int, busyEvery);
    QFETCH(int, refuseEvery);
    QFETCH(int, refuseCode);
    QFETCH(QVector<int>, codes);
    QFETCH(int, finalValue);

    RadarDevice device(s_velk);
    device.setBusyEvery(busyEvery);
    device.setRefuseEvery(refuseEvery, quint8(refuseCode));
    for (int i = 0; i < codes.size(); ++i)
        QCOMPARE(device.handleCommandMessage(command(0x94, 0, 4, i + 1)).toHex(' '), ack(quint8(codes.at(i))).toHex(' '));
    // A refused command is not carried out.
    QCOMPARE(device.parameters().value(0x94, 4), finalValue);
}

void TestRadarDevice::restartKeepsOnlySavedSettings()
{
    RadarDevice device(s_velk);
    QSignalSpy started(&device, &RadarDevice::restartStarted);
    QSignalSpy finished(&device, &RadarDevice::restartFinished);

    QCOMPARE(device.handleCommandMessage(command(0x94, 0, 4, 20)), ack(0));
    // Action 0x88 saves the current settings, here sensitivity 20.
    QCOMPARE(device.handleCommandMessage(command(0x88, 0, 0, 0)), ack(0));
    QCOMPARE(device.handleCommandMessage(command(0x94, 0, 4, 30)), ack(0));
    QCOMPARE(device.handleCommandMessage(hex("04A0082000FF0000000064")), ack(0));
    // Action 0x81 starts the restart after the unsaved value 30 and the position record with the
    // roll were set.
    QCOMPARE(device.handleCommandMessage(command(0x81, 0, 0, 0)), ack(0));
    QCOMPARE(started.count(), 1);
    QVERIFY(device.isRestarting());

    // While restarting, a command gets the busy code 255 and is not carried out.
    QCOMPARE(device.handleCommandMessage(command(0x94, 0, 4, 40)), ack(255));
    // advance moves the device's clock; the restart ends exactly when s_restartDurationMs has
    // passed.
    device.advance(RadarDevice::s_restartDurationMs - 1);
    QVERIFY(device.isRestarting());
    device.advance(1);
    QVERIFY(!device.isRestarting());
    QCOMPARE(finished.count(), 1);

    // Only the saved sensitivity survives, and the roll is back at 0.
    QCOMPARE(device.parameters().value(0x94, 4), 20);
    QCOMPARE(device.position().roll(), 0.0);
}

void TestRadarDevice::calibration()
{
    RadarDevice device(s_velk);
    // The calibration state lives in parameter 0xFE, number 1.
    const auto state = [&device] { return device.parameters().value(0xFE, 1); };

    QCOMPARE(device.handleCommandMessage(command(0xFE, 0, 0, 1)), ack(0));
    QCOMPARE(state(), int(RadarDevice::CalibrationRunning));
    device.advance(RadarDevice::s_calibrationDurationMs);
    QCOMPARE(state(), int(RadarDevice::CalibrationFinished));
    // The measured result sits at number 16 and must be nonzero after the run.
    const qint32 measured = device.parameters().value(0xFE, 16);
    QVERIFY(measured != 0);

    QCOMPARE(device.handleCommandMessage(command(0xFE, 0, 7, 1)), ack(0)); // apply
    QCOMPARE(device.parameters().value(0xFE, 8), measured);
    QCOMPARE(device.handleCommandMessage(command(0xFE, 0, 7, 0)), ack(0)); // reset
    QCOMPARE(device.parameters().value(0xFE, 16), 0);
    // Reset clears the measured value at number 16 but keeps the applied one at number 8.
    QCOMPARE(device.parameters().value(0xFE, 8), measured);
}

QTEST_GUILESS_MAIN(TestRadarDevice)
#include "tst_radar_device.moc"
