/*
 * Tests for the converter that turns radar frames, radar state changes and command results into
 * compact JSON documents, read back through a ConverterSignalLog attached to the converter. Before
 * every test, init sets the zone to UTC and builds a fresh converter and log. Across the whole
 * run, initTestCase and cleanupTestCase save and restore the process's TZ. Frames always go in
 * through sendFrame's fixed call sequence. Checks either compare the emitted bytes exactly, which
 * also pins key order, or parse them with QJsonDocument. Timer-driven state reports are awaited
 * with a QSignalSpy on sendDataToClient.
 */
#include "ConverterSignalLog.h"
#include "TessanKelmFormatJsonConverter.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <limits>
#include <memory>
#include <time.h>

namespace {

// Fixed frame time whose UTC form "2024-05-06T07:08:09.010Z" appears verbatim in the expected
// documents.
const QDateTime s_frameTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
// Non-finite inputs are used to show that numbers turn into JSON null and that a NaN or infinite
// length is classed "E".
const double s_nan = std::numeric_limits<double>::quiet_NaN();
const double s_inf = std::numeric_limits<double>::infinity();

using ResultSlot = void (ITessanJsonConverter::*)(bool);

// One detected object, with its fields in the same order as addObject's parameters.
struct Object
{
    quint8 id;
    double xSpeed;
    double ySpeed;
    double xRange;
    double yRange;
    double length;
    QDateTime lastDetected;
};

// One radar frame as the radar client reports it.
void sendFrame(ITessanJsonConverter &converter, quint64 cycle, const QVector<Object> &objects)
{
    // The frame is built between startFilling and finishFilling, and only finishFilling is
    // expected to emit the OBJECTS document.
    converter.startFilling();
    converter.setFrameDateTimeUtc(s_frameTime);
    converter.setCycleNumber(cycle);
    for (const Object &o : objects)
        converter.addObject(o.id, o.xSpeed, o.ySpeed, o.xRange, o.yRange, o.length, o.lastDetected);
    converter.finishFilling();
}

void setTimeZone(const QByteArray &tz)
{
    // Without tzset the C library keeps the zone it last read, so the converter's local offset
    // would not follow the new TZ.
    qputenv("TZ", tz);
    tzset();
}

// "STATE(code,sensor id)" for a state message, the entry unchanged otherwise.
QStringList summary(const QStringList &entries)
{
    // For example, "getHardwareInfo" is kept as it stands, and a STATE document with code 0 and no
    // sensor id becomes "STATE(0,)".
    QStringList lines;
    for (const QString &entry : entries) {
        const QString prefix = QStringLiteral("sendDataToClient(");
        // The prefix and the closing parenthesis are stripped before parsing; an entry without the
        // prefix gives an empty object, whose missing "name" keeps it verbatim.
        const QJsonObject document =
            entry.startsWith(prefix) ? QJsonDocument::fromJson(entry.mid(prefix.size()).chopped(1).toUtf8()).object()
                                     : QJsonObject();
        if (document.value("name") == QLatin1String("STATE")) {
            lines.append(QStringLiteral("STATE(%1,%2)")
                             .arg(document.value("state_code").toInt())
                             .arg(document.value("sensor_id").toString()));
        } else {
            lines.append(entry);
        }
    }
    return lines;
}

QStringList repeated(const QStringList &unit, int times)
{
    // For example, repeated({"a","b"}, 2) gives a, b, a, b.
    QStringList lines;
    for (int i = 0; i < times; ++i)
        lines += unit;
    return lines;
}

} // namespace

// The metatype lets member-function pointers serve as a QTest data column in resultMessages.
Q_DECLARE_METATYPE(ResultSlot)

class TestKelmJsonOutput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void stateMessage();
    void frameMessage();
    void emptyFrame();
    void objectClass_data();
    void objectClass();
    void heading_data();
    void heading();
    void speedsUseTheXComponent_data();
    void speedsUseTheXComponent();
    void nonFiniteValuesAreNull();
    void cycleNumber_data();
    void cycleNumber();
    void resultMessages_data();
    void resultMessages();
    void timeStampOffset_data();
    void timeStampOffset();
    void stateReportsAndHardwareRequests();
    void firstStateReportAfterFiveSeconds();

private:
    // The only row of a frame holding one object with these values.
    QJsonObject onlyRow(double xSpeed, double ySpeed, double length);

    // TZ as it was before the run; m_tzWasSet separates an unset TZ from one set to an empty
    // value, so cleanup can unset it rather than set it empty.
    QByteArray m_savedTz;
    bool m_tzWasSet = false;
    std::unique_ptr<TessanKelmFormatJsonConverter> m_converter;
    // Built with the converter as its argument; cleanup only nulls it after the converter is
    // destroyed.
    ConverterSignalLog *m_log = nullptr;
};

void TestKelmJsonOutput::initTestCase()
{
    m_tzWasSet = qEnvironmentVariableIsSet("TZ");
    m_savedTz = qgetenv("TZ");
}

void TestKelmJsonOutput::cleanupTestCase()
{
    if (m_tzWasSet)
        qputenv("TZ", m_savedTz);
    else
        qunsetenv("TZ");
    // Re-read the restored zone so later code in the process sees it.
    tzset();
}

void TestKelmJsonOutput::init()
{
    // Every converter here takes offset zero unless a test chooses another zone.
    setTimeZone("UTC0");
    // A new converter per test, so no state, hardware info or report timer carries over between
    // tests.
    m_converter = std::make_unique<TessanKelmFormatJsonConverter>();
    m_log = new ConverterSignalLog(m_converter.get());
}

void TestKelmJsonOutput::cleanup()
{
    // The converter goes first; the log pointer is then cleared so no test sees a stale one.
    m_converter.reset();
    m_log = nullptr;
}

QJsonObject TestKelmJsonOutput::onlyRow(double xSpeed, double ySpeed, double length)
{
    // Cleared first so the count below holds only this frame's document.
    m_log->clear();
    sendFrame(*m_converter, 1, {{9, xSpeed, ySpeed, 1.0, 2.0, length, s_frameTime}});
    // An empty object is returned when there is not exactly one document with one row, so the
    // callers' value lookups fail their comparisons instead of reading a wrong row.
    if (m_log->documents().size() != 1)
        return {};
    const QJsonArray rows = QJsonDocument::fromJson(m_log->documents().constFirst()).object().value("rows_data").toArray();
    return rows.size() == 1 ? rows.at(0).toObject() : QJsonObject();
}

void TestKelmJsonOutput::stateMessage()
{
    m_converter->setHardwareInfo(QStringLiteral("HW \"7\"\\1"));

    // The report time is bracketed between two clock reads; one millisecond of slack is allowed
    // below the first.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    m_converter->setRadarState(-1);
    const QDateTime after = QDateTime::currentDateTimeUtc();

    QCOMPARE(m_log->documents().size(), 1);
    const QByteArray document = m_log->documents().constFirst();
    const QString stateTime = QJsonDocument::fromJson(document).object().value("state_time").toString();
    // Under the UTC0 zone set in init, the stamp has millisecond precision and ends in Z.
    QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)").match(stateTime).hasMatch(),
             qPrintable(stateTime));
    const QDateTime stamped = QDateTime::fromString(stateTime, Qt::ISODateWithMs);
    QVERIFY(stamped >= before.addMSecs(-1) && stamped <= after);
    // Byte-exact: keys come in alphabetical order and state_code is the plain integer -1.
    QCOMPARE(document, QByteArray(R"({"name":"STATE","sensor_id":"HW \"7\"\\1","state_code":-1,"state_time":")")
                           + stateTime.toLatin1() + R"("})");

    // The time is that of the latest report, even when the code does not change.
    QTest::qWait(20);
    // A second report with the same code still produces a document; the 20 ms wait makes its stamp
    // strictly later.
    m_converter->setRadarState(-1);
    QCOMPARE(m_log->documents().size(), 2);
    const QString laterTime = QJsonDocument::fromJson(m_log->documents().at(1)).object().value("state_time").toString();
    QVERIFY2(QDateTime::fromString(laterTime, Qt::ISODateWithMs) > stamped, qPrintable(laterTime));
}

void TestKelmJsonOutput::frameMessage()
{
    m_converter->setHardwareInfo("HW-1");
    // Worked rows: 20 m/s along x gives 72 km/h and heading 0, with length 4.5 in class B; -20 m/s
    // gives -72 and heading 180, with length 12 in class E; pure y motion gives speed 0 and
    // heading 90, with length 2 in class A. The -40 and -480 ms detection times become 08.970 and
    // 08.530.
    const QVector<Object> objects = {
        {7, 20.0, 0.0, 12.5, -3.25, 4.5, s_frameTime},
        {3, -20.0, 0.0, 40.0, 1.5, 12.0, s_frameTime.addMSecs(-40)},
        {5, 0.0, 5.0, 0.25, 0.0, 2.0, s_frameTime.addMSecs(-480)},
    };
    const QByteArray expected =
        R"({"cycle_id":1234,"frame_time":"2024-05-06T07:08:09.010Z","name":"OBJECTS","protocol_version":"1.0",)"
        R"("rows":3,"rows_data":[)"
        R"({"heading":0,"lane":-1,"obj_class":"B","obj_id":7,"obj_length":4.5,"obj_speed":72,"obj_speed_mps":20,)"
        R"("point_x":12.5,"point_y":-3.25,"sensor_id":"HW-1","time":"2024-05-06T07:08:09.010Z"},)"
        R"({"heading":180,"lane":-1,"obj_class":"E","obj_id":3,"obj_length":12,"obj_speed":-72,"obj_speed_mps":-20,)"
        R"("point_x":40,"point_y":1.5,"sensor_id":"HW-1","time":"2024-05-06T07:08:08.970Z"},)"
        R"({"heading":90,"lane":-1,"obj_class":"A","obj_id":5,"obj_length":2,"obj_speed":0,"obj_speed_mps":0,)"
        R"("point_x":0.25,"point_y":0,"sensor_id":"HW-1","time":"2024-05-06T07:08:08.530Z"}]})";

    sendFrame(*m_converter, 1234, objects);
    // The log entries must hold exactly this one signal and nothing else.
    QCOMPARE(m_log->entries(), QStringList{"sendDataToClient(" + QString::fromLatin1(expected) + ")"});

    // The next frame starts empty: nothing of the previous one is carried over.
    m_log->clear();
    // Only one object this time, so a row left over from the previous frame would make rows 2.
    sendFrame(*m_converter, 1235, {objects.at(1)});
    QCOMPARE(m_log->documents().size(), 1);
    const QJsonObject next = QJsonDocument::fromJson(m_log->documents().constFirst()).object();
    QCOMPARE(next.value("rows").toInt(), 1);
    QCOMPARE(next.value("rows_data").toArray().size(), 1);
    QCOMPARE(next.value("rows_data").toArray().at(0).toObject().value("obj_id").toInt(), 3);
}

void TestKelmJsonOutput::emptyFrame()
{
    // Cycle 0 with no objects still emits a document, with rows 0 and an empty rows_data.
    sendFrame(*m_converter, 0, {});
    QCOMPARE(m_log->documents(),
             QList<QByteArray>{R"({"cycle_id":0,"frame_time":"2024-05-06T07:08:09.010Z","name":"OBJECTS",)"
                               R"("protocol_version":"1.0","rows":0,"rows_data":[]})"});
}

void TestKelmJsonOutput::objectClass_data()
{
    QTest::addColumn<double>("length");
    QTest::addColumn<QString>("objectClass");

    // Boundaries shown by these rows: below 0.001 m is N, [0.001, 2.5) is A, [2.5, 5) is B, [5,
    // 10) is C, and from 10 on, including infinity and NaN, is E.
    QTest::newRow("negative length") << -1.0 << "N";
    QTest::newRow("zero") << 0.0 << "N";
    QTest::newRow("0.0005 m") << 0.0005 << "N";
    QTest::newRow("0.001 m, first A") << 0.001 << "A";
    QTest::newRow("just below 2.5 m") << 2.4999 << "A";
    QTest::newRow("2.5 m, first B") << 2.5 << "B";
    QTest::newRow("just below 5 m") << 4.9999 << "B";
    QTest::newRow("5 m, first C") << 5.0 << "C";
    QTest::newRow("9.99 m") << 9.99 << "C";
    QTest::newRow("10 m, first E") << 10.0 << "E";
    QTest::newRow("25 m") << 25.0 << "E";
    QTest::newRow("infinite") << s_inf << "E";
    QTest::newRow("not a number") << s_nan << "E";
}

void TestKelmJsonOutput::objectClass()
{
    QFETCH(double, length);
    QFETCH(QString, objectClass);

    // xSpeed 1 and ySpeed 0 are fixed, so only the length varies.
    QCOMPARE(onlyRow(1.0, 0.0, length).value("obj_class").toString(), objectClass);
}

void TestKelmJsonOutput::heading_data()
{
    QTest::addColumn<double>("xSpeed");
    QTest::addColumn<double>("ySpeed");
    QTest::addColumn<double>("heading");

    // Expected headings match atan2(y, x) in degrees, in the range (-180, 180]; a standing object
    // reads 0.
    QTest::newRow("along +x") << 10.0 << 0.0 << 0.0;
    QTest::newRow("along +y") << 0.0 << 5.0 << 90.0;
    QTest::newRow("along -y") << 0.0 << -5.0 << -90.0;
    QTest::newRow("standing") << 0.0 << 0.0 << 0.0;
    QTest::newRow("along -x") << -10.0 << 0.0 << 180.0;
    QTest::newRow("-x, +y") << -1.0 << 1.0 << 135.0;
    QTest::newRow("-x, -y") << -1.0 << -1.0 << -135.0;
    QTest::newRow("+x, -y") << 1.0 << -1.0 << -45.0;
    QTest::newRow("+x, +y") << 1.0 << 1.0 << 45.0;
    // Components below 0.000001 in magnitude count as zero: with x 0.0000005 and y -0.00001 the
    // heading is -90. At 0.000001 itself both components count, giving 45.
    QTest::newRow("both below the threshold") << 0.0000005 << 0.0000005 << 0.0;
    QTest::newRow("x below the threshold, y above") << 0.0000005 << -0.00001 << -90.0;
    QTest::newRow("x at the threshold") << 0.000001 << 0.000001 << 45.0;
}

void TestKelmJsonOutput::heading()
{
    QFETCH(double, xSpeed);
    QFETCH(double, ySpeed);
    QFETCH(double, heading);

    const QJsonValue value = onlyRow(xSpeed, ySpeed, 4.0).value("heading");
    // The heading must be a JSON number, not null or a string.
    QVERIFY(value.isDouble());
    QCOMPARE(value.toDouble(), heading);
}

void TestKelmJsonOutput::speedsUseTheXComponent_data()
{
    QTest::addColumn<double>("xSpeed");
    QTest::addColumn<double>("ySpeed");
    QTest::addColumn<double>("kmh");

    // obj_speed is xSpeed × 3.6 in km/h, so 10 m/s gives 36 whatever ySpeed is.
    QTest::newRow("20 m/s") << 20.0 << 0.0 << 72.0;
    QTest::newRow("-20 m/s keeps its sign") << -20.0 << 0.0 << -72.0;
    QTest::newRow("y component ignored") << 10.0 << 30.0 << 36.0;
    QTest::newRow("motion along y only") << 0.0 << 30.0 << 0.0;
}

void TestKelmJsonOutput::speedsUseTheXComponent()
{
    QFETCH(double, xSpeed);
    QFETCH(double, ySpeed);
    QFETCH(double, kmh);

    const QJsonObject row = onlyRow(xSpeed, ySpeed, 4.0);
    QCOMPARE(row.value("obj_speed").toDouble(), kmh);
    // obj_speed_mps is xSpeed unchanged, with its sign.
    QCOMPARE(row.value("obj_speed_mps").toDouble(), xSpeed);
}

void TestKelmJsonOutput::nonFiniteValuesAreNull()
{
    // xSpeed NaN nulls both speeds and the heading; the infinite ranges null point_x and point_y;
    // the NaN length nulls obj_length and gives class E. sensor_id is "" because no hardware info
    // was set.
    sendFrame(*m_converter, 2, {{1, s_nan, 0.0, s_inf, -s_inf, s_nan, s_frameTime}});
    QCOMPARE(m_log->documents(),
             QList<QByteArray>{
                 R"({"cycle_id":2,"frame_time":"2024-05-06T07:08:09.010Z","name":"OBJECTS","protocol_version":"1.0",)"
                 R"("rows":1,"rows_data":[{"heading":null,"lane":-1,"obj_class":"E","obj_id":1,"obj_length":null,)"
                 R"("obj_speed":null,"obj_speed_mps":null,"point_x":null,"point_y":null,"sensor_id":"",)"
                 R"("time":"2024-05-06T07:08:09.010Z"}]})"});
}

void TestKelmJsonOutput::cycleNumber_data()
{
    QTest::addColumn<quint64>("number");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("zero") << quint64(0) << QByteArray("0");
    // 2^53 + 1 has no exact double, so passing through a double would print 9007199254740992.
    QTest::newRow("2^53 + 1, beyond double precision") << (Q_UINT64_C(1) << 53) + 1 << QByteArray("9007199254740993");
    QTest::newRow("2^63 - 1") << Q_UINT64_C(0x7FFFFFFFFFFFFFFF) << QByteArray("9223372036854775807");
    // Values from 2^63 up keep only their low 63 bits: 2^63 becomes 0, 2^63 + 5 becomes 5, and the
    // maximum becomes 2^63 - 1.
    QTest::newRow("2^63 loses its top bit") << Q_UINT64_C(0x8000000000000000) << QByteArray("0");
    QTest::newRow("2^63 + 5") << Q_UINT64_C(0x8000000000000005) << QByteArray("5");
    QTest::newRow("largest unsigned 64-bit") << std::numeric_limits<quint64>::max() << QByteArray("9223372036854775807");
}

// The cycle number is written as an exact integer, never through a double.
void TestKelmJsonOutput::cycleNumber()
{
    QFETCH(quint64, number);
    QFETCH(QByteArray, written);

    // A sensor id that looks like the member must stay a string.
    const QString lookalike = QStringLiteral(R"("cycle_id":"%1")").arg(number);
    m_converter->setHardwareInfo(lookalike);
    sendFrame(*m_converter, number, {{1, 1.0, 0.0, 1.0, 1.0, 1.0, s_frameTime}});
    QCOMPARE(m_log->documents().size(), 1);
    const QByteArray document = m_log->documents().constFirst();
    // cycle_id must be the first key, followed directly by the exact digits.
    QVERIFY2(document.startsWith(R"({"cycle_id":)" + written + ","), document.constData());
    const QJsonObject parsed = QJsonDocument::fromJson(document).object();
    QCOMPARE(parsed.value("rows_data").toArray().at(0).toObject().value("sensor_id").toString(), lookalike);
}

void TestKelmJsonOutput::resultMessages_data()
{
    QTest::addColumn<ResultSlot>("slot");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("hardwareInfo");
    QTest::addColumn<QByteArray>("document");

    using C = ITessanJsonConverter;
    // Expected document: count 1, a single data element with the result and the sensor id, and the
    // message name.
    const auto row = [](const char *name, ResultSlot slot, bool result, const char *hardwareInfo) {
        QTest::newRow(QByteArray(name) + (result ? " confirmed" : " failed"))
            << slot << result << QString::fromLatin1(hardwareInfo)
            << R"({"count":1,"data":[{"result":)" + QByteArray(result ? "true" : "false") + R"(,"sensor_id":")"
                   + hardwareInfo + R"("}],"name":")" + name + R"("})";
    };
    row("SET_MODE", &C::handleSetImitatorModeResult, true, "HW-1");
    row("SET_FAKE_TARGETS", &C::handleSetFakeTargetsModeResult, false, "HW-1");
    row("SET_POSITION", &C::handleSetPositionResult, true, "HW-1");
    row("SET_SENSITIVITY", &C::handleSetSensitivityResult, false, "HW-1");
    row("SET_CHANNEL", &C::handleSetFrequencyIndexResult, true, "HW-1");
    row("SET_LIMITATIONS", &C::handleSetLimitationsResult, false, "HW-1");
    row("FREE_SET_COMMAND", &C::handleFreeCommandResult, true, "HW-1");
    row("RESTART_RADAR", &C::handleRestartRadarResult, false, "HW-1");
    // An empty hardwareInfo means setHardwareInfo is never called, so sensor_id is "".
    row("SET_MODE", &C::handleSetImitatorModeResult, false, ""); // no hardware information yet
}

void TestKelmJsonOutput::resultMessages()
{
    QFETCH(ResultSlot, slot);
    QFETCH(bool, result);
    QFETCH(QString, hardwareInfo);
    QFETCH(QByteArray, document);

    if (!hardwareInfo.isEmpty())
        m_converter->setHardwareInfo(hardwareInfo);
    (m_converter.get()->*slot)(result);
    // Each result produces exactly one document.
    QCOMPARE(m_log->documents(), QList<QByteArray>{document});
}

void TestKelmJsonOutput::timeStampOffset_data()
{
    QTest::addColumn<QByteArray>("timeZone");
    QTest::addColumn<QString>("frameTime");
    QTest::addColumn<QString>("suffix");

    // In POSIX TZ strings the sign is reversed: "XYZ-3" is three hours east, so 07:08:09.010 UTC
    // reads 10:08:09.010+03:00; "XYZ+5:30" reads 01:38:09.010-05:30.
    QTest::newRow("offset zero") << QByteArray("UTC0") << "2024-05-06T07:08:09.010Z" << "Z";
    QTest::newRow("three hours east") << QByteArray("XYZ-3") << "2024-05-06T10:08:09.010+03:00" << "+03:00";
    QTest::newRow("five and a half hours west") << QByteArray("XYZ+5:30") << "2024-05-06T01:38:09.010-05:30"
                                                << "-05:30";
}

// The offset is the local one at construction and stays fixed while the converter lives.
void TestKelmJsonOutput::timeStampOffset()
{
    QFETCH(QByteArray, timeZone);
    QFETCH(QString, frameTime);
    QFETCH(QString, suffix);

    // The zone is set before construction and switched to XYZ-7 right after it, so a converter
    // that read the zone per message would print +07:00.
    setTimeZone(timeZone);
    TessanKelmFormatJsonConverter converter;
    ConverterSignalLog log(&converter);
    setTimeZone("XYZ-7");

    sendFrame(converter, 1, {{1, 1.0, 0.0, 1.0, 1.0, 1.0, s_frameTime}});
    // The state stamp must carry the same construction-time offset as the frame.
    converter.setRadarState(2);
    QCOMPARE(log.documents().size(), 2);
    const QJsonObject frame = QJsonDocument::fromJson(log.documents().at(0)).object();
    QCOMPARE(frame.value("frame_time").toString(), frameTime);
    QCOMPARE(frame.value("rows_data").toArray().at(0).toObject().value("time").toString(), frameTime);
    const QString stateTime = QJsonDocument::fromJson(log.documents().at(1)).object().value("state_time").toString();
    QVERIFY2(stateTime.endsWith(suffix), qPrintable(stateTime));
}

// A state message on every change and every tick; while the radar works without having
// told its hardware, a hardware-information request goes before each of them.
void TestKelmJsonOutput::stateReportsAndHardwareRequests()
{
    // Counts every sendDataToClient emission; getHardwareInfo entries reach only the log.
    QSignalSpy reports(m_converter.get(), &ITessanJsonConverter::sendDataToClient);
    // A 20 ms interval keeps the timer-driven ticks short.
    m_converter->setStateReportInterval(20);
    const auto ticks = [&](int count) {
        m_log->clear();
        for (int i = 0; i < count; ++i) {
            // Each wait returns once a new report arrives; after 2 s the tick list becomes "no
            // report" and the comparison fails.
            if (!reports.wait(2000))
                return QStringList{"no report"};
        }
        // Each tick emits any hardware request before its STATE, so by the time the spy wakes,
        // both are already in the log.
        return summary(m_log->entries());
    };
    const auto change = [&](int state) {
        m_log->clear();
        // The report is read right after the call, so a state change must report synchronously.
        m_converter->setRadarState(state);
        return summary(m_log->entries());
    };
    const QStringList asked = {"getHardwareInfo", "STATE(2,)"};

    // No radar yet: offline reports with an empty sensor id, nothing asked.
    QCOMPARE(ticks(3), repeated({"STATE(0,)"}, 3));

    QCOMPARE(change(2), asked);
    QCOMPARE(ticks(2), repeated(asked, 2));
    // An empty hardware string does not count as an answer, so the requests go on.
    m_converter->setHardwareInfo(QString());
    QCOMPARE(ticks(2), repeated(asked, 2));

    m_converter->setHardwareInfo("HW-1");
    QCOMPARE(ticks(2), repeated({"STATE(2,HW-1)"}, 2));
    // Repeating the same state still reports, and a known sensor id stops the requests.
    QCOMPARE(change(2), QStringList{"STATE(2,HW-1)"});

    // Leaving the working state keeps the sensor id and asks nothing while not working.
    QCOMPARE(change(1), QStringList{"STATE(1,HW-1)"});
    QCOMPARE(ticks(2), repeated({"STATE(1,HW-1)"}, 2));

    // Back to working: asked again until a new answer arrives.
    const QStringList askedAgain = {"getHardwareInfo", "STATE(2,HW-1)"};
    // Re-entering the working state asks again, even though HW-1 is still the reported sensor id.
    QCOMPARE(change(2), askedAgain);
    QCOMPARE(ticks(2), repeated(askedAgain, 2));
    m_converter->setHardwareInfo("HW-2");
    QCOMPARE(ticks(2), repeated({"STATE(2,HW-2)"}, 2));
}

void TestKelmJsonOutput::firstStateReportAfterFiveSeconds()
{
    // Started before construction, so the elapsed time counts from the converter's birth.
    QElapsedTimer clock;
    clock.start();
    TessanKelmFormatJsonConverter converter;
    ConverterSignalLog log(&converter);
    QSignalSpy reports(&converter, &ITessanJsonConverter::sendDataToClient);

    // A coarse timer may fire up to 5 % early.
    QVERIFY(reports.wait(8000));
    // The 4700 ms floor sits just below 5000 less 5 %; 6500 leaves room for a slow machine.
    QVERIFY2(clock.elapsed() >= 4700 && clock.elapsed() < 6500, qPrintable(QString::number(clock.elapsed())));
    // The first report is a lone offline STATE with an empty sensor id, and no hardware request
    // comes before it.
    QCOMPARE(summary(log.entries()), QStringList{"STATE(0,)"});
}

// The Qt event loop this main provides is needed for the report timer and the spy waits.
QTEST_GUILESS_MAIN(TestKelmJsonOutput)
#include "tst_kelm_json_output.moc"
