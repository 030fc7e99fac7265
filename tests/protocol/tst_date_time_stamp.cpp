/*
 * Tests the stamp codec: encode writes the marker "#DT" and then nine bytes, always in UTC. The
 * nine bytes are day, month, little-endian year, hour, minute, second and little-endian
 * milliseconds. decode reads such a stamp back from the start of a buffer. The encode rows check
 * the bytes, the size and the round trip. The decode rows separate startsWithStamp, which looks
 * only at length and marker, from decode, which also rejects out-of-range fields.
 */
#include "DateTimeStamp.h"

#include <QtTest>

class TestDateTimeStamp : public QObject
{
    Q_OBJECT

private slots:
    void encode_data();
    void encode();
    void decode_data();
    void decode();
};

void TestDateTimeStamp::encode_data()
{
    QTest::addColumn<QDateTime>("moment");
    QTest::addColumn<QByteArray>("stamp");

    // Traced: 05 is the day, 03 the month, e8 07 is 0x07e8 = 2024, 0e 07 09 is 14:07:09, and ea 00
    // is 234 ms.
    QTest::newRow("little-endian year and milliseconds")
        << QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 234), Qt::UTC)
        << QByteArray("#DT") + QByteArray::fromHex("0503e8070e0709ea00");
    QTest::newRow("milliseconds above 255")
        << QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999), Qt::UTC)
        << QByteArray("#DT") + QByteArray::fromHex("1f0cea07173b3be703");
    // 02:30 at UTC+3 is 23:30 on the last day of 2024 in UTC, so the bytes read 31, 12, 2024, 23,
    // 30, 0, 0.
    QTest::newRow("local time is written as UTC")
        << QDateTime(QDate(2025, 1, 1), QTime(2, 30), Qt::OffsetFromUTC, 3 * 3600)
        << QByteArray("#DT") + QByteArray::fromHex("1f0ce807171e000000");
}

void TestDateTimeStamp::encode()
{
    QFETCH(QDateTime, moment);
    QFETCH(QByteArray, stamp);

    QCOMPARE(DateTimeStamp::encode(moment), stamp);
    QCOMPARE(DateTimeStamp::encode(moment).size(), DateTimeStamp::s_size);
    QCOMPARE(DateTimeStamp::decode(stamp), moment.toUTC());
}

void TestDateTimeStamp::decode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("stamped");
    QTest::addColumn<QDateTime>("moment"); // invalid: no usable time

    const QByteArray good = QByteArray("#DT") + QByteArray::fromHex("0503e8070e0709ea00");
    const QDateTime goodMoment(QDate(2024, 3, 5), QTime(14, 7, 9, 234), Qt::UTC);
    QTest::newRow("stamp followed by data") << good + "abc" << true << goodMoment;
    // Eleven bytes is one short of the 3 + 9 a stamp needs, so neither startsWithStamp nor decode
    // sees a stamp.
    QTest::newRow("truncated stamp") << good.left(11) << false << QDateTime();
    QTest::newRow("no marker") << QByteArray("#DX") + good.mid(3) << false << QDateTime();
    QTest::newRow("day zero") << QByteArray("#DT") + QByteArray::fromHex("0003e8070e0709ea00") << true << QDateTime();
    QTest::newRow("month 13") << QByteArray("#DT") + QByteArray::fromHex("050de8070e0709ea00") << true << QDateTime();
    QTest::newRow("hour 24") << QByteArray("#DT") + QByteArray::fromHex("0503e807180709ea00") << true << QDateTime();
    QTest::newRow("milliseconds 1000") << QByteArray("#DT") + QByteArray::fromHex("0503e8070e0709e803") << true
                                       << QDateTime();
}

void TestDateTimeStamp::decode()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, stamped);
    QFETCH(QDateTime, moment);

    QCOMPARE(DateTimeStamp::startsWithStamp(data), stamped);
    const QDateTime decoded = DateTimeStamp::decode(data);
    QCOMPARE(decoded.isValid(), moment.isValid());
    if (moment.isValid()) {
        QCOMPARE(decoded, moment);
        // QDateTime equality compares instants, so the time spec has to be checked on its own.
        QCOMPARE(decoded.timeSpec(), Qt::UTC);
    }
}

QTEST_GUILESS_MAIN(TestDateTimeStamp)
#include "tst_date_time_stamp.moc"
