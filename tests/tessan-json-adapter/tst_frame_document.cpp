/*
 * Checks that the converter's OBJECTS document equals, byte for byte, the compact text
 * QJsonDocument produces from the same members. Each data row feeds one Frame through the
 * converter in order: hardware info, startFilling, frame time, cycle number, one addObject per
 * object, then finishFilling. The test captures the single sendDataToClient emission.
 * referenceDocument builds the expected text with QJsonObject, reusing the converter's own
 * objectClass and heading and converting every time to the converter's UTC offset. The rows aim at
 * writer edge cases: negative zero, values near and past the 64-bit integer range, non-finite
 * numbers, strings needing escapes or holding lone surrogates, and invalid times.
 */
#include "TessanKelmFormatJsonConverter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>
#include <limits>

// The "OBJECTS" document is written by hand for speed; it must be byte for byte
// what QJsonDocument writes for the same members, whatever the values.

namespace {

// One conversion's input; Q_DECLARE_METATYPE below lets it serve as a test column.
struct Frame
{
    QString hardwareInfo;
    QDateTime time;
    quint64 cycle = 0;
    QVector<RoadObject> objects;
};

const QDateTime s_time(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
constexpr double s_inf = std::numeric_limits<double>::infinity();
constexpr double s_nan = std::numeric_limits<double>::quiet_NaN();

RoadObject object(quint8 id, double xSpeed, double ySpeed, double xRange, double yRange, double length,
                  const QDateTime &lastDetected = s_time)
{
    // The detection time defaults to the frame time, so most rows need not give one.
    return RoadObject{id, xSpeed, ySpeed, xRange, yRange, length, lastDetected};
}

Frame frame(const QVector<RoadObject> &objects, const QString &hardwareInfo = QStringLiteral("HW-1"))
{
    // Every frame has the same time and cycle 4711; only the time-and-cycle row changes them
    // afterwards.
    return Frame{hardwareInfo, s_time, 4711, objects};
}

// The document as QJsonDocument writes it from QJsonObject members.
QByteArray referenceDocument(const Frame &frame, int utcOffsetSeconds)
{
    // Times are shifted to the converter's offset before formatting, so the expected text matches
    // whatever local offset the converter uses.
    const auto time = [utcOffsetSeconds](const QDateTime &dateTime) {
        return dateTime.toOffsetFromUtc(utcOffsetSeconds).toString(Qt::ISODateWithMs);
    };
    QJsonArray rows;
    for (const RoadObject &object : frame.objects) {
        // QJsonObject keeps its keys sorted, so the writer emits these members in alphabetical
        // order, not in the order listed here. obj_speed is metres per second times 3.6, for
        // example -5.0 becomes -18.
        rows.append(QJsonObject{
            {QStringLiteral("sensor_id"), frame.hardwareInfo},
            {QStringLiteral("time"), time(object.lastDetected)},
            {QStringLiteral("lane"), -1},
            {QStringLiteral("obj_id"), int(object.id)},
            {QStringLiteral("obj_class"), TessanKelmFormatJsonConverter::objectClass(object.length)},
            {QStringLiteral("obj_length"), object.length},
            {QStringLiteral("point_x"), object.xRange},
            {QStringLiteral("point_y"), object.yRange},
            {QStringLiteral("obj_speed"), object.xSpeed * 3.6},
            {QStringLiteral("obj_speed_mps"), object.xSpeed},
            {QStringLiteral("heading"), TessanKelmFormatJsonConverter::heading(object.xSpeed, object.ySpeed)},
        });
    }
    // The cycle_id text is swapped for exact digits after writing; the mask keeps the low 63 bits,
    // so the largest quint64 is written as 9223372036854775807.
    const QJsonObject document{
        {QStringLiteral("name"), QStringLiteral("OBJECTS")},
        {QStringLiteral("frame_time"), time(frame.time)},
        {QStringLiteral("cycle_id"), QStringLiteral("CYCLE")},
        {QStringLiteral("protocol_version"), QStringLiteral("1.0")},
        {QStringLiteral("rows"), frame.objects.size()},
        {QStringLiteral("rows_data"), rows},
    };
    // The cycle number is written in exact digits, which Qt 5's writer does not do above 2^53.
    return QJsonDocument(document).toJson(QJsonDocument::Compact)
        .replace("\"CYCLE\"", QByteArray::number(frame.cycle & Q_UINT64_C(0x7FFFFFFFFFFFFFFF)));
}

} // namespace

Q_DECLARE_METATYPE(Frame)

class TestFrameDocument : public QObject
{
    Q_OBJECT

private slots:
    void matchesQtWriter_data();
    void matchesQtWriter();
};

void TestFrameDocument::matchesQtWriter_data()
{
    QTest::addColumn<Frame>("frame");

    // 2^63, the first double just past the signed 64-bit range.
    const double int64Bound = std::ldexp(1.0, 63);
    QTest::newRow("no objects") << frame({});
    QTest::newRow("decoded values") << frame({object(5, -5.0, 15.0, -6.4, 64.0, 4.0), object(0, -19.8, 13.4, -513.472, 334.848, 18.2),
                                              object(63, 102.3, -102.4, 524.224, -524.288, 51.0)});
    // Negative zero appears in ranges and speeds to see how the sign is written.
    QTest::newRow("integral values and negative zero")
        << frame({object(1, 0.0, 5.0, -0.0, 100.0, 0.0), object(2, -10.0, 0.0, 3.0, -0.0, 10.0),
                  object(3, 20.0, -0.0, 1e15, -1e15, 2.5)});
    // The row includes the largest double below 2^63, the smallest positive subnormal 5e-324, and
    // 0.1 + 0.2, whose shortest exact text is long.
    QTest::newRow("at and beyond the 64-bit integer range")
        << frame({object(1, 1e18, 1e-7, int64Bound, -int64Bound, 1e19),
                  object(2, -1e19, 1e300, std::nextafter(int64Bound, 0.0), 5e-324, 0.1 + 0.2),
                  object(3, 123456789.125, -0.000123, 1e21, -1e-300, 9.999999999999999)});
    // NaN and infinity go through the converter's objectClass and heading as well as straight into
    // members.
    QTest::newRow("values that are not numbers or infinite")
        << frame({object(1, s_nan, 1.0, s_inf, -s_inf, s_nan), object(2, s_inf, -s_inf, 0.5, s_nan, s_inf)});
    // Quotes, backslash, slash, control characters, non-ASCII text, a valid surrogate pair and a
    // lone high surrogate all have to be escaped or encoded as Qt does.
    QTest::newRow("sensor text that needs escapes")
        << frame({object(7, 1.5, 0.5, 2.0, 3.0, 4.5)},
                 QStringLiteral("a\"b\\c/d\n\t\r\b\f\x01\x1f \u00e4\u20ac") + QString(QChar(0xD83D)) + QChar(0xDE00)
                     + QChar(0xD800) + QStringLiteral("end"));
    QTest::newRow("empty sensor text") << frame({object(7, 1.5, 0.5, 2.0, 3.0, 4.5)}, QString());

    // Detection times include earlier, equal, invalid, other-offset, local-time and epoch
    // instants; two objects share the same earlier time.
    Frame times = frame({object(1, 1.0, 1.0, 1.0, 1.0, 1.0, s_time.addMSecs(-300)),
                         object(2, 1.0, 1.0, 1.0, 1.0, 1.0, s_time), object(3, 1.0, 1.0, 1.0, 1.0, 1.0, QDateTime()),
                         object(4, 1.0, 1.0, 1.0, 1.0, 1.0, s_time.toOffsetFromUtc(3600)),
                         object(5, 1.0, 1.0, 1.0, 1.0, 1.0, s_time.toLocalTime()),
                         object(6, 1.0, 1.0, 1.0, 1.0, 1.0, s_time.addMSecs(-300)),
                         object(7, 1.0, 1.0, 1.0, 1.0, 1.0, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC))});
    QTest::newRow("detection times of several instants and kinds") << times;
    // The same objects again, with an invalid frame time and a cycle that needs the top bit
    // dropped.
    times.time = QDateTime();
    times.cycle = std::numeric_limits<quint64>::max();
    QTest::newRow("no frame time, cycle beyond 63 bits") << times;
}

void TestFrameDocument::matchesQtWriter()
{
    QFETCH(Frame, frame);

    TessanKelmFormatJsonConverter converter;
    // The signal is declared on the converter interface, so the spy connects through
    // ITessanJsonConverter.
    QSignalSpy documents(&converter, &ITessanJsonConverter::sendDataToClient);
    converter.setHardwareInfo(frame.hardwareInfo);
    converter.startFilling();
    converter.setFrameDateTimeUtc(frame.time);
    converter.setCycleNumber(frame.cycle);
    for (const RoadObject &object : qAsConst(frame.objects)) {
        converter.addObject(object.id, object.xSpeed, object.ySpeed, object.xRange, object.yRange, object.length,
                            object.lastDetected);
    }
    converter.finishFilling();

    // finishFilling must emit exactly one document per filling.
    QCOMPARE(documents.count(), 1);
    // The first signal argument carries the document bytes.
    QCOMPARE(documents.at(0).at(0).toByteArray(), referenceDocument(frame, converter.utcOffsetSeconds()));
}

QTEST_GUILESS_MAIN(TestFrameDocument)
#include "tst_frame_document.moc"
