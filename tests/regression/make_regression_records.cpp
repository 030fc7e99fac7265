// Writes the record files of the regression logs: a few seconds of radar
// traffic each, as tessan-server records it (one line of hex digits per
// message: the 12-byte time stamp, then the packet content). The frames are
// built with the radar simulator's encoders from scripted road objects, so
// every byte is the same on every run and each file shows one situation.
//
//     make-regression-records DIR

#include "CanRecord.h"
#include "DateTimeStamp.h"
#include "RadarDevice.h"
#include "RadarFrameEncoder.h"
#include "RadarProtocol.h"
#include "RoadScene.h"
#include "UdtResponseEncoder.h"
#include "colored_debug.h"
#include "log.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <climits>
#include <utility>

namespace {

enum ExitCode { ExitBadCommandLine = 1, ExitWriteFailed = 2 };

constexpr int s_radarPeriodMs = 66;
// How long after the frame that made the adapter ask the simulated radar's answer took on the chain.
constexpr int s_answerDelayMs = 27;

// Lane centres across the road (y, m), as the simulator's road scene lays them out.
constexpr double s_leftOuter = -5.25;
constexpr double s_leftInner = -1.75;
constexpr double s_rightInner = 1.75;
constexpr double s_rightOuter = 5.25;

// A road object that moves at constant speed and is seen in the frames firstFrame..lastFrame.
struct Track
{
    quint8 id;
    double length; // m
    double x0;     // m, at the start of the recording
    double y0;
    double vx;     // m/s
    double vy;
    int firstFrame = 0;
    int lastFrame = INT_MAX;
    QVector<int> hiddenFrames = {}; // frames in which the radar misses it
};

QVector<RoadScene::Object> objectsAt(const QVector<Track> &tracks, int frame, double seconds)
{
    QVector<RoadScene::Object> objects;
    for (const Track &track : tracks) {
        if (frame < track.firstFrame || frame > track.lastFrame || track.hiddenFrames.contains(frame))
            continue;
        RoadScene::Object object;
        object.id = track.id;
        object.length = track.length;
        object.xRange = track.x0 + track.vx * seconds;
        object.yRange = track.y0 + track.vy * seconds;
        object.xSpeed = track.vx;
        object.ySpeed = track.vy;
        objects.append(object);
    }
    return objects;
}

// The lines of one record file, in the order tessan-server sent the messages.
class Recording
{
public:
    Recording(RadarProtocol::Version version, const QDateTime &start)
        : m_protocol(version)
        , m_start(start)
    {
    }

    void addFrame(qint64 atMs, quint32 cycleNumber, quint32 uptimeMs, const QVector<RoadScene::Object> &objects)
    {
        doAddLine(atMs, RadarFrameEncoder::frameContent(m_protocol, cycleNumber, uptimeMs, objects));
    }

    // The simulated radar's response to the adapter's request for its hardware
    // information: the acknowledgement, then the text in UDT records.
    void addHardwareAnswer(qint64 atMs)
    {
        const quint16 ackId = m_protocol.ackMessageCanId();
        QByteArray content;
        content.append(char(ackId >> 8));
        content.append(char(ackId & 0xFF));
        content.append('\0');
        content.append(char(RadarDevice::AckSuccess));
        const QVector<CanRecord> group = UdtResponseEncoder::deviceInfoGroup(
            m_protocol.udtResponseCanId(), UdtResponseEncoder::s_hardwareInfoFirstKey, RadarDevice::hardwareText());
        for (const CanRecord &record : group)
            content.append(record.serialize());
        doAddLine(atMs, content);
    }

    bool save(const QString &path) const
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(m_text) != m_text.size()) {
            logCritical(QStringLiteral("Unable to write %1: %2.").arg(highlight(path), file.errorString()));
            return false;
        }
        logInfo(QStringLiteral("Wrote %1 (%2 lines).").arg(highlight(path), highlight(m_lines)));
        return true;
    }

private:
    void doAddLine(qint64 atMs, const QByteArray &content)
    {
        m_text += (DateTimeStamp::encode(m_start.addMSecs(atMs)) + content).toHex() + '\n';
        ++m_lines;
    }

    RadarProtocol m_protocol;
    QDateTime m_start;
    QByteArray m_text;
    int m_lines = 0;
};

QDateTime utc(int hour, int minute, int second)
{
    return QDateTime(QDate(2025, 6, 2), QTime(hour, minute, second), Qt::UTC);
}

// A working radar and five road users that stay in view: a car, a truck and a
// motorbike along the lanes, a van drifting across, and a zero-length object
// standing at the roadside. The adapter asks for the hardware information
// once the radar works (third frame); the answer follows.
Recording cleanTraffic(RadarProtocol::Version version)
{
    const QVector<Track> tracks{
        {3, 4.4, 96.0, s_leftInner, -22.5, 0.0},
        {9, 16.4, 22.0, s_rightInner, 18.0, 0.0},
        {14, 2.0, 140.0, s_leftOuter, -31.0, 0.0},
        {27, 6.6, 55.0, s_rightOuter, 14.0, -1.1},
        {41, 0.0, 12.5, 7.6, 0.0, 0.0},
    };
    Recording recording(version, version == RadarProtocol::Velk ? utc(8, 15, 0) : utc(9, 40, 0));
    const quint32 firstCycle = 48213;
    const quint32 firstUptimeMs = 3182000;
    for (int frame = 0; frame < 30; ++frame) {
        const qint64 atMs = frame * s_radarPeriodMs;
        recording.addFrame(atMs, firstCycle + frame, firstUptimeMs + quint32(atMs),
                           objectsAt(tracks, frame, atMs / 1000.0));
        if (frame == 2)
            recording.addHardwareAnswer(atMs + s_answerDelayMs);
    }
    return recording;
}

// Ten frames a second. Road users come and go: the adapter keeps reporting an
// object for 500 ms after its last sighting (exactly 500 ms still counts), one
// is missed for two frames and comes back, and an identifier is given to a new
// vehicle after its first owner has gone.
Recording objectsEnterLeave(RadarProtocol::Version version)
{
    constexpr int periodMs = 100;
    // This frame's stamp comes 1 ms early: the object last seen in it is 501 ms old at frame 17.
    constexpr int jitteredFrame = 12;
    const QVector<Track> tracks{
        {5, 4.2, 203.0, s_rightInner, 25.0, 0.0, 0, 9},            // drives out of range
        {6, 4.8, 29.0, s_leftInner, -20.0, 0.0, 0, jitteredFrame},  // passes the radar
        {11, 12.0, 245.0, s_leftInner, -16.0, 0.0, 8},              // a bus comes into range
        {5, 1.8, -42.0, s_rightOuter, 24.0, 0.0, 20},               // a motorbike gets the free identifier 5
        {20, 3.6, 60.0, s_rightInner, 11.0, 0.0, 0, INT_MAX, {18, 19}},
        {33, 2.4, 35.0, -9.0, 0.0, 4.5, 25},                        // a cyclist crossing the road
    };
    Recording recording(version, utc(10, 5, 30));
    const quint32 firstCycle = 912;
    const quint32 firstUptimeMs = 91200;
    for (int frame = 0; frame <= 30; ++frame) {
        const qint64 atMs = frame * periodMs - (frame == jitteredFrame ? 1 : 0);
        recording.addFrame(atMs, firstCycle + frame, firstUptimeMs + quint32(atMs),
                           objectsAt(tracks, frame, atMs / 1000.0));
        if (frame == 2)
            recording.addHardwareAnswer(atMs + s_answerDelayMs);
    }
    return recording;
}

// The radar works, then is busy for twelve frames: its cycle number stands
// still and it repeats the objects of its last cycle; then it works again, and
// the adapter asks for the hardware information anew.
Recording radarBusy(RadarProtocol::Version version)
{
    const QVector<Track> tracks{
        {2, 4.6, 110.0, s_leftInner, -24.0, 0.0},
        {8, 9.2, 40.0, s_rightInner, 20.0, 0.0},
        {17, 5.4, 75.0, s_leftOuter, -13.5, 0.9},
    };
    constexpr int busyFrom = 14;
    constexpr int busyTo = 25;
    Recording recording(version, utc(11, 20, 15));
    const quint32 firstCycle = 7310;
    const quint32 firstUptimeMs = 482460;
    for (int frame = 0; frame <= 38; ++frame) {
        const qint64 atMs = frame * s_radarPeriodMs;
        const bool busy = frame >= busyFrom && frame <= busyTo;
        // A busy radar repeats its last cycle; afterwards its cycle number runs on from there.
        const int cycle = frame < busyFrom ? frame : busy ? busyFrom - 1 : frame - (busyTo - busyFrom + 1);
        const qint64 measuredMs = busy ? (busyFrom - 1) * s_radarPeriodMs : atMs;
        recording.addFrame(atMs, firstCycle + quint32(cycle), firstUptimeMs + quint32(atMs),
                           objectsAt(tracks, frame, measuredMs / 1000.0));
        if (frame == 2 || frame == busyTo + 3)
            recording.addHardwareAnswer(atMs + s_answerDelayMs);
    }
    return recording;
}

// The radar falls silent for three seconds (the adapter reports it offline
// after two) and comes back with its cycle number run on; some road users
// have gone meanwhile, others have come.
Recording radarSilent(RadarProtocol::Version version)
{
    constexpr int lastBefore = 14;
    constexpr int silenceMs = 3000;
    const QVector<Track> tracks{
        {4, 4.0, 88.0, s_leftInner, -21.0, 0.0, 0, lastBefore},
        {10, 16.8, 50.0, s_rightInner, 15.0, 0.0},
        {23, 4.4, 241.0, s_leftOuter, -26.0, 0.0, lastBefore + 1},
    };
    Recording recording(version, utc(12, 48, 2));
    const quint32 firstCycle = 120455;
    const quint32 firstUptimeMs = 7950030;
    for (int frame = 0; frame < 30; ++frame) {
        const qint64 atMs = frame * s_radarPeriodMs + (frame > lastBefore ? silenceMs : 0);
        recording.addFrame(atMs, firstCycle + quint32(atMs / s_radarPeriodMs), firstUptimeMs + quint32(atMs),
                           objectsAt(tracks, frame, atMs / 1000.0));
        if (frame == 2 || frame == lastBefore + 3)
            recording.addHardwareAnswer(atMs + s_answerDelayMs);
    }
    return recording;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("make-regression-records"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAN_RELEASE));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes the record files of the regression logs into DIR (tests/regression/records)."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("Directory for the record files."));
    parser.process(app);

    colored_debug::printDateHeaders = false;
    qInstallMessageHandler(colored_debug::defaultMessageHandler);

    if (parser.positionalArguments().size() != 1) {
        logCritical(QStringLiteral("One directory is expected. Aborting."));
        return ExitBadCommandLine;
    }
    const QDir dir(parser.positionalArguments().constFirst());
    if (!dir.mkpath(QStringLiteral("."))) {
        logCritical(QStringLiteral("Unable to create %1. Aborting.").arg(highlight(dir.path())));
        return ExitWriteFailed;
    }

    const std::pair<const char *, Recording> recordings[] = {
        {"clean-traffic.velk.txt", cleanTraffic(RadarProtocol::Velk)},
        {"clean-traffic.kelm.txt", cleanTraffic(RadarProtocol::Kelm)},
        {"objects-enter-leave.kelm.txt", objectsEnterLeave(RadarProtocol::Kelm)},
        {"radar-busy.velk.txt", radarBusy(RadarProtocol::Velk)},
        {"radar-silent.kelm.txt", radarSilent(RadarProtocol::Kelm)},
    };
    for (const auto &recording : recordings) {
        if (!recording.second.save(dir.filePath(QLatin1String(recording.first))))
            return ExitWriteFailed;
    }
    return 0;
}
