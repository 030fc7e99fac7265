/*
 * Checks parsing and serialising of CAN data records and acknowledgement records. A CAN record on
 * the wire is a two-byte identifier, a length byte of at most eight, and that many data bytes.
 * CanMessage::extract returns a heap record that the caller owns, which is why the tests hold it
 * in QScopedPointer, or null when the buffer is refused. The data bytes sit in the record's
 * eight-byte array in reverse wire order, while value() reads them as a number whose first wire
 * byte is the most significant. Acknowledgement records take four bytes and parse only when their
 * identifier is in the accepted list. A parsed record of either kind must serialise back to
 * exactly the bytes it consumed.
 */
#include "AckMessage.h"
#include "CanMessage.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// fromHex skips the spaces, so rows can group identifier, length and data for reading.
QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(hex);
}

QByteArray memoryData(const CanMessage &message)
{
    // Copies all s_maxLength bytes whatever the length, so the tests also see the zero fill beyond
    // the used bytes.
    return QByteArray(reinterpret_cast<const char *>(message.data), CanMessage::s_maxLength);
}

} // namespace

class TestCanRecords : public QObject
{
    Q_OBJECT

private slots:
    void extractCanMessage_data();
    void extractCanMessage();
    void constructorClampsLength();
    void fromValueSendsMostSignificantByteFirst();
    void recordsFilledFieldByField();
    void extractAckMessage_data();
    void extractAckMessage();
    void randomAndTruncatedBuffers();
};

void TestCanRecords::extractCanMessage_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("data"); // all eight bytes in memory order
    QTest::addColumn<quint64>("value");

    // Wire bytes A1 to A8 land in memory as A8 to A1, and value() gives 0xA1A2A3A4A5A6A7A8 because
    // the first byte sent is the most significant.
    QTest::newRow("eight data bytes, stored reversed")
        << bytes("0610 08 A1A2A3A4A5A6A7A8") << true << 0x0610 << 8 << bytes("A8A7A6A5A4A3A2A1")
        << Q_UINT64_C(0xA1A2A3A4A5A6A7A8);
    // Length 2 consumes five bytes; the trailing FFFF is not part of the record, and memory holds
    // 02 01 followed by six zeros.
    QTest::newRow("bytes after the record are left")
        << bytes("0610 02 0102 FFFF") << true << 0x0610 << 2 << bytes("0201000000000000") << Q_UINT64_C(0x0102);
    QTest::newRow("length 0 has zero data") << bytes("0610 00") << true << 0x0610 << 0 << QByteArray(8, '\0')
                                           << Q_UINT64_C(0);
    // The length byte promises eight data bytes but only seven follow, so nothing is parsed.
    QTest::newRow("one data byte missing") << bytes("0610 08 A1A2A3A4A5A6A7") << false << 0 << 0 << QByteArray()
                                           << Q_UINT64_C(0);
    // Lengths above eight are refused even when enough bytes follow.
    QTest::newRow("length 9 refused") << bytes("0610 09 A1A2A3A4A5A6A7A8A9") << false << 0 << 0 << QByteArray()
                                      << Q_UINT64_C(0);
    QTest::newRow("no length byte") << bytes("0610") << false << 0 << 0 << QByteArray() << Q_UINT64_C(0);
    QTest::newRow("empty buffer") << QByteArray() << false << 0 << 0 << QByteArray() << Q_UINT64_C(0);
}

void TestCanRecords::extractCanMessage()
{
    QFETCH(QByteArray, buffer);
    QFETCH(bool, valid);

    const QScopedPointer<CanMessage> message(CanMessage::extract(buffer.constData(), buffer.size()));
    // A record must come back exactly when the row is valid.
    QCOMPARE(!message.isNull(), valid);
    if (!valid)
        return;

    QFETCH(int, id);
    QFETCH(int, length);
    QFETCH(QByteArray, data);
    QFETCH(quint64, value);
    QCOMPARE(int(message->id), id);
    QCOMPARE(int(message->length), length);
    QCOMPARE(memoryData(*message), data);
    QCOMPARE(message->value(), value);
    // A record spans three header bytes plus its data; for the second row that is 2 + 3 = 5 bytes,
    // "0610 02 0102".
    QCOMPARE(message->serialize(), buffer.left(length + 3));
}

void TestCanRecords::constructorClampsLength()
{
    const QByteArray source = bytes("0102030405060708090A0B0C");
    // Length 12 is cut to 8, and only eight source bytes are copied, in the order given rather
    // than reversed.
    const CanMessage message(0x0123, 12, source.constData(), false);
    QCOMPARE(int(message.length), 8);
    QCOMPARE(memoryData(message), source.left(8));

    // A null source leaves the data zeroed but keeps the stated length.
    const CanMessage noData(0x0123, 5, nullptr, true);
    QCOMPARE(int(noData.length), 5);
    QCOMPARE(memoryData(noData), QByteArray(8, '\0'));
}

void TestCanRecords::fromValueSendsMostSignificantByteFirst()
{
    // fromValue gives a full eight-byte record whose serialised data reads as the value's hex
    // digits, most significant byte first.
    const CanMessage message = CanMessage::fromValue(0x04F2, Q_UINT64_C(0x0000000741002400));
    QCOMPARE(message.serialize(), bytes("04F2 08 0000000741002400"));
    const QScopedPointer<CanMessage> parsed(CanMessage::extract(message.serialize().constData(),
                                                                 message.serialize().size()));
    QVERIFY(parsed);
    QVERIFY(*parsed == message);
}

// data[0] is the last byte on the wire; bytes beyond the length are not sent.
void TestCanRecords::recordsFilledFieldByField()
{
    CanMessage message;
    message.id = 0x0610;
    message.length = 2;
    message.data[0] = 0x02;
    message.data[1] = 0x01;
    // data[2] lies beyond length 2 and must not reach the serialised bytes.
    message.data[2] = 0xEE;
    QCOMPARE(message.serialize(), bytes("0610 02 0102"));

    AckMessage ack;
    ack.id = 0x03F0;
    ack.code = 0xFF;
    // The acknowledgement layout is identifier, extra byte, code: here 03F0, 00, FF.
    QCOMPARE(ack.serialize(), bytes("03F0 00 FF"));
}

void TestCanRecords::extractAckMessage_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QList<quint16>>("acceptedIds");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("extra");
    QTest::addColumn<int>("code");

    const QList<quint16> velk = {0x04F0};
    const QList<quint16> kelm = {0x03F0};
    // Five bytes are given but only four belong to the acknowledgement; the trailing 0B is left
    // over.
    QTest::newRow("busy reply of the radar server") << bytes("04F000FF0B") << velk << true << 0 << 255;
    QTest::newRow("refusal code and extra byte") << bytes("03F01207") << kelm << true << 0x12 << 7;
    // The same bytes as the first row are refused because 0x04F0 is not in the accepted list.
    QTest::newRow("identifier of the other variant") << bytes("04F000FF0B") << kelm << false << 0 << 0;
    QTest::newRow("three bytes") << bytes("04F000") << velk << false << 0 << 0;
}

void TestCanRecords::extractAckMessage()
{
    QFETCH(QByteArray, buffer);
    QFETCH(QList<quint16>, acceptedIds);
    QFETCH(bool, valid);

    const QScopedPointer<AckMessage> message(AckMessage::extract(buffer.constData(), buffer.size(), acceptedIds));
    QCOMPARE(!message.isNull(), valid);
    if (!valid)
        return;

    QFETCH(int, extra);
    QFETCH(int, code);
    // Each accepted list here has one identifier, so the parsed identifier must be that one.
    QCOMPARE(message->id, acceptedIds.first());
    QCOMPARE(int(message->extra), extra);
    QCOMPARE(int(message->code), code);
    QCOMPARE(message->serialize(), buffer.left(4));
}

// Any bytes, and any prefix of a valid record, either parse into a record that
// serialises back to the bytes it came from or give nothing.
void TestCanRecords::randomAndTruncatedBuffers()
{
    // A fixed seed makes every failing round repeatable.
    QRandomGenerator random(20240506);
    const QList<quint16> acceptedIds = {0x04F0, 0x03F0};
    for (int round = 0; round < 20000; ++round) {
        QByteArray buffer(int(random.bounded(16)), '\0');
        for (char &byte : buffer)
            byte = char(random.bounded(256));
        // Random length bytes would rarely be eight or less, so every fourth round forces 0 to 9,
        // covering valid lengths and the refused 9.
        if (round % 4 == 0 && buffer.size() > 2)
            buffer[2] = char(random.bounded(10));
        // Every eighth round sets an accepted acknowledgement identifier, so the acknowledgement
        // parser also gets buffers it accepts.
        if (round % 8 == 0 && buffer.size() > 1) {
            buffer[0] = char(0x04);
            buffer[1] = char(0xF0);
        }

        if (const QScopedPointer<CanMessage> message{CanMessage::extract(buffer.constData(), buffer.size())}) {
            QVERIFY(message->length <= 8);
            QCOMPARE(message->serialize(), buffer.left(message->length + 3));
        } else {
            // A refusal is allowed only for one of three reasons: under three bytes, a length
            // above eight, or fewer data bytes than the length says. For example, five bytes with
            // length 3 need six.
            QVERIFY(buffer.size() < 3 || quint8(buffer.at(2)) > 8 || buffer.size() < quint8(buffer.at(2)) + 3);
        }
        if (const QScopedPointer<AckMessage> ack{AckMessage::extract(buffer.constData(), buffer.size(), acceptedIds)})
            QCOMPARE(ack->serialize(), buffer.left(4));
    }
    // A null buffer with a nonzero size must give no record rather than be read.
    QVERIFY(!CanMessage::extract(nullptr, 100));
    QVERIFY(!AckMessage::extract(nullptr, 100, acceptedIds));
}

QTEST_GUILESS_MAIN(TestCanRecords)
#include "tst_can_records.moc"
