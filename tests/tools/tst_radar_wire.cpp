/*
 * Checks the radar wire format without running a program: the bit packing of road object values
 * and counters, CAN record serialization and extraction, the frame content RadarFrameEncoder
 * builds, and how RadarPacketFramer wraps outgoing data and response packets and cuts incoming
 * command packets from a byte stream. Every slot is data driven, with expected bytes written as
 * hex, and encoder output is checked both as numbers and, through CanRecord, as bytes.
 */
#include "CanRecord.h"
#include "RadarFrameEncoder.h"
#include "RadarPacketFramer.h"
#include "RadarProtocol.h"

#include <QtTest>

namespace {

QByteArray hex(const char *text)
{
    // QByteArray::fromHex skips characters that are no hex digits, so the texts must be plain hex.
    return QByteArray::fromHex(text);
}

} // namespace

class TestRadarWire : public QObject
{
    Q_OBJECT

private slots:
    void roadObjectValue_data();
    void roadObjectValue();
    void roadObjectRecordBytes();
    void counterValue_data();
    void counterValue();
    void frameContent_data();
    void frameContent();
    void canRecordExtract_data();
    void canRecordExtract();
    void packets_data();
    void packets();
    void commandPackets_data();
    void commandPackets();
};

void TestRadarWire::roadObjectValue_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<double>("length");
    QTest::addColumn<double>("ySpeed");
    QTest::addColumn<double>("xSpeed");
    QTest::addColumn<double>("yRange");
    QTest::addColumn<double>("xRange");
    QTest::addColumn<quint64>("value");

    // The same inputs and value are checked as serialized bytes in roadObjectRecordBytes.
    QTest::newRow("worked example") << 5 << 4.0 << 15.0 << -5.0 << 64.0 << -6.4 << Q_UINT64_C(0x14524B3CE8FA1F9C);
    // The expected values put the id at bit 58, length at 50, ySpeed at 39, xSpeed at 28, yRange
    // at 14 and xRange at 0; zero speeds encode as 1024, zero ranges as 8192 and zero length as 0.
    QTest::newRow("all zero values sit on the offsets")
        << 0 << 0.0 << 0.0 << 0.0 << 0.0 << 0.0
        << ((Q_UINT64_C(1024) << 39) | (Q_UINT64_C(1024) << 28) | (Q_UINT64_C(8192) << 14) | 8192);
    // Speeds move in steps of 0.1 and ranges of 0.064, with half steps rounded away from zero:
    // 0.05 gives 1024 + 1, -0.05 gives 1024 - 1, 0.032 gives 8193 and -0.032 gives 8191.
    QTest::newRow("halves round away from zero")
        << 0 << 0.1 << 0.05 << -0.05 << 0.032 << -0.032
        << ((Q_UINT64_C(1) << 50) | (Q_UINT64_C(1025) << 39) | (Q_UINT64_C(1023) << 28) | (Q_UINT64_C(8193) << 14)
            | 8191);
    // Values beyond the top of every field saturate, so every bit is set, id 63 included.
    QTest::newRow("above every range saturates") << 63 << 60.0 << 200.0 << 200.0 << 1000.0 << 1000.0
                                                 << ~Q_UINT64_C(0);
    QTest::newRow("below every range saturates") << 0 << -1.0 << -200.0 << -200.0 << -1000.0 << -1000.0
                                                 << Q_UINT64_C(0);
    // Id 69 keeps only its low six bits, 5; -102.4 and -524.288 encode as 0, while 102.3 and
    // 524.224 reach the field maxima 2047 and 16383.
    QTest::newRow("id keeps its six bits") << 64 + 5 << 0.0 << -102.4 << 102.3 << -524.288 << 524.224
                                           << ((Q_UINT64_C(5) << 58) | (Q_UINT64_C(2047) << 28) | 16383);
}

void TestRadarWire::roadObjectValue()
{
    QFETCH(int, id);
    QFETCH(double, length);
    QFETCH(double, ySpeed);
    QFETCH(double, xSpeed);
    QFETCH(double, yRange);
    QFETCH(double, xRange);
    QFETCH(quint64, value);

    // Compared as hex text so a failure shows which field differs.
    QCOMPARE(QString::number(RadarFrameEncoder::roadObjectValue(quint8(id), length, ySpeed, xSpeed, yRange, xRange), 16),
             QString::number(value, 16));
}

void TestRadarWire::roadObjectRecordBytes()
{
    RoadScene::Object object;
    object.id = 5;
    object.length = 4.0;
    object.ySpeed = 15.0;
    object.xSpeed = -5.0;
    object.yRange = 64.0;
    object.xRange = -6.4;
    // Serialized as the id high byte first, one length byte, then the value most significant byte
    // first: 06 10, 08, then 14 52 ... 9c.
    const CanRecord record(RadarProtocol(RadarProtocol::Velk).roadObjectCanIdMin(),
                           RadarFrameEncoder::roadObjectValue(object));
    QCOMPARE(record.serialize().toHex(' '), QByteArray("06 10 08 14 52 4b 3c e8 fa 1f 9c"));
}

void TestRadarWire::counterValue_data()
{
    QTest::addColumn<quint32>("counter");
    QTest::addColumn<QByteArray>("data");

    // The counter fills the first four data bytes high byte first and the rest stay zero: 86400000
    // is 0x05265C00.
    QTest::newRow("one day of uptime") << quint32(86400000) << hex("05265C0000000000");
    // 90061001 ms is 0x055E38C9.
    QTest::newRow("1 d 1 h 1 min 1 s 1 ms") << quint32(90061001) << hex("055E38C900000000");
    QTest::newRow("largest cycle number") << quint32(0xFFFFFFFF) << hex("FFFFFFFF00000000");
}

void TestRadarWire::counterValue()
{
    QFETCH(quint32, counter);
    QFETCH(QByteArray, data);

    const CanRecord record(0x600, RadarFrameEncoder::counterValue(counter));
    // Only the data bytes after the header are compared, so the id 0x600 plays no part.
    QCOMPARE(record.serialize().mid(CanRecord::s_headerSize).toHex(' '), data.toHex(' '));
}

void TestRadarWire::frameContent_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("objects");

    QTest::newRow("Velk, three objects") << int(RadarProtocol::Velk) << 3;
    QTest::newRow("Kelm, three objects") << int(RadarProtocol::Kelm) << 3;
    QTest::newRow("Velk, empty road") << int(RadarProtocol::Velk) << 0;
    // A full road checks that every object id stays within roadObjectCanIdMax.
    QTest::newRow("Kelm, full road") << int(RadarProtocol::Kelm) << RoadScene::s_maxObjects;
}

void TestRadarWire::frameContent()
{
    QFETCH(int, protocol);
    QFETCH(int, objects);

    const RadarProtocol radar(static_cast<RadarProtocol::Version>(protocol));
    const RoadScene scene(objects);
    // 1234 is found below in the object control record and 5678 in the sensor control record.
    const QByteArray content = RadarFrameEncoder::frameContent(radar, 1234, 5678, scene.objects());

    QVector<CanRecord> records;
    int offset = 0;
    CanRecord record;
    // Walks the content record by record; the walk must stop exactly at its end, so no stray bytes
    // follow the last record.
    while (CanRecord::extract(content, offset, &record)) {
        records.append(record);
        offset += record.size();
    }
    QCOMPARE(offset, content.size());
    // The three control records come first, even on an empty road.
    QCOMPARE(records.size(), 3 + objects);
    for (const CanRecord &r : qAsConst(records))
        QCOMPARE(int(r.length()), 8);
    QCOMPARE(records.at(0).id(), radar.synchronizationCanId());
    QCOMPARE(records.at(1).id(), radar.sensorControlCanId());
    // Counters sit in the upper 32 bits of the value.
    QCOMPARE(records.at(1).value() >> 32, Q_UINT64_C(5678));
    QCOMPARE(records.at(2).id(), radar.objectControlCanId());
    QCOMPARE(records.at(2).value() >> 32, Q_UINT64_C(1234));
    for (int i = 0; i < objects; ++i) {
        const CanRecord &object = records.at(3 + i);
        QCOMPARE(int(object.id()), radar.roadObjectCanIdMin() + i);
        QVERIFY(object.id() <= radar.roadObjectCanIdMax());
        // Each object record holds what roadObjectValue gives for the scene object at the same
        // position.
        QCOMPARE(object.value(), RadarFrameEncoder::roadObjectValue(scene.objects().at(i)));
    }
}

void TestRadarWire::canRecordExtract_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("extracted");
    QTest::addColumn<int>("size");

    // The third byte is the data length; the record is 3 + length bytes and anything after it is
    // left alone.
    QTest::newRow("full record, trailing bytes ignored") << hex("061008A1A2A3A4A5A6A7A8FFFF") << true << 11;
    QTest::newRow("one data byte missing") << hex("061008A1A2A3A4A5A6A7") << false << 0;
    // A length above 8 is refused even though enough bytes follow.
    QTest::newRow("length above 8") << hex("061009A1A2A3A4A5A6A7A8A9") << false << 0;
    // A zero length gives a three-byte record with no data.
    QTest::newRow("no data bytes") << hex("061000") << true << 3;
    QTest::newRow("header cut short") << hex("0610") << false << 0;
}

void TestRadarWire::canRecordExtract()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, extracted);
    QFETCH(int, size);

    CanRecord record;
    QCOMPARE(CanRecord::extract(bytes, 0, &record), extracted);
    if (!extracted)
        return;
    QCOMPARE(record.size(), size);
    QCOMPARE(record.id(), quint16(0x0610));
    // Serializing the extracted record must give back its bytes exactly.
    QCOMPARE(record.serialize(), bytes.left(size));
}

void TestRadarWire::packets_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("response");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("packet");

    const int velk = RadarProtocol::Velk;
    const int kelm = RadarProtocol::Kelm;
    // Four leading bytes, the content, the XOR of the content bytes, four trailing bytes: 11 xor
    // 22 is 33.
    QTest::newRow("Velk data") << velk << false << hex("1122") << hex("ACBCCCDC112233AEBECEDE");
    QTest::newRow("Kelm data") << kelm << false << hex("1122") << hex("CACBCCCD112233EAEBECED");
    // Responses use other leading and trailing bytes than data packets; the XOR of 04 F0 00 00 is
    // F4.
    QTest::newRow("Velk response") << velk << true << hex("04F00000") << hex("ABBBCBDB04F00000F4AFBFCFDF");
    QTest::newRow("Kelm response") << kelm << true << hex("03F00000") << hex("BABBBCBD03F00000F3FAFBFCFD");
    // The XOR of no bytes is 00.
    QTest::newRow("empty data packet still has its XOR byte") << velk << false << QByteArray()
                                                              << hex("ACBCCCDC00AEBECEDE");
}

void TestRadarWire::packets()
{
    QFETCH(int, protocol);
    QFETCH(bool, response);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, packet);

    const RadarPacketFramer framer{RadarProtocol(static_cast<RadarProtocol::Version>(protocol))};
    const QByteArray built = response ? framer.responsePacket(content) : framer.radarDataPacket(content);
    QCOMPARE(built.toHex(' '), packet.toHex(' '));
}

void TestRadarWire::commandPackets_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<QString>("xorOk"); // one letter per packet: y good, n wrong, e too short to hold an XOR byte
    QTest::addColumn<int>("discarded");

    const int velk = RadarProtocol::Velk;
    // Four FF bytes, four leading bytes, message 01 02, its XOR 03 and four trailing bytes.
    const QByteArray packet = hex("FFFFFFFFAABACADA010203ADBDCDDD");
    const QByteArray runaway(1100, '\x11');

    // The FF bytes before the packet do not count as discarded.
    QTest::newRow("one packet with wake-up bytes") << velk << QByteArrayList{packet} << QByteArrayList{hex("0102")}
                                                   << "y" << 0;
    // A packet may be split at any byte; the framer keeps the partial bytes between calls.
    QTest::newRow("split over three chunks")
        << velk << QByteArrayList{packet.left(6), packet.mid(6, 5), packet.mid(11)} << QByteArrayList{hex("0102")}
        << "y" << 0;
    QTest::newRow("two packets in one chunk") << velk << QByteArrayList{packet + hex("AABACADA0505ADBDCDDD")}
                                              << QByteArrayList{hex("0102"), hex("05")} << "yy" << 0;
    // The three bytes before the leading sequence are discarded.
    QTest::newRow("garbage before the packet") << velk << QByteArrayList{hex("123456") + packet}
                                               << QByteArrayList{hex("0102")} << "y" << 3;
    // A wrong XOR byte still yields the message, but it is not valid.
    QTest::newRow("wrong XOR byte") << velk << QByteArrayList{hex("AABACADA010204ADBDCDDD")}
                                    << QByteArrayList{hex("0102")} << "n" << 0;
    // With no message there is no XOR byte, so the packet is neither complete nor valid.
    QTest::newRow("empty packet") << velk << QByteArrayList{hex("AABACADAADBDCDDD")} << QByteArrayList{QByteArray()}
                                  << "e" << 0;
    // A packet cut short by a new leading sequence loses its six bytes; the whole packet after it
    // is still read.
    QTest::newRow("truncated packet, then a whole one") << velk << QByteArrayList{hex("AABACADA0102") + packet}
                                                        << QByteArrayList{hex("0102")} << "y" << 6;
    // Trailing bytes with no packet before them count as four discarded bytes.
    QTest::newRow("stray stop sequence") << velk << QByteArrayList{hex("ADBDCDDD") + packet}
                                         << QByteArrayList{hex("0102")} << "y" << 4;
    // A packet that grows to 1100 bytes without trailing bytes is dropped with its four leading
    // bytes, and the packet in the next chunk is still found.
    QTest::newRow("runaway packet is dropped, the next one is read")
        << velk << QByteArrayList{hex("AABACADA") + runaway, packet} << QByteArrayList{hex("0102")} << "y"
        << 4 + runaway.size();
    QTest::newRow("Kelm packet") << int(RadarProtocol::Kelm)
                                 << QByteArrayList{hex("FFFFFFFFAAABACAD010203DADBDCDD")}
                                 << QByteArrayList{hex("0102")} << "y" << 0;
    // A Velk packet on a Kelm line yields no message, and 8 of its bytes count as discarded.
    QTest::newRow("Velk packet on a Kelm line is garbage")
        << int(RadarProtocol::Kelm) << QByteArrayList{packet} << QByteArrayList{} << "" << 8;
}

void TestRadarWire::commandPackets()
{
    QFETCH(int, protocol);
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, messages);
    QFETCH(QString, xorOk);
    QFETCH(int, discarded);

    RadarPacketFramer framer{RadarProtocol(static_cast<RadarProtocol::Version>(protocol))};
    QVector<RadarPacketFramer::CommandPacket> packets;
    int dropped = 0;
    for (const QByteArray &chunk : qAsConst(chunks)) {
        // Packets and discarded counts are gathered after every chunk, as a stream reader would
        // take them.
        packets += framer.appendReceived(chunk);
        dropped += framer.takeDiscardedCount();
    }

    QCOMPARE(packets.size(), messages.size());
    for (int i = 0; i < packets.size(); ++i) {
        QCOMPARE(packets.at(i).message.toHex(' '), messages.at(i).toHex(' '));
        // Every letter but 'e' means the packet was complete; only 'y' means it is valid.
        QCOMPARE(packets.at(i).complete, xorOk.at(i) != QLatin1Char('e'));
        QCOMPARE(packets.at(i).isValid(), xorOk.at(i) == QLatin1Char('y'));
    }
    QCOMPARE(dropped, discarded);
}

QTEST_GUILESS_MAIN(TestRadarWire)
#include "tst_radar_wire.moc"
