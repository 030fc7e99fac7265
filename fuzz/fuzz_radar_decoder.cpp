// tessan-json-adapter's decoding of the radar messages that tessan-server
// passes on, both protocol versions: every message is one frame, what a frame
// reports is bounded (at most 64 road objects, known record identifiers) and
// in range, and states and command outcomes are the defined ones. Input: one
// flags byte (bit 0 Kelm, bit 1 statistics on, bit 2 a command waiting), then
// messages, each a big-endian 16-bit length followed by that many bytes
// (a stamp "#DT" and the records, as tessan-server sends them).

#include "CanMessage.h"
#include "ClientProbe.h"
#include "FuzzSupport.h"
#include "TessanSerialKelmProtocolClient.h"
#include "TessanSerialVelkProtocolClient.h"

#include <QObject>

#include <cmath>
#include <memory>

namespace {

// Bounds both the number of objects in one frame and the object identifiers, which must be 0 to
// 63.
constexpr int s_maxObjects = 64;
// Road object identifiers, synchronization, sensor control, object control and UDT responses.
constexpr int s_maxRecordIds = 64 + 4;

// frameStarted and frameFinished must alternate. The two per-frame counts restart at each
// frameStarted.
struct Tally
{
    int framesStarted = 0;
    int framesFinished = 0;
    int objectsInFrame = 0;
    int statsInFrame = 0;
};

bool within(double value, double low, double high)
{
    // True only for a finite value in the closed range, so within(102.3, -102.4, 102.3) is true
    // while 102.31 and NaN are not.
    return std::isfinite(value) && value >= low && value <= high;
}

// Attaches a check to each client signal. The context object is the receiver, so the checks are
// disconnected once run's QObject goes away.
void watch(ITessanSerialConnectionClient *client, QObject *context, Tally *tally)
{
    QObject::connect(client, &ITessanClient::frameStarted, context, [tally] {
        // A frame may not start before the previous one has finished, so frames never nest.
        FUZZ_CHECK(tally->framesStarted == tally->framesFinished);
        ++tally->framesStarted;
        tally->objectsInFrame = 0;
        tally->statsInFrame = 0;
    });
    QObject::connect(client, &ITessanClient::frameFinished, context, [tally] {
        ++tally->framesFinished;
        // Each finish must close the frame that was started, leaving both counts equal.
        FUZZ_CHECK(tally->framesStarted == tally->framesFinished);
    });
    QObject::connect(client, &ITessanClient::objectData, context,
                     [tally](quint8 id, double xSpeed, double ySpeed, double xRange, double yRange, double length,
                             const QDateTime &lastDetected) {
                         // Counts objects since the last frameStarted, so the limit applies per
                         // frame.
                         FUZZ_CHECK(++tally->objectsInFrame <= s_maxObjects);
                         FUZZ_CHECK(id < s_maxObjects);
                         FUZZ_CHECK(within(xSpeed, -102.4, 102.3) && within(ySpeed, -102.4, 102.3));
                         FUZZ_CHECK(within(xRange, -524.288, 524.224) && within(yRange, -524.288, 524.224));
                         FUZZ_CHECK(within(length, 0.0, 51.0));
                         FUZZ_CHECK(lastDetected.isValid());
                     });
    QObject::connect(client, &ITessanSerialConnectionClient::canMessageInfo, context,
                     [tally](quint16, quint64 count, const QByteArray &serialized, const QDateTime &) {
                         FUZZ_CHECK(++tally->statsInFrame <= s_maxRecordIds);
                         // The serialized record is at most three bytes beyond the longest CAN
                         // payload, and every reported record has a positive count.
                         FUZZ_CHECK(count > 0 && serialized.size() <= 3 + CanMessage::s_maxLength);
                     });
    QObject::connect(client, &ITessanClient::radarStateChanged, context, [](int state) {
        FUZZ_CHECK(state >= ITessanClient::Unsupported && state <= ITessanClient::Working);
    });
    QObject::connect(client, &ITessanClient::uptimeInfo, context,
                     [](int days, int hours, int minutes, int seconds, int milliseconds) {
                         // Each uptime field must stay within its clock range, with days limited
                         // to 0 through 49.
                         FUZZ_CHECK(days >= 0 && days <= 49);
                         FUZZ_CHECK(hours >= 0 && hours < 24 && minutes >= 0 && minutes < 60);
                         FUZZ_CHECK(seconds >= 0 && seconds < 60 && milliseconds >= 0 && milliseconds < 1000);
                     });
    QObject::connect(client, &ITessanClient::radarPosition, context,
                     [](double height, double xOffset, double yOffset, double azimuth, double altitude, double roll) {
                         // Heights and offsets must lie within ±2621.43, and angles from -180 to
                         // 295.35.
                         for (const double distance : {height, xOffset, yOffset})
                             FUZZ_CHECK(within(distance, -2621.43, 2621.43));
                         for (const double angle : {azimuth, altitude, roll})
                             FUZZ_CHECK(within(angle, -180.0, 295.35));
                     });
    const auto checkInfo = [](const QString &info) { FUZZ_CHECK(info.size() <= 24); };
    QObject::connect(client, &ITessanClient::hardwareInfo, context, checkInfo);
    QObject::connect(client, &ITessanClient::firmwareInfo, context, checkInfo);
    QObject::connect(client, &ITessanClient::radarCommandStateChanged, context, [](int, int state, int) {
        FUZZ_CHECK(state >= ITessanClient::Cancelled && state <= ITessanClient::Failed);
    });
}

// Runs one input through ClientProbe, which adds feed and the frame, object and statistics
// counters on top of the chosen protocol client.
template <class Client>
void run(const QByteArray &input, bool stats, bool command)
{
    ClientProbe<Client> client;
    // With statistics off, canMessageInfo is not expected, and the per-frame statistics check only
    // counts what is emitted.
    client.setEmitStatsEnabled(stats);
    QObject context;
    Tally tally;
    watch(&client, &context, &tally);
    // A pending command lets response records match it. The queue must then hold at most this one
    // command throughout the loop.
    if (command)
        client.sendCmdGetHardwareInfo();

    // Offset 1 skips the flags byte.
    int offset = 1;
    int messages = 0;
    while (offset < input.size()) {
        // Big-endian: the bytes 0x01 0x02 give 258. If a single byte remains, the length is 0.
        const int length = offset + 1 < input.size()
                               ? (quint8(input.at(offset)) << 8) | quint8(input.at(offset + 1))
                               : 0;
        offset += 2;
        // mid past the end returns only what remains or an empty array, so an overlong length
        // feeds the tail. Every iteration feeds exactly one message, even an empty one.
        client.feed(input.mid(offset, length));
        offset += length;
        ++messages;
        // Every message, empty or truncated included, must finish exactly one frame.
        FUZZ_CHECK(tally.framesFinished == messages);
        FUZZ_CHECK(client.objectCount() <= s_maxObjects);
        FUZZ_CHECK(client.canStats().size() <= s_maxRecordIds);
        FUZZ_CHECK(client.queuedCommandCount() <= 1);
    }
    // Every fed message counts as a frame, whether or not it was valid.
    FUZZ_CHECK(client.totalFrames() == quint64(messages));
    FUZZ_CHECK(client.validFrames() <= client.totalFrames());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::init();
    const QByteArray input = fuzz::bytes(data, size);
    // Empty input gives flags 0: Velk, no statistics, no command, and the loop never runs. Flags
    // 0x05 selects Kelm with a command waiting.
    const quint8 flags = input.isEmpty() ? 0 : quint8(input.at(0));
    const bool stats = flags & 0x02;
    const bool command = flags & 0x04;
    if (flags & 0x01)
        run<TessanSerialKelmProtocolClient>(input, stats, command);
    else
        run<TessanSerialVelkProtocolClient>(input, stats, command);
    return 0;
}
