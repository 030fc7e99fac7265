/*
 * Checks the two serial protocol converters against packets built by RadarPacketBuilder. It covers
 * their start, stop and acknowledgement sequences, how device bytes arriving in arbitrary chunks
 * are cut into stamped client messages, how a wrong XOR byte is reported and skipped, and how
 * client commands are wrapped for the device. It also covers how a second command is refused while
 * one still waits for its response. Each test makes a fresh converter through makeConverter,
 * drives it only through handleDataFromDevice and handleDataFromClient (plus setClock where time
 * matters), and watches its signals with QSignalSpy.
 */
#include "RadarPacketBuilder.h"
#include "TessanSerialKelmProtocolConverter.h"
#include "TessanSerialVelkProtocolConverter.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using Rpb = RadarPacketBuilder;
using Chunks = QList<QByteArray>;
using Messages = QList<QByteArray>;

// Registers the chunk list type so it can be a QTest data column; Messages is the same type, so
// this one declaration covers both columns.
Q_DECLARE_METATYPE(Chunks)

namespace {

// Escape character, spliced into the expected warning text where the converter wraps the XOR bytes
// in terminal colour sequences.
const QString esc = QStringLiteral("\x1b");

// Any value other than Kelm gives the Velk converter, so the data rows only ever use the two
// enumerated versions.
std::unique_ptr<ITessanSerialConnectionConverter> makeConverter(int version)
{
    if (version == Rpb::Kelm)
        return std::make_unique<TessanSerialKelmProtocolConverter>();
    return std::make_unique<TessanSerialVelkProtocolConverter>();
}

// A distinct stamp per chunk, so a message shows which chunk completed it.
QByteArray chunkStamp(int index)
{
    // The index becomes the millisecond field of the time, so it must stay below 1000; the random
    // test wraps its chunk counter with i % 1000 for this reason.
    return Rpb::stamp(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, index), Qt::UTC));
}

void *clientId(quintptr value)
{
    // The pointer serves only as an opaque client identity, compared against the second argument
    // of sendDataToClient.
    return reinterpret_cast<void *>(value);
}

const char *versionName(int version)
{
    return version == Rpb::Kelm ? "Kelm" : "Velk";
}

} // namespace

class TestFraming : public QObject
{
    Q_OBJECT

private slots:
    void sequences_data();
    void sequences();
    void deviceStream_data();
    void deviceStream();
    void wrongXor_data();
    void wrongXor();
    void responsesGoToRequestingClient();
    void commandPacket_data();
    void commandPacket();
    void rejectWindow_data();
    void rejectWindow();
    void randomStreamIsHarmless_data();
    void randomStreamIsHarmless();
};

void TestFraming::sequences_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("Velk") << int(Rpb::Velk);
    QTest::newRow("Kelm") << int(Rpb::Kelm);
}

void TestFraming::sequences()
{
    QFETCH(int, version);
    const auto converter = makeConverter(version);
    QCOMPARE(converter->startSeqCommand(), Rpb::startCommand(version));
    QCOMPARE(converter->startSeqResponse(), Rpb::startResponse(version));
    QCOMPARE(converter->startSeqRadarData(), Rpb::startData(version));
    QCOMPARE(converter->stopSeqCommand(), Rpb::stopCommand(version));
    QCOMPARE(converter->stopSeqResponse(), Rpb::stopResponse(version));
    QCOMPARE(converter->stopSeqRadarData(), Rpb::stopData(version));
    QCOMPARE(converter->idSeqAckMessage(), Rpb::ackId(version));
}

void TestFraming::deviceStream_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<Chunks>("chunks");
    // Each message: stamp of the chunk that completed it, then the packet content.
    QTest::addColumn<Messages>("expected");

    const QByteArray a = QByteArray::fromHex("0102030405060708090a0b0c0d");
    const QByteArray b = QByteArray::fromHex("f0e0d0c0");
    const QByteArray garbage = QByteArray::fromHex("00ffeeaa55");

    // Every row below is generated once per protocol, its tag prefixed with the version name.
    for (const int v : {int(Rpb::Velk), int(Rpb::Kelm)}) {
        const auto row = [v](const char *tag) -> QTestData & {
            return QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(versionName(v)), QLatin1String(tag))));
        };
        // pa and pb are data packets; ra is a response packet carrying the same content as pa, so
        // both kinds must yield the message a.
        const QByteArray pa = Rpb::dataPacket(v, a);
        const QByteArray pb = Rpb::dataPacket(v, b);
        const QByteArray ra = Rpb::responsePacket(v, a);

        row("one packet") << v << Chunks{pa} << Messages{chunkStamp(0) + a};
        // The packet is complete only once the third chunk arrives, so its message carries
        // chunkStamp(2), not the stamp of the chunk where it began.
        row("split over three chunks") << v << Chunks{pa.left(3), pa.mid(3, 7), pa.mid(10)}
                                       << Messages{chunkStamp(2) + a};
        row("two packets in one chunk") << v << Chunks{pa + pb} << Messages{chunkStamp(0) + a, chunkStamp(0) + b};
        // The first 6 bytes of pb wait in the buffer until chunk 1 brings the rest, so b gets
        // stamp 1 while a keeps stamp 0.
        row("second packet completes in next chunk") << v << Chunks{pa + pb.left(6), pb.mid(6)}
                                                      << Messages{chunkStamp(0) + a, chunkStamp(1) + b};
        // Garbage before, between and after packets is dropped without producing any message.
        row("garbage around packets") << v << Chunks{garbage + pa + garbage, garbage + pb}
                                      << Messages{chunkStamp(0) + a, chunkStamp(1) + b};
        // Stop sequences with no packet open are skipped, and the packet after them comes through
        // unchanged.
        row("stray stop sequences") << v << Chunks{Rpb::stopData(v) + Rpb::stopResponse(v) + pa}
                                    << Messages{chunkStamp(0) + a};
        // An empty packet still yields a message made of the stamp alone.
        row("empty packet") << v << Chunks{Rpb::startData(v) + Rpb::stopData(v)} << Messages{chunkStamp(0)};
        // One byte short: nothing is emitted and the bytes stay buffered for a later chunk.
        row("incomplete packet waits") << v << Chunks{pa.left(pa.size() - 1)} << Messages{};
        // Responses and data packets leave in stream order, whichever kind comes first.
        row("response starting first comes first") << v << Chunks{ra + pb} << Messages{chunkStamp(0) + a, chunkStamp(0) + b};
        row("data starting first comes first") << v << Chunks{pb + ra} << Messages{chunkStamp(0) + b, chunkStamp(0) + a};
        // The first 5 bytes of the response do not hold back the complete data packet in front of
        // them.
        row("complete data before incomplete response")
            << v << Chunks{pb + ra.left(5), ra.mid(5)} << Messages{chunkStamp(0) + b, chunkStamp(1) + a};
        // The same bytes give the same packets however they are split into chunks.
        const QByteArray rb = Rpb::responsePacket(v, b);
        // A response start with no stop before a data packet does not swallow it: a comes through,
        // then the response b.
        row("stray response start before data and response") << v << Chunks{Rpb::startResponse(v) + pa + rb}
                                                              << Messages{chunkStamp(0) + a, chunkStamp(0) + b};
        // Same bytes, split after the data packet: the same two messages, only b now carries chunk
        // 1's stamp.
        row("stray response start, split after the data")
            << v << Chunks{Rpb::startResponse(v) + pa, rb} << Messages{chunkStamp(0) + a, chunkStamp(1) + b};
        // The start of a response abandons the unfinished data packet, whose garbage is never
        // delivered; the response and the data packet after it follow in order.
        row("data cut short before a response") << v << Chunks{Rpb::startData(v) + garbage + rb + pa}
                                                << Messages{chunkStamp(0) + b, chunkStamp(0) + a};

        // A start sequence right at the end of the leftover: 1024 bytes are kept, 1025 are not.
        const QByteArray noise1020(1020, char(0x11));
        // 1020 noise bytes plus the first 4 packet bytes leave exactly 1024 unconsumed bytes after
        // chunk 0; they are kept, so chunk 1 completes the packet.
        row("1024 leftover bytes kept") << v << Chunks{noise1020 + pa.left(4), pa.mid(4)}
                                        << Messages{chunkStamp(1) + a};
        // One more noise byte makes 1025: the leftover is discarded, the packet start is lost with
        // it, and the tail in chunk 1 yields nothing.
        row("1025 leftover bytes dropped") << v << Chunks{noise1020 + char(0x11) + pa.left(4), pa.mid(4)}
                                           << Messages{};
        // A 2000-byte payload, longer than the leftover limit, still passes when it arrives whole
        // in one chunk.
        row("long packet cut before the limit applies") << v << Chunks{Rpb::dataPacket(v, QByteArray(2000, char(0x22)))}
                                                        << Messages{chunkStamp(0) + QByteArray(2000, char(0x22))};

        // A 1 MiB chunk of short packets, data and responses mixed, with an incomplete tail.
        QByteArray big;
        Messages bigExpected;
        // Appends packets until the buffer reaches 1 MiB; each content is the decimal counter, and
        // i % 7 == 3 makes every seventh packet a response so the two kinds interleave.
        for (int i = 0; big.size() < 1024 * 1024; ++i) {
            const QByteArray content = QByteArray::number(i);
            big += (i % 7 == 3) ? Rpb::responsePacket(v, content) : Rpb::dataPacket(v, content);
            bigExpected << chunkStamp(0) + content;
        }
        // Every packet of the big chunk carries stamp 0; pa, split after 5 bytes, completes only
        // in chunk 1 and so comes last.
        row("1 MiB of short packets in one chunk") << v << Chunks{big + pa.left(5), pa.mid(5)}
                                                    << bigExpected + Messages{chunkStamp(1) + a};
    }

    // Literal bytes instead of the builder, so the converter is also checked against fixed input
    // and not only against what the builder makes.
    const QByteArray velkKnown = QByteArray::fromHex("acbcccdc112233aebecede");
    QTest::newRow("Velk: known packet 11 22") << int(Rpb::Velk) << Chunks{velkKnown}
                                              << Messages{chunkStamp(0) + QByteArray::fromHex("1122")};
}

void TestFraming::deviceStream()
{
    QFETCH(int, version);
    QFETCH(Chunks, chunks);
    QFETCH(Messages, expected);

    const auto converter = makeConverter(version);
    QSignalSpy toClient(converter.get(), &ITessanDataConverter::sendDataToClient);
    QSignalSpy online(converter.get(), &ITessanDataConverter::online);
    QSignalSpy toDevice(converter.get(), &ITessanDataConverter::sendDataToDevice);

    // Chunk i is handed over with chunkStamp(i), matching the stamps the expected messages were
    // built with.
    for (int i = 0; i < chunks.size(); ++i)
        converter->handleDataFromDevice(chunkStamp(i), chunks.at(i));

    Messages received;
    for (const QList<QVariant> &signal : qAsConst(toClient)) {
        received.append(signal.at(0).toByteArray());
        // Device data that answers no pending command is addressed to no client, so every message
        // here carries a null client.
        QCOMPARE(signal.at(1).value<void *>(), nullptr);
    }
    QCOMPARE(received, expected);
    // One online signal per delivered message, and the converter never writes back to the device
    // for incoming data.
    QCOMPARE(online.count(), expected.size());
    QCOMPARE(toDevice.count(), 0);
}

void TestFraming::wrongXor_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("debug");

    // Template for the converter's warning: %1 is the escape character, %2 the expected and %3 the
    // received XOR byte, both in hex.
    const QString warning = QStringLiteral("Wrong XOR byte: expected 0x%1[35m%2%1[0m, got 0x%1[35m%3%1[0m.");
    QTest::newRow("Velk: 11 22 with 34") << int(Rpb::Velk) << QByteArray::fromHex("acbcccdc112234aebecede")
                                         << warning.arg(esc, QStringLiteral("33"), QStringLiteral("34"))
                                         << QStringLiteral("Message with wrong XOR byte: 11 22 34.");
    QTest::newRow("Kelm: response ab with 00") << int(Rpb::Kelm) << QByteArray::fromHex("babbbcbdab00fafbfcfd")
                                               << warning.arg(esc, QStringLiteral("ab"), QStringLiteral("00"))
                                               << QStringLiteral("Message with wrong XOR byte: ab 00.");
}

void TestFraming::wrongXor()
{
    QFETCH(int, version);
    QFETCH(QByteArray, packet);
    QFETCH(QString, warning);
    QFETCH(QString, debug);

    const auto converter = makeConverter(version);
    QSignalSpy toClient(converter.get(), &ITessanDataConverter::sendDataToClient);
    QSignalSpy online(converter.get(), &ITessanDataConverter::online);

    // ignoreMessage also fails the test if the line is never logged, so both the warning and the
    // debug dump are required.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(debug));
    // The packet with the wrong XOR byte yields neither a message nor an online signal.
    converter->handleDataFromDevice(chunkStamp(0), packet);
    QCOMPARE(toClient.count(), 0);
    QCOMPARE(online.count(), 0);

    // The stream goes on with the next packet.
    converter->handleDataFromDevice(chunkStamp(1), Rpb::dataPacket(version, "ok"));
    QCOMPARE(toClient.count(), 1);
    QCOMPARE(toClient.at(0).at(0).toByteArray(), chunkStamp(1) + "ok");
}

void TestFraming::responsesGoToRequestingClient()
{
    TessanSerialVelkProtocolConverter converter;
    QSignalSpy toClient(&converter, &ITessanDataConverter::sendDataToClient);
    const QByteArray stamp = chunkStamp(0);

    // A response before any accepted command has no requester: all clients get it.
    converter.handleDataFromDevice(stamp, Rpb::responsePacket(Rpb::Velk, "r0"));
    converter.handleDataFromClient("c1", clientId(0x10));
    // The data packet goes to every client; the response right after it goes to c1, whose command
    // is pending.
    converter.handleDataFromDevice(stamp, Rpb::dataPacket(Rpb::Velk, "d1") + Rpb::responsePacket(Rpb::Velk, "r1"));
    // A response with a wrong XOR byte still ends the wait: the next command is accepted.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Wrong XOR byte")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Message with wrong XOR byte")));
    converter.handleDataFromClient("c2", clientId(0x20));
    // This payload fails the XOR check, so nothing is delivered, yet the wait still ends and c3
    // below is forwarded instead of refused.
    converter.handleDataFromDevice(stamp, Rpb::startResponse(Rpb::Velk) + "bad" + Rpb::stopResponse(Rpb::Velk));
    converter.handleDataFromClient("c3", clientId(0x30));
    converter.handleDataFromDevice(stamp, Rpb::responsePacket(Rpb::Velk, "r3"));
    // A later unsolicited response goes to the last requester.
    converter.handleDataFromDevice(stamp, Rpb::responsePacket(Rpb::Velk, "r4"));

    // The bad response and the commands produce no entries; commands go to the device, which this
    // test does not watch.
    const QList<QPair<QByteArray, void *>> expected = {
        {stamp + "r0", nullptr},
        {stamp + "d1", nullptr},
        {stamp + "r1", clientId(0x10)},
        {stamp + "r3", clientId(0x30)},
        {stamp + "r4", clientId(0x30)},
    };
    QCOMPARE(toClient.count(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(toClient.at(i).at(0).toByteArray(), expected.at(i).first);
        QCOMPARE(toClient.at(i).at(1).value<void *>(), expected.at(i).second);
    }
}

void TestFraming::commandPacket_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("packet");

    // Expected packets are literal device bytes; the empty-message row shows that an empty command
    // still yields a complete packet.
    QTest::newRow("Velk 01 02") << int(Rpb::Velk) << QByteArray::fromHex("0102")
                                << QByteArray::fromHex("ffffffffaabacada010203adbdcddd");
    QTest::newRow("Kelm 01 02") << int(Rpb::Kelm) << QByteArray::fromHex("0102")
                                << QByteArray::fromHex("ffffffffaaabacad010203dadbdcdd");
    QTest::newRow("Velk empty message") << int(Rpb::Velk) << QByteArray()
                                        << QByteArray::fromHex("ffffffffaabacada00adbdcddd");
    const QByteArray record = QByteArray::fromHex("0400000000112233445566778899");
    // This row compares against the builder rather than literals, for a longer record-shaped
    // message.
    QTest::newRow("Kelm record") << int(Rpb::Kelm) << record << Rpb::commandPacket(Rpb::Kelm, record);
}

void TestFraming::commandPacket()
{
    QFETCH(int, version);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, packet);

    const auto converter = makeConverter(version);
    QSignalSpy toDevice(converter.get(), &ITessanDataConverter::sendDataToDevice);
    QSignalSpy toClient(converter.get(), &ITessanDataConverter::sendDataToClient);
    // One command gives exactly one device packet and, with nothing pending, no refusal to the
    // client.
    converter->handleDataFromClient(message, clientId(0x10));
    QCOMPARE(toDevice.count(), 1);
    QCOMPARE(toDevice.at(0).at(0).toByteArray(), packet);
    QCOMPARE(toClient.count(), 0);
}

void TestFraming::rejectWindow_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<qint64>("secondAfterMs");
    QTest::addColumn<bool>("responseBetween");
    QTest::addColumn<bool>("rejected");

    // A second command within 2500 ms of the first, inclusive, is refused unless a response
    // arrived in between; at 2501 ms it is forwarded.
    QTest::newRow("Velk: at once") << int(Rpb::Velk) << qint64(0) << false << true;
    QTest::newRow("Velk: at 2500 ms") << int(Rpb::Velk) << qint64(2500) << false << true;
    QTest::newRow("Velk: at 2501 ms") << int(Rpb::Velk) << qint64(2501) << false << false;
    QTest::newRow("Velk: after the response") << int(Rpb::Velk) << qint64(10) << true << false;
    QTest::newRow("Kelm: at 2500 ms") << int(Rpb::Kelm) << qint64(2500) << false << true;
    QTest::newRow("Kelm: at 2501 ms") << int(Rpb::Kelm) << qint64(2501) << false << false;
}

void TestFraming::rejectWindow()
{
    QFETCH(int, version);
    QFETCH(qint64, secondAfterMs);
    QFETCH(bool, responseBetween);
    QFETCH(bool, rejected);

    qint64 now = 1000000;
    const auto converter = makeConverter(version);
    // Fake clock: the lambda reads now by reference, so moving now below moves the converter's
    // time.
    converter->setClock([&now] { return now; });
    QSignalSpy toDevice(converter.get(), &ITessanDataConverter::sendDataToDevice);
    QSignalSpy toClient(converter.get(), &ITessanDataConverter::sendDataToClient);

    converter->handleDataFromClient("first", clientId(0x10));
    if (responseBetween)
        converter->handleDataFromDevice(chunkStamp(0), Rpb::responsePacket(version, "ack"));
    // Drops the forwarded ack so that, when a refusal is sent, it is entry 0.
    toClient.clear();
    now += secondAfterMs;
    converter->handleDataFromClient("second", clientId(0x20));

    if (rejected) {
        // Only the first command reached the device; the second was answered with the refusal
        // instead.
        QCOMPARE(toDevice.count(), 1);
        QCOMPARE(toClient.count(), 1);
        // The refusal goes to the second client only, addressed by its identity.
        QCOMPARE(toClient.at(0).at(0).toByteArray(), Rpb::rejectMessage(version));
        QCOMPARE(toClient.at(0).at(1).value<void *>(), clientId(0x20));
        // The refusal does not touch the pending command: its response still reaches the first client.
        converter->handleDataFromDevice(chunkStamp(1), Rpb::responsePacket(version, "ack"));
        QCOMPARE(toClient.at(1).at(1).value<void *>(), clientId(0x10));
    } else {
        QCOMPARE(toDevice.count(), 2);
        // Forwarded, the second command is wrapped exactly as the builder wraps it, and no client
        // hears anything.
        QCOMPARE(toDevice.at(1).at(0).toByteArray(), Rpb::commandPacket(version, "second"));
        QCOMPARE(toClient.count(), 0);
    }
}

void TestFraming::randomStreamIsHarmless_data()
{
    // Reuses the version column and the two rows of sequences_data.
    sequences_data();
}

// Random chunks, rich in sequence bytes, with good packets among them: nothing
// breaks, every message carries a stamp, and the stream recovers afterwards.
void TestFraming::randomStreamIsHarmless()
{
    QFETCH(int, version);
    const auto converter = makeConverter(version);
    QSignalSpy toClient(converter.get(), &ITessanDataConverter::sendDataToClient);

    // Bytes from every start and stop sequence plus three others, so random chunks are full of
    // partial and false sequences.
    const QByteArray alphabet = Rpb::startData(version) + Rpb::stopData(version) + Rpb::startResponse(version)
        + Rpb::stopResponse(version) + QByteArray::fromHex("00ff11");
    // Fixed seed, so every run sees the same stream.
    QRandomGenerator random(20240305);
    // Silences the log while the random stream triggers framing and XOR reports; the previous
    // handler is put back after the loop.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    for (int i = 0; i < 3000; ++i) {
        QByteArray chunk;
        // Chunks of 0 to 299 random bytes.
        const int size = int(random.bounded(300));
        for (int j = 0; j < size; ++j)
            chunk.append(alphabet.at(int(random.bounded(alphabet.size()))));
        // One chunk in four gets a well-formed data packet appended, its content the first 0 to 19
        // bytes of that chunk.
        if (random.bounded(4) == 0)
            chunk.append(Rpb::dataPacket(version, chunk.left(int(random.bounded(20)))));
        // i % 1000 keeps the chunk index inside the stamp's millisecond range.
        converter->handleDataFromDevice(chunkStamp(i % 1000), chunk);
    }
    qInstallMessageHandler(previous);

    QVERIFY(!toClient.isEmpty());
    for (const QList<QVariant> &signal : qAsConst(toClient))
        QVERIFY(signal.at(0).toByteArray().startsWith("#DT"));

    // Stop sequences end whatever was left half open; then a clean packet comes through alone.
    converter->handleDataFromDevice(chunkStamp(0), Rpb::stopData(version) + Rpb::stopResponse(version));
    // Forgets earlier messages so only the clean packet's result is counted.
    toClient.clear();
    // Silenced again in case the clean packet triggers a log line after the random stream.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    converter->handleDataFromDevice(chunkStamp(1), Rpb::dataPacket(version, "clean"));
    qInstallMessageHandler(previous);
    // Exactly one message, with the clean packet's own stamp and content.
    QCOMPARE(toClient.count(), 1);
    QCOMPARE(toClient.at(0).at(0).toByteArray(), chunkStamp(1) + "clean");
}

QTEST_GUILESS_MAIN(TestFraming)
#include "tst_framing.moc"
