/*
 * Tests how the Velk and Kelm serial protocol clients decode radar data messages. Payloads are
 * built from records by RadarMessageBuilder and given either straight to doHandleRadarDataMessage
 * or through feed with a RadarPacketBuilder time stamp in front. Most cases start from
 * primedClient, which first drives the radar state to working. ClientSignalLog records the emitted
 * signals, and the tests compare the decode result, the signal text in order, the frame and
 * per-identifier statistics, the ageing of stored objects and the UDT response groups. A last test
 * feeds every prefix of a full message and thousands of seeded random messages and checks that
 * each result stays between -1 and 2.
 */
#include "ClientProbe.h"
#include "ClientSignalLog.h"
#include "RadarMessageBuilder.h"
#include "RadarPacketBuilder.h"
#include "TessanSerialKelmProtocolClient.h"
#include "TessanSerialVelkProtocolClient.h"

#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QtTest>

#include <memory>

namespace {

using VelkProbe = ClientProbe<TessanSerialVelkProtocolClient>;
using KelmProbe = ClientProbe<TessanSerialKelmProtocolClient>;
using R = RadarMessageBuilder;

// Fixed UTC frame time. It goes into every stamp and is the value expected back from
// frameDateTimeUtc and with each object.
const QDateTime s_frameTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
// primedClient feeds cycle numbers 1000, 1001 and 1002. Repeating 1002 is therefore an unchanged
// cycle (result 1, busy), and 1003 is a new one (result 2, working).
const quint32 s_primedCycle = 1002;

// Velk identifiers; the Kelm ones are 0x100 lower.
constexpr quint16 s_velkSync = 0x3FF;
constexpr quint16 s_velkUptime = 0x600;
constexpr quint16 s_velkCycle = 0x601;
constexpr quint16 s_velkObject = 0x610;
// On Velk, 0x500 carries UDT responses. On Kelm, the same identifier is decoded as sensor control,
// as the decodeMessage rows show.
constexpr quint16 s_velkUdt = 0x500;

// QByteArray::fromHex skips characters that are not hex digits, so spaced strings such as the
// command bytes in the client tests also parse.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// The eight data bytes are the ones expected to decode to objectData(5,-5,15,-6.4,64,4). Passing
// another identifier probes the edges of the road-object range, for example 0x64F accepted and
// 0x650 rejected.
QByteArray exampleObject(quint16 id = s_velkObject)
{
    return R::record(id, hex("14524B3CE8FA1F9C"));
}

// An all-zero synchronization record. It decodes with result 1 and emits no signal, which makes it
// a neutral filler in the statistics and ageing tests.
QByteArray sync()
{
    return R::record(s_velkSync, Q_UINT64_C(0));
}

// Builds the three consecutive UDT records of one parameter read answer. The low 16 bits of the
// three values are 0x2B1B, 0x2B1C and 0x2B1D. The second packs validity, action, type and number
// into bits 32-39, 40-47, 48-55 and 56-63. The third carries the value as 32-bit two's complement
// in bits 32-63. Example: readParam(1, 0x41, 4, 0x24, 3) is expected to give
// freeCommandValue(4,65,36,3).
QByteArray readParam(quint8 validity, quint8 action, quint8 type, quint8 number, qint32 value)
{
    const quint64 param1 = (quint64(validity) << 32) | (quint64(action) << 40) | (quint64(type) << 48)
                           | (quint64(number) << 56) | 0x2B1C;
    return R::record(s_velkUdt, Q_UINT64_C(0x2B1B)) + R::record(s_velkUdt, param1)
           + R::record(s_velkUdt, (quint64(quint32(value)) << 32) | 0x2B1D);
}

// One device information part: six characters (padded with zero bytes), the first in bits 16-23.
QByteArray textPart(quint16 key, const QByteArray &characters)
{
    // With truncation on, text longer than six characters is cut and shorter text is padded with
    // zero bytes, so each part is always exactly six bytes.
    const QByteArray six = characters.leftJustified(6, '\0', true);
    quint64 data = 0;
    for (int i = 0; i < 6; ++i)
        data |= quint64(quint8(six.at(i))) << (8 * i);
    return R::udt(s_velkUdt, key, data);
}

// Splits text24 into six-character slices on consecutive keys starting at firstKey. A short text
// yields empty slices, which textPart pads with zeros. A parts value below 4 leaves the group
// incomplete, and the tests expect no signal from such a group.
QByteArray deviceText(quint16 firstKey, const QByteArray &text24, int parts = 4)
{
    QByteArray records;
    for (int i = 0; i < parts; ++i)
        records += textPart(quint16(firstKey + i), text24.mid(6 * i, 6));
    return records;
}

// Three UDT records, with low bytes 0x80, 0x90 and 0xA0, whose packed fields are expected to
// decode together to radarPosition(6,1.5,-2.25,-90,-0.5,1).
QByteArray positionGroup()
{
    const quint64 setup0 = (Q_UINT64_C(150) << 24) | (Q_UINT64_C(225) << 44) | (Q_UINT64_C(1) << 62) | 0x80;
    const quint64 setup1 = (Q_UINT64_C(27000) << 16) | (Q_UINT64_C(35950) << 32) | (Q_UINT64_C(100) << 48) | 0x90;
    const quint64 setup2 = (Q_UINT64_C(600) << 16) | 0xA0;
    return R::record(s_velkUdt, setup0) + R::record(s_velkUdt, setup1) + R::record(s_velkUdt, setup2);
}

// A client whose radar state is "working" after three data messages with new cycle numbers.
template <class Probe>
std::unique_ptr<Probe> primedClient(quint16 cycleId)
{
    auto client = std::make_unique<Probe>();
    // Three stamped messages with rising cycle numbers (1000 to 1002). These leave radarState at 2
    // and validFrames at 3, the baseline that decodeMessage checks.
    for (quint32 cycle = s_primedCycle - 2; cycle <= s_primedCycle; ++cycle)
        client->feed(RadarPacketBuilder::stamp(s_frameTime) + R::cycle(cycleId, cycle));
    return client;
}

} // namespace

class TestRadarDecoding : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void decodeMessage_data();
    void decodeMessage();
    void frameSignalsInOrder();
    void statisticsWithoutEmission();
    void objectAgeing_data();
    void objectAgeing();
    void udtResponses_data();
    void udtResponses();
    void randomAndTruncatedMessages();
};

void TestRadarDecoding::initTestCase()
{
    // Unsupported messages are traced at debug level; the random messages make many.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
}

// Columns: which client decodes the row, the payload without a stamp, the expected return value
// and the expected signal results. In these rows, -1 marks an unsupported record, 0 a message
// without radar data, 1 busy and 2 working.
void TestRadarDecoding::decodeMessage_data()
{
    QTest::addColumn<bool>("kelm");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("signalsEmitted");

    const QString object = QStringLiteral("objectData(5,-5,15,-6.4,64,4)");
    QTest::newRow("road object of the worked example") << false << exampleObject() << 1 << QStringList{object};
    QTest::newRow("last road object identifier") << false << exampleObject(0x64F) << 1 << QStringList{object};
    // 0x650 lies just past 0x64F, so a record that decoded as an object one identifier earlier is
    // now unsupported.
    QTest::newRow("identifier after the road objects") << false << exampleObject(0x650) << -1 << QStringList{};
    QTest::newRow("uptime of one day") << false << R::record(s_velkUptime, hex("05265C0000000000")) << 1
                                       << QStringList{"uptimeInfo(1,0,0,0,0)"};
    QTest::newRow("uptime of one of each unit") << false << R::record(s_velkUptime, hex("055E38C900000000")) << 1
                                                << QStringList{"uptimeInfo(1,1,1,1,1)"};
    QTest::newRow("unchanged cycle number is busy") << false << R::cycle(s_velkCycle, s_primedCycle) << 1
                                                    << QStringList{"cycleNumber(1002)"};
    QTest::newRow("new cycle number is working") << false << R::cycle(s_velkCycle, s_primedCycle + 1) << 2
                                                 << QStringList{"cycleNumber(1003)"};
    // The seven-byte record at 0x611 stops decoding with -1. The cycle number and object decoded
    // before it are still emitted, while the uptime record after it is never reached.
    QTest::newRow("road object of length 7 stops the message")
        << false
        << R::cycle(s_velkCycle, s_primedCycle + 1) + exampleObject() + R::record(0x611, hex("01020304050607"))
               + R::uptime(s_velkUptime, 1000)
        << -1 << QStringList{"cycleNumber(1003)", object};
    QTest::newRow("unknown identifier") << false << R::record(0x0700, Q_UINT64_C(1)) << -1 << QStringList{};
    QTest::newRow("command identifier is never expected") << false << R::record(0x04F2, Q_UINT64_C(1)) << -1
                                                          << QStringList{};
    QTest::newRow("synchronization") << false << sync() << 1 << QStringList{};
    QTest::newRow("synchronization of wrong length") << false << R::record(s_velkSync, hex("01020304")) << -1
                                                     << QStringList{};
    // Four bytes that form no data record. The message decodes to 0, and the same holds for the
    // five-byte busy reply and the empty message.
    QTest::newRow("acknowledgement only") << false << hex("04F00000") << 0 << QStringList{};
    QTest::newRow("busy reply of the radar server") << false << hex("04F000FF0B") << 0 << QStringList{};
    QTest::newRow("empty message") << false << QByteArray() << 0 << QStringList{};
    // The three trailing bytes are too short to form a record and are dropped without turning the
    // result into -1.
    QTest::newRow("bytes forming no record are ignored") << false << sync() + hex("FFFF09") << 1 << QStringList{};
    // A repeated UDT key within one message makes the whole message unsupported.
    QTest::newRow("second UDT response with the same key")
        << false << textPart(0x6A, "ABCDEF") + textPart(0x6A, "ABCDEF") << -1 << QStringList{};
    QTest::newRow("velk: identifier 0x500 is a UDT response") << false << R::udt(0x500, 0x1234, 0) << 1
                                                              << QStringList{};
    QTest::newRow("kelm: identifier 0x500 is sensor control") << true << R::uptime(0x500, 86400000) << 1
                                                              << QStringList{"uptimeInfo(1,0,0,0,0)"};
    QTest::newRow("kelm: road object") << true << exampleObject(0x510) << 1 << QStringList{object};
    QTest::newRow("kelm: synchronization") << true << R::record(0x2FF, Q_UINT64_C(0)) << 1 << QStringList{};
    QTest::newRow("kelm: new cycle number") << true << R::cycle(0x501, s_primedCycle + 1) << 2
                                            << QStringList{"cycleNumber(1003)"};
    QTest::newRow("kelm: acknowledgement") << true << hex("03F00000") << 0 << QStringList{};
    // The Kelm client only knows its own acknowledgement bytes, so the Velk ones are read as a
    // record with an unknown identifier.
    QTest::newRow("kelm: Velk acknowledgement is an unknown record") << true << hex("04F00000") << -1
                                                                    << QStringList{};
}

void TestRadarDecoding::decodeMessage()
{
    QFETCH(bool, kelm);
    QFETCH(QByteArray, payload);
    QFETCH(int, result);
    QFETCH(QStringList, signalsEmitted);

    // Both branches move their probe here so that the frame count can be checked through the
    // common interface after the branch ends.
    std::unique_ptr<ITessanSerialConnectionClient> client;
    int decoded = 0;
    if (kelm) {
        auto probe = primedClient<KelmProbe>(0x501);
        QCOMPARE(probe->metaObject()->className(), "TessanSerialKelmProtocolClient");
        QCOMPARE(probe->radarState(), 2);
        // The log is attached after priming, so only the signals of the row's own payload are
        // compared.
        ClientSignalLog log(probe.get());
        decoded = probe->doHandleRadarDataMessage(s_frameTime, payload);
        QCOMPARE(log.results(), signalsEmitted);
        client = std::move(probe);
    } else {
        auto probe = primedClient<VelkProbe>(s_velkCycle);
        QCOMPARE(probe->metaObject()->className(), "TessanSerialVelkProtocolClient");
        QCOMPARE(probe->radarState(), 2);
        ClientSignalLog log(probe.get());
        decoded = probe->doHandleRadarDataMessage(s_frameTime, payload);
        QCOMPARE(log.results(), signalsEmitted);
        client = std::move(probe);
    }
    QCOMPARE(decoded, result);
    // Priming counted three valid frames. The row's message adds a fourth unless it decoded to -1,
    // which is not counted as valid.
    QCOMPARE(client->validFrames(), quint64(result == -1 ? 3 : 4));
}

void TestRadarDecoding::frameSignalsInOrder()
{
    auto client = primedClient<VelkProbe>(s_velkCycle);
    // Statistics emission is enabled here so that frameStats and canMessageInfo appear in the log.
    client->setEmitStatsEnabled(true);
    ClientSignalLog log(client.get());
    QSignalSpy frameTimes(client.get(), &ITessanClient::frameDateTimeUtc);

    client->feed(RadarPacketBuilder::stamp(s_frameTime) + R::uptime(s_velkUptime, 86400000)
                 + R::cycle(s_velkCycle, s_primedCycle + 1) + exampleObject() + deviceText(0x6A, "HW"));

    // Expected order: frame start and time, the decoded data signals, frameStats, then one
    // canMessageInfo per identifier in ascending order, then frameFinished. UDT results such as
    // hardwareInfo come last. Each canMessageInfo carries the running count and the last record of
    // that identifier: for 0x500 that is the zero-filled fourth text part, and for 0x601 the count
    // 4 includes the three priming cycles.
    const QStringList expected = {
        "frameStarted",
        "frameDateTimeUtc",
        "uptimeInfo(1,0,0,0,0)",
        "cycleNumber(1003)",
        "objectData(5,-5,15,-6.4,64,4)",
        "frameStats(4,4)",
        "canMessageInfo(500,4," + QString::fromLatin1(textPart(0x6D, QByteArray(6, '\0')).toHex()) + ")",
        "canMessageInfo(600,1," + QString::fromLatin1(R::uptime(s_velkUptime, 86400000).toHex()) + ")",
        "canMessageInfo(601,4," + QString::fromLatin1(R::cycle(s_velkCycle, s_primedCycle + 1).toHex()) + ")",
        "canMessageInfo(610,1," + QString::fromLatin1(exampleObject().toHex()) + ")",
        "frameFinished",
        "hardwareInfo(HW)",
    };
    QCOMPARE(log.entries(), expected);
    QCOMPARE(frameTimes.count(), 1);
    QCOMPARE(frameTimes.first().first().toDateTime(), s_frameTime);
}

void TestRadarDecoding::statisticsWithoutEmission()
{
    auto client = primedClient<VelkProbe>(s_velkCycle);
    ClientSignalLog log(client.get());
    client->feed(RadarPacketBuilder::stamp(s_frameTime) + sync() + R::record(0x0700, Q_UINT64_C(1)) + sync());

    // Emission is off by default, yet the counters below are still kept.
    QVERIFY(!log.entries().join(' ').contains("Stats"));
    QVERIFY(!log.entries().join(' ').contains("canMessageInfo"));
    QCOMPARE(client->canStats().value(s_velkCycle).count, quint64(3));
    // Counting stops at the unsupported record.
    QCOMPARE(client->canStats().value(s_velkSync).count, quint64(1));
    QCOMPARE(client->totalFrames(), quint64(4));
    // Four frames were handled, the priming three plus this one, but the unsupported record makes
    // this one invalid.
    QCOMPARE(client->validFrames(), quint64(3));

    // resetStatistics clears the per-identifier table and both frame counters.
    client->resetStatistics();
    QVERIFY(client->canStats().isEmpty());
    QCOMPARE(client->totalFrames(), quint64(0));
    QCOMPARE(client->validFrames(), quint64(0));
}

void TestRadarDecoding::objectAgeing_data()
{
    QTest::addColumn<int>("ageMs");
    QTest::addColumn<bool>("kept");

    // Ageing is measured against the time of the next handled message. 500 ms either way keeps the
    // object, 501 ms later drops it, and a backward step of an hour also drops it.
    QTest::newRow("seen 500 ms ago") << 500 << true;
    QTest::newRow("seen 501 ms ago") << 501 << false;
    QTest::newRow("clock stepped back 500 ms") << -500 << true;
    QTest::newRow("clock stepped back an hour") << -3600000 << false;
}

void TestRadarDecoding::objectAgeing()
{
    QFETCH(int, ageMs);
    QFETCH(bool, kept);

    VelkProbe client;
    ClientSignalLog log(&client);
    client.doHandleRadarDataMessage(s_frameTime, exampleObject());
    QCOMPARE(client.objectCount(), 1);
    // Radar state is offline: the object is kept but not reported.
    QVERIFY(!log.entries().join(' ').contains("objectData"));

    // A sync message with a shifted frame time triggers the ageing check without adding a new
    // object.
    client.doHandleRadarDataMessage(s_frameTime.addMSecs(ageMs), sync());
    QCOMPARE(client.objectCount(), kept ? 1 : 0);
}

void TestRadarDecoding::udtResponses_data()
{
    // Messages are handed over in order to one fresh Velk probe. The expected list holds only the
    // result signals, without frame bookkeeping entries.
    QTest::addColumn<QList<QByteArray>>("messages");
    QTest::addColumn<QStringList>("signalsEmitted");

    using L = QList<QByteArray>;
    QTest::newRow("radar position") << L{positionGroup()} << QStringList{"radarPosition(6,1.5,-2.25,-90,-0.5,1)"};
    QTest::newRow("frequency index") << L{readParam(1, 0x41, 4, 0x24, 3)}
                                     << QStringList{"frequencyIndex(3)", "freeCommandValue(4,65,36,3)"};
    QTest::newRow("unknown response type") << L{readParam(1, 0x41, 6, 0x24, 3)} << QStringList{};
    QTest::newRow("validity nibble 0") << L{readParam(0, 0x41, 4, 0x24, 3)} << QStringList{};
    // 0x12345 keeps its low 16 bits, 0x2345 = 9029, while freeCommandValue still reports the full
    // 74565.
    QTest::newRow("self diagnostics keeps 16 bits")
        << L{readParam(1, 0x96, 2, 0, 0x12345)}
        << QStringList{"selfDiagnosticsResult(9029)", "freeCommandValue(2,150,0,74565)"};
    // 0x103 keeps its low 8 bits, 3.
    QTest::newRow("imitator mode keeps 8 bits") << L{readParam(1, 0x97, 4, 0, 0x103)}
                                                << QStringList{"imitatorModeChanged(3)", "freeCommandValue(4,151,0,259)"};
    QTest::newRow("fake targets") << L{readParam(1, 0x00, 2, 0x44, 2)}
                                  << QStringList{"fakeTargetsModeChanged(true)", "freeCommandValue(2,0,68,2)"};
    QTest::newRow("sensitivity") << L{readParam(1, 0x94, 2, 4, -4)}
                                 << QStringList{"radarSensitivity(-4)", "freeCommandValue(2,148,4,-4)"};
    QTest::newRow("sensitivity as fixed point matches no row") << L{readParam(1, 0x94, 3, 4, 7)}
                                                               << QStringList{"freeCommandValue(3,148,4,7)"};
    QTest::newRow("polygon usage") << L{readParam(1, 0x46, 4, 0, 0x81)}
                                   << QStringList{"polygonUsage(129)", "freeCommandValue(4,70,0,129)"};
    // The value is in millionths: -3250000 becomes -3.25, and 1500000 in the next row becomes 1.5.
    QTest::newRow("polygon point") << L{readParam(1, 0x47, 3, 0x89, -3250000)}
                                   << QStringList{"polygonPointParam(1,9,-3.25)", "freeCommandValue(3,71,137,-3250000)"};
    QTest::newRow("polygon speed") << L{readParam(1, 0x46, 5, 0x34, 1500000)}
                                   << QStringList{"polygonSpeedParam(2,1,1.5)", "freeCommandValue(5,70,52,1500000)"};
    QTest::newRow("polygon treat") << L{readParam(1, 0x46, 2, 0x12, 0x104)}
                                   << QStringList{"polygonTreatParam(0,1,4)", "freeCommandValue(2,70,18,260)"};
    QTest::newRow("polygon number without a parameter") << L{readParam(1, 0x46, 2, 0x01, 1)}
                                                        << QStringList{"freeCommandValue(2,70,1,1)"};
    QTest::newRow("calibration command") << L{readParam(1, 0xFE, 2, 0, 5)}
                                         << QStringList{"calibrationCommand(5)", "freeCommandValue(2,254,0,5)"};
    QTest::newRow("calibration state") << L{readParam(1, 0xFE, 4, 1, 6)}
                                       << QStringList{"calibrationState(6)", "freeCommandValue(4,254,1,6)"};
    QTest::newRow("last calibration parameter") << L{readParam(1, 0xFE, 2, 10, 77)}
                                                << QStringList{"calibrationLastParam(2,77)", "freeCommandValue(2,254,10,77)"};
    QTest::newRow("current calibration parameter") << L{readParam(1, 0xFE, 2, 20, 78)}
                                                   << QStringList{"calibrationCurrParam(4,78)", "freeCommandValue(2,254,20,78)"};
    QTest::newRow("calibration number 13 matches no row") << L{readParam(1, 0xFE, 2, 13, 1)}
                                                          << QStringList{"freeCommandValue(2,254,13,1)"};
    QTest::newRow("debug variable of any valid type") << L{readParam(1, 0xFF, 3, 7, -5)}
                                                      << QStringList{"debugVariableValue(7,-5)", "freeCommandValue(3,255,7,-5)"};
    QTest::newRow("hardware text from literal bytes")
        << L{R::record(s_velkUdt, hex("464544434241006A")) + R::record(s_velkUdt, hex("000000000000006B"))
             + R::record(s_velkUdt, hex("000000000000006C")) + R::record(s_velkUdt, hex("000000000000006D"))}
        << QStringList{"hardwareInfo(ABCDEF)"};
    QTest::newRow("hardware text cut at a zero byte")
        << L{deviceText(0x6A, QByteArray("ABCDEFGHIJ") + QByteArray(1, '\0') + "KLMNOPQRSTUVW")}
        << QStringList{"hardwareInfo(ABCDEFGHIJ)"};
    QTest::newRow("hardware text of 24 characters") << L{deviceText(0x6A, "ABCDEFGHIJKLMNOPQRSTUVWX")}
                                                    << QStringList{"hardwareInfo(ABCDEFGHIJKLMNOPQRSTUVWX)"};
    QTest::newRow("firmware text in UTF-8") << L{deviceText(0x33, "fw 1.2 \xC3\x84")}
                                            << QStringList{QString::fromUtf8("firmwareInfo(fw 1.2 \xC3\x84)")};
    // Only complete groups of four parts are reported, and all four must arrive in the same
    // message, as the next row shows.
    QTest::newRow("three of four hardware parts") << L{deviceText(0x6A, "ABCDEFGHIJKLMNOPQRSTUVWX", 3)}
                                                  << QStringList{};
    QTest::newRow("group split over two messages")
        << L{textPart(0x6A, "ABCDEF") + textPart(0x6B, "GHIJKL"), textPart(0x6C, "MNOPQR") + textPart(0x6D, "STUVWX")}
        << QStringList{};
    // The fourth record repeats key 0x2B1D with value 9, and the decoded value stays 3.
    QTest::newRow("duplicate key keeps the first copy")
        << L{readParam(1, 0x41, 4, 0x24, 3) + R::record(s_velkUdt, (Q_UINT64_C(9) << 32) | 0x2B1D)}
        << QStringList{"frequencyIndex(3)", "freeCommandValue(4,65,36,3)"};
    // The hardware records come first in the message, yet radarPosition is emitted first,
    // following the client's group table rather than arrival order.
    QTest::newRow("groups in table order") << L{deviceText(0x6A, "HW") + positionGroup()}
                                           << QStringList{"radarPosition(6,1.5,-2.25,-90,-0.5,1)", "hardwareInfo(HW)"};
}

void TestRadarDecoding::udtResponses()
{
    QFETCH(QList<QByteArray>, messages);
    QFETCH(QStringList, signalsEmitted);

    VelkProbe client;
    ClientSignalLog log(&client);
    for (const QByteArray &message : qAsConst(messages))
        client.doHandleRadarDataMessage(s_frameTime, message);
    QCOMPARE(log.results(), signalsEmitted);
    if (!signalsEmitted.isEmpty())
        QVERIFY(log.entries().indexOf("frameFinished") < log.entries().indexOf(signalsEmitted.first()));
}

// Random bytes, random mixtures of valid records and every prefix of a full
// message must decode without harm into one of the four results.
void TestRadarDecoding::randomAndTruncatedMessages()
{
    // Pieces cover valid records, acknowledgements, a busy reply, UDT groups, a one-byte 0x611
    // record, a bare two-byte identifier and a single firmware part.
    const QList<QByteArray> pieces = {
        exampleObject(), sync(), R::cycle(s_velkCycle, 7), R::uptime(s_velkUptime, 5), hex("04F00000"),
        hex("04F000FF0B"), readParam(1, 0x46, 3, 0x34, 1), positionGroup(), deviceText(0x6A, "HW"),
        R::record(0x611, hex("01")), hex("0610"), R::udt(s_velkUdt, 0x33, 1),
    };
    QByteArray full;
    for (const QByteArray &piece : pieces)
        full += piece;

    VelkProbe velk;
    KelmProbe kelm;
    velk.setEmitStatsEnabled(true);
    // Every prefix, from empty to the whole message, goes through both entry points. Statistics
    // emission is on for the Velk probe, so that path is exercised as well.
    for (int size = 0; size <= full.size(); ++size) {
        const int result = velk.doHandleRadarDataMessage(s_frameTime, full.left(size));
        QVERIFY(result >= -1 && result <= 2);
        velk.feed(full.left(size));
        kelm.feed(full.left(size));
    }

    // A fixed seed makes the 5000 rounds repeat identically on every run.
    QRandomGenerator random(77);
    for (int round = 0; round < 5000; ++round) {
        QByteArray message;
        // Every third message starts with a time stamp, so both the stamped and the unstamped feed
        // paths get random tails.
        if (round % 3 == 0)
            message = RadarPacketBuilder::stamp(s_frameTime);
        // Up to five parts, each either a random known piece or 0 to 11 random bytes.
        const int parts = int(random.bounded(6));
        for (int part = 0; part < parts; ++part) {
            if (random.bounded(2)) {
                message += pieces.at(int(random.bounded(pieces.size())));
            } else {
                QByteArray noise(int(random.bounded(12)), '\0');
                for (char &byte : noise)
                    byte = char(random.bounded(256));
                message += noise;
            }
        }
        velk.feed(message);
        kelm.feed(message);
        const int result = kelm.doHandleRadarDataMessage(s_frameTime, message);
        QVERIFY(result >= -1 && result <= 2);
    }
    // After all prefixes and random rounds, the Velk probe must hold no more than 64 objects.
    QVERIFY(velk.objectCount() <= 64);
}

QTEST_GUILESS_MAIN(TestRadarDecoding)
#include "tst_radar_decoding.moc"
