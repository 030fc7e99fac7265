// Measures tessan-json-adapter with frames of 64 road objects (Velk protocol):
//  - frames per second per core, from the CPU time of this process, of the radar
//    client's decoding alone, of the Kelm JSON converter alone, and of both as
//    TessanJsonAdapter wires them;
//  - CPU use and resident memory of the tessan-json-adapter program while the
//    whole chain radar-simulator -> tarvo-server -> tessan-server -> adapter runs
//    at the radar's normal rate (from /proc/<pid>).
// With --dump, writes the frame documents of one pass over the test frames
// instead, one per line, so that two builds can be compared byte for byte.
// Usage: adapter-bench [--cpu-seconds 3] [--chain-seconds 20] [--dump file]
#include "DateTimeStamp.h"
#include "ITessanClient.h"
#include "RadarMessageBuilder.h"
#include "TessanJsonAdapter.h"
#include "TessanKelmFormatJsonConverter.h"
#include "TessanSerialVelkProtocolClient.h"
#include "bench_support.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QVector>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

using R = RadarMessageBuilder;

// Each test message carries this many road objects; main checks that the first decoded frame has
// exactly this many.
constexpr int s_objectsPerFrame = 64;
// The in-process measurements cycle through this many messages, using the frame index modulo 1000.
constexpr int s_distinctFrames = 1000;
// Spacing of frame times and uptime in the test messages, and the simulator's --interval: about 15
// frames a second.
constexpr int s_framePeriodMs = 66;
// Frames run before the CPU clock starts; they are not counted.
constexpr int s_warmUpFrames = 200;

// Record identifiers for the built messages; object k gets s_firstObjectId + k, so 0x610 to 0x64F
// for 64 objects.
constexpr quint16 s_syncId = 0x3FF;
constexpr quint16 s_uptimeId = 0x600;
constexpr quint16 s_cycleId = 0x601;
constexpr quint16 s_firstObjectId = 0x610;

// As long as the radar's hardware text can be, so that every row carries a full sensor_id.
const QString s_hardwareInfo = QStringLiteral("TESSAN-HW rev.2 SN004217");

// One frame as the radar client reports it, to feed the converter alone.
struct DecodedFrame
{
    QDateTime time;
    quint64 cycle = 0;
    QVector<RoadObject> objects;
};

// Row of the result table; negative values are not shown.
struct Figure
{
    QString name;
    quint64 frames = 0;
    double cpuSeconds = 0.0;
    // Only measureChain sets wallSeconds and the two RSS fields; printRow prints CPU % and memory
    // only when they are set.
    double wallSeconds = -1.0;
    qint64 rssStartKiB = -1;
    qint64 rssEndKiB = -1;
};

// Data messages as tessan-server forwards them: date-time stamp, synchronisation,
// uptime, cycle number and 64 road objects with random but repeatable fields.
QVector<QByteArray> makeMessages()
{
    // A fixed seed makes every run build the same messages, so --dump files from two builds can be
    // compared.
    QRandomGenerator random(20240506);
    const QDateTime start(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
    QVector<QByteArray> messages;
    messages.reserve(s_distinctFrames);
    for (int i = 0; i < s_distinctFrames; ++i) {
        // Frame i is i * 66 ms after the start; for example, i = 2 gives time 07:08:09.142, uptime
        // 3600132 ms and cycle 1002.
        const int elapsedMs = i * s_framePeriodMs;
        QByteArray message = DateTimeStamp::encode(start.addMSecs(elapsedMs)) + R::record(s_syncId, Q_UINT64_C(0))
                             + R::uptime(s_uptimeId, quint32(3600000 + elapsedMs))
                             + R::cycle(s_cycleId, quint32(1000 + i));
        for (int k = 0; k < s_objectsPerFrame; ++k) {
            message += R::roadObject(quint16(s_firstObjectId + k), quint8(k), random.bounded(256), random.bounded(2048),
                                     random.bounded(2048), random.bounded(16384), random.bounded(16384));
        }
        messages.append(message);
    }
    return messages;
}

// Hands binary messages to a radar client the way its WebSocket does: through the
// client's private slot for binary server messages, found once in its meta-object.
class RadarDataFeeder
{
public:
    // indexOfSlot returns -1 when no such slot exists, and method(-1) is an invalid QMetaMethod,
    // which isValid reports; feed is meant for a valid slot only.
    explicit RadarDataFeeder(QObject *client)
        : m_client(client)
        , m_slot(client->metaObject()->method(client->metaObject()->indexOfSlot("onServerDataReceived(QByteArray)")))
    {
    }

    bool isValid() const { return m_slot.isValid(); }
    void feed(const QByteArray &message) const
    {
        // A direct connection runs the slot at once in this thread, so its work, and that of
        // anything it emits directly, falls inside the measured CPU time.
        m_slot.invoke(m_client, Qt::DirectConnection, Q_ARG(QByteArray, message));
    }

private:
    QObject *m_client;
    QMetaMethod m_slot;
};

// Runs `step` (one frame a call, numbered on from the warm-up) until at least
// `cpuSeconds` of CPU time are used.
Figure measure(const QString &name, double cpuSeconds, const std::function<void(quint64)> &step)
{
    // Warm-up frames 0 to 199 are not counted; numbering then continues, so the measured frames
    // start at message 200.
    quint64 frame = 0;
    while (frame < s_warmUpFrames)
        step(frame++);
    Figure figure;
    figure.name = name;
    const double start = processCpuSeconds();
    // The CPU clock is read once per 100 frames, so frames is always a multiple of 100 and
    // cpuSeconds may pass the target by up to one batch. processCpuSeconds covers every thread of
    // this process.
    while (figure.cpuSeconds < cpuSeconds) {
        for (int i = 0; i < 100; ++i)
            step(frame++);
        figure.frames += 100;
        figure.cpuSeconds = processCpuSeconds() - start;
    }
    return figure;
}

QVector<DecodedFrame> decodeFrames(const QVector<QByteArray> &messages)
{
    TessanSerialVelkProtocolClient client;
    const RadarDataFeeder feeder(&client);
    QVector<DecodedFrame> frames;
    DecodedFrame current;
    // current is reset by each frame's date-time signal, filled by the cycle and object signals,
    // and copied out when the frame finishes; the lambdas capture it by reference, so it must
    // outlive the feeding below.
    QObject::connect(&client, &ITessanClient::frameDateTimeUtc, &client, [&current](const QDateTime &time) {
        current = DecodedFrame();
        current.time = time;
    });
    QObject::connect(&client, &ITessanClient::cycleNumber, &client, [&current](quint64 cycle) { current.cycle = cycle; });
    QObject::connect(&client, &ITessanClient::objectData, &client,
                     [&current](quint8 id, double xSpeed, double ySpeed, double xRange, double yRange, double length,
                                const QDateTime &lastDetected) {
                         current.objects.append(RoadObject{id, xSpeed, ySpeed, xRange, yRange, length, lastDetected});
                     });
    QObject::connect(&client, &ITessanClient::frameFinished, &client, [&] { frames.append(current); });
    // Objects are reported once three frames have shown the radar working.
    for (int i = 0; i < 3; ++i)
        feeder.feed(messages.at(i));
    // The frames from the three warm-up messages are dropped, so the full pass should give exactly
    // s_distinctFrames frames, which main checks.
    frames.clear();
    for (const QByteArray &message : messages)
        feeder.feed(message);
    return frames;
}

Figure measureDecoding(const QVector<QByteArray> &messages, double cpuSeconds)
{
    // A bare client with nothing connected to its signals, so only decoding is measured.
    TessanSerialVelkProtocolClient client;
    const RadarDataFeeder feeder(&client);
    return measure(QStringLiteral("decoding (radar client)"), cpuSeconds,
                   [&](quint64 frame) { feeder.feed(messages.at(int(frame % s_distinctFrames))); });
}

Figure measureJson(const QVector<DecodedFrame> &frames, double cpuSeconds)
{
    TessanKelmFormatJsonConverter converter;
    converter.setHardwareInfo(s_hardwareInfo);
    qint64 bytes = 0;
    QObject::connect(&converter, &ITessanJsonConverter::sendDataToClient, &converter,
                     [&bytes](const QByteArray &document) { bytes += document.size(); });
    // One step fills one frame in the converter's order, from startFilling through date-time,
    // cycle and each object to finishFilling; the index modulo the frame count cycles through the
    // decoded frames.
    return measure(QStringLiteral("JSON (Kelm converter)"), cpuSeconds, [&](quint64 index) {
        const DecodedFrame &frame = frames.at(int(index % quint64(frames.size())));
        converter.startFilling();
        converter.setFrameDateTimeUtc(frame.time);
        converter.setCycleNumber(frame.cycle);
        for (const RoadObject &object : frame.objects) {
            converter.addObject(object.id, object.xSpeed, object.ySpeed, object.xRange, object.yRange, object.length,
                                object.lastDetected);
        }
        converter.finishFilling();
    });
}

// The adapter with its real wiring; its server connection is never served (no
// event loop runs while it exists), and it has no UDP listeners.
bool startAdapter(TessanJsonAdapter &adapter)
{
    // The server URL names a port that was just found free, so nothing answers there, and without
    // a running event loop the connection never gets further.
    const QJsonObject config{
        {QStringLiteral("server_url"), QStringLiteral("ws://127.0.0.1:%1").arg(freePort())},
        {QStringLiteral("sender_type"), TessanJsonAdapter::UdpSender},
        {QStringLiteral("json_format"), TessanJsonAdapter::KelmJsonFormat},
        {QStringLiteral("radar_protocol"), 0},
        {QStringLiteral("udp_sender"), QJsonObject{{QStringLiteral("binding_port"), 0}}},
    };
    if (!adapter.start(QJsonDocument(config).toJson()))
        return false;
    // The same hardware text as in measureJson, so documents from both carry a full-length
    // sensor_id.
    adapter.converter()->setHardwareInfo(s_hardwareInfo);
    // Also fails when the adapter's client lacks the slot that RadarDataFeeder invokes.
    return RadarDataFeeder(adapter.client()).isValid();
}

Figure measureAdapter(const QVector<QByteArray> &messages, double cpuSeconds)
{
    TessanJsonAdapter adapter;
    // A default Figure has 0 frames, which main reads as the adapter failing to start.
    if (!startAdapter(adapter))
        return Figure();
    const RadarDataFeeder feeder(adapter.client());
    return measure(QStringLiteral("decoding + JSON (adapter wiring)"), cpuSeconds,
                   [&](quint64 frame) { feeder.feed(messages.at(int(frame % s_distinctFrames))); });
}

// State documents carry the wall-clock time and are left out.
int dumpDocuments(const QVector<QByteArray> &messages, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
        return 1;
    }
    TessanJsonAdapter adapter;
    if (!startAdapter(adapter)) {
        std::fprintf(stderr, "the adapter did not start\n");
        return 1;
    }
    int written = 0;
    // The adapter is the context object, so the connection ends with it. Each document is parsed
    // to read its name, and all but STATE are written one per line, in the order they are emitted.
    QObject::connect(adapter.converter(), &ITessanJsonConverter::sendDataToClient, &adapter,
                     [&](const QByteArray &document) {
                         const QString name = QJsonDocument::fromJson(document).object().value(QStringLiteral("name")).toString();
                         if (name == QLatin1String("STATE"))
                             return;
                         file.write(document + '\n');
                         ++written;
                     });
    const RadarDataFeeder feeder(adapter.client());
    // No warm-up messages are fed here, unlike in decodeFrames; the file covers one pass over all
    // 1000 messages.
    for (const QByteArray &message : messages)
        feeder.feed(message);
    std::printf("%d documents written to %s\n", written, qPrintable(path));
    return 0;
}

class Chain
{
public:
    // Each process gets terminate and up to 5 s to finish before kill. The QProcess objects are
    // deleted afterwards, and the temporary directory holding logs and configurations goes with
    // m_dir after this body.
    ~Chain()
    {
        // In reverse order of start: the adapter first, the radar last.
        for (auto it = m_programs.rbegin(); it != m_programs.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000))
                (*it)->kill();
        }
        qDeleteAll(m_programs);
    }

    QProcess *start(const QString &program, const QStringList &arguments)
    {
        auto *process = new QProcess;
        // Added before starting, so even a process that fails to start is stopped and deleted by
        // the destructor.
        m_programs.append(process);
        process->setProcessChannelMode(QProcess::MergedChannels);
        // Output and errors go into one log per program, named after the program's file name;
        // printLogs reads them back under the same name.
        process->setStandardOutputFile(m_dir.filePath(QFileInfo(program).fileName() + QStringLiteral(".log")));
        process->start(program, arguments);
        if (!process->waitForStarted(5000)) {
            std::fprintf(stderr, "%s did not start: %s\n", qPrintable(program), qPrintable(process->errorString()));
            return nullptr;
        }
        return process;
    }

    // Paths inside the temporary directory, which lasts as long as the Chain; the simulator's line
    // and the configuration files are placed there.
    QString path(const QString &name) const { return m_dir.filePath(name); }

    bool writeJson(const QString &name, const QJsonObject &object) const
    {
        QFile file(path(name));
        // False if the file cannot be opened or nothing is written.
        return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(object).toJson()) > 0;
    }

    void printLogs() const
    {
        for (const QProcess *process : m_programs) {
            QFile log(path(QFileInfo(process->program()).fileName() + QStringLiteral(".log")));
            if (log.open(QIODevice::ReadOnly))
                std::fprintf(stderr, "== %s\n%s\n", qPrintable(log.fileName()), log.readAll().constData());
        }
    }

private:
    QTemporaryDir m_dir;
    QList<QProcess *> m_programs;
};

// The tessan-server example configuration with this run's ports and line.
QJsonObject tessanServerConfig(quint16 websocketPort, quint16 tvpPort, const QString &line)
{
    // TESSAN_SERVER_CONFIG is a path fixed at build time; an unreadable file gives an empty
    // object, which measureChain treats as a failure.
    QFile example(QStringLiteral(TESSAN_SERVER_CONFIG));
    if (!example.open(QIODevice::ReadOnly))
        return QJsonObject();
    QJsonObject config = QJsonDocument::fromJson(example.readAll()).object();
    // Nested objects are copied out, changed and put back, because QJsonObject values cannot be
    // edited in place.
    QJsonObject clientServer = config.value(QStringLiteral("client_server")).toObject();
    clientServer.insert(QStringLiteral("websocket_port"), websocketPort);
    config.insert(QStringLiteral("client_server"), clientServer);
    QJsonObject serial = config.value(QStringLiteral("serial_interface")).toObject();
    serial.insert(QStringLiteral("tvp_server_url"), QStringLiteral("ws://127.0.0.1:%1").arg(tvpPort));
    // allowed_ports holds only this run's simulator line.
    serial.insert(QStringLiteral("allowed_ports"), QJsonArray{line});
    config.insert(QStringLiteral("serial_interface"), serial);
    return config;
}

Figure measureChain(int seconds)
{
    Chain chain;
    const QString line = chain.path(QStringLiteral("radar"));
    // The simulator is started with --link and a path inside the temporary directory; the chain
    // waits up to 5 s for that path to appear.
    if (!chain.start(QStringLiteral(RADAR_SIMULATOR_PATH),
                     {QStringLiteral("-m"), QStringLiteral("--link"), line, QStringLiteral("--objects"),
                      QString::number(s_objectsPerFrame), QStringLiteral("--interval"),
                      QString::number(s_framePeriodMs)})
        || !waitFor([&] { return QFileInfo::exists(line); }, 5000)) {
        std::fprintf(stderr, "the radar simulator did not start\n");
        chain.printLogs();
        return Figure();
    }

    const quint16 tvpPort = freePort();
    const quint16 tessanPort = freePort();
    QUdpSocket listener;
    // Binding to localhost with no port lets the system pick one; the adapter configuration names
    // it as its only UDP listener.
    if (tvpPort == 0 || tessanPort == 0 || !listener.bind(QHostAddress(QHostAddress::LocalHost))) {
        std::fprintf(stderr, "no free ports\n");
        return Figure();
    }
    const QJsonObject serverConfig = tessanServerConfig(tessanPort, tvpPort, line);
    const QJsonObject adapterConfig{
        {QStringLiteral("server_url"), QStringLiteral("ws://127.0.0.1:%1").arg(tessanPort)},
        {QStringLiteral("sender_type"), TessanJsonAdapter::UdpSender},
        {QStringLiteral("json_format"), TessanJsonAdapter::KelmJsonFormat},
        {QStringLiteral("radar_protocol"), 0},
        {QStringLiteral("udp_sender"),
         QJsonObject{{QStringLiteral("binding_port"), 0},
                     {QStringLiteral("listeners"),
                      QJsonArray{QJsonObject{{QStringLiteral("address"), QStringLiteral("127.0.0.1")},
                                             {QStringLiteral("port"), listener.localPort()}}}}}},
    };
    if (serverConfig.isEmpty() || !chain.writeJson(QStringLiteral("tessan-server.json"), serverConfig)
        || !chain.writeJson(QStringLiteral("tessan-json-adapter.json"), adapterConfig)) {
        std::fprintf(stderr, "cannot write the configurations\n");
        return Figure();
    }

    quint64 frames = 0;
    QByteArray lastFrame;
    // Counts datagrams that contain the compact text "name":"OBJECTS" as frame documents and keeps
    // the last one; this runs only while waitFor processes events.
    QObject::connect(&listener, &QUdpSocket::readyRead, &listener, [&] {
        while (listener.hasPendingDatagrams()) {
            const QByteArray document = listener.receiveDatagram().data();
            if (document.contains("\"name\":\"OBJECTS\"")) {
                ++frames;
                lastFrame = document;
            }
        }
    });

    QProcess *adapter = nullptr;
    // Programs start in the order tarvo-server, tessan-server, adapter; the || chain stops at the
    // first failure. adapter is set inside the condition so its pid can be read later. The first
    // frame document has up to 30 s to arrive.
    if (!chain.start(QStringLiteral(TARVO_SERVER_PATH), {QStringLiteral("-m"), QStringLiteral("-p"), QString::number(tvpPort)})
        || !chain.start(QStringLiteral(TESSAN_SERVER_PATH),
                        {QStringLiteral("-m"), QStringLiteral("-c"), chain.path(QStringLiteral("tessan-server.json"))})
        || !(adapter = chain.start(QStringLiteral(TESSAN_JSON_ADAPTER_PATH),
                                   {QStringLiteral("-m"), QStringLiteral("-c"),
                                    chain.path(QStringLiteral("tessan-json-adapter.json"))}))
        || !waitFor([&] { return frames > 0; }, 30000)) {
        std::fprintf(stderr, "no frame document arrived from the chain\n");
        chain.printLogs();
        return Figure();
    }

    // Frames before this point, start-up included, are left out of the figure.
    const qint64 pid = adapter->processId();
    Figure figure;
    figure.rssStartKiB = residentKiB(pid);
    const quint64 framesBefore = frames;
    const qint64 ticksBefore = cpuTicks(pid);
    QElapsedTimer wall;
    wall.start();
    // A condition that never holds turns waitFor into a sleep of the full duration, during which
    // events still run and datagrams are counted.
    waitFor([] { return false; }, seconds * 1000);
    const qint64 ticksAfter = cpuTicks(pid);
    figure.wallSeconds = double(wall.elapsed()) / 1000.0;
    figure.rssEndKiB = residentKiB(pid);
    figure.frames = frames - framesBefore;
    // Ticks become seconds: for example, 250 ticks at 100 ticks per second are 2.5 s, which over
    // 20 s of wall time printRow shows as 12.5 % CPU.
    figure.cpuSeconds = double(ticksAfter - ticksBefore) / double(::sysconf(_SC_CLK_TCK));

    // rows comes from the last frame document; 300 frames in 20.0 s would be named with 15.0
    // frames/s.
    const int rows = QJsonDocument::fromJson(lastFrame).object().value(QStringLiteral("rows")).toInt();
    figure.name = QStringLiteral("whole chain, %1 objects, %2 frames/s")
                      .arg(rows)
                      .arg(double(figure.frames) / figure.wallSeconds, 0, 'f', 1);
    return figure;
}

void printRow(const Figure &figure)
{
    // Frames per CPU second and microseconds per frame come from the same two figures: 30000
    // frames in 3.00 s give 10000 frames/s/core and 100.0 us/frame. For the chain, the CPU time is
    // the adapter process's.
    std::printf("%-40s %8llu %7.2f %12.0f %9.1f", qPrintable(figure.name), static_cast<unsigned long long>(figure.frames),
                figure.cpuSeconds, double(figure.frames) / figure.cpuSeconds,
                1e6 * figure.cpuSeconds / double(figure.frames));
    // The -1 defaults of Figure leave these columns out for the in-process measurements.
    if (figure.wallSeconds > 0.0)
        std::printf(" %8.2f", 100.0 * figure.cpuSeconds / figure.wallSeconds);
    if (figure.rssStartKiB >= 0)
        std::printf("   %.1f -> %.1f MiB", double(figure.rssStartKiB) / 1024.0, double(figure.rssEndKiB) / 1024.0);
    std::printf("\n");
}

// Only warnings and worse: the adapter in this process would log its start and state.
void quietMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Warnings, critical and fatal messages still reach stderr.
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Speed and CPU use of tessan-json-adapter."));
    parser.addHelpOption();
    const QCommandLineOption cpuOption(QStringLiteral("cpu-seconds"),
                                       QStringLiteral("CPU time of each in-process measurement (default 3)."),
                                       QStringLiteral("s"), QStringLiteral("3"));
    const QCommandLineOption chainOption(QStringLiteral("chain-seconds"),
                                         QStringLiteral("Duration of the whole-chain measurement, 0 to skip (default 20)."),
                                         QStringLiteral("s"), QStringLiteral("20"));
    const QCommandLineOption dumpOption(QStringLiteral("dump"),
                                        QStringLiteral("Write the frame documents of the test frames to a file and stop."),
                                        QStringLiteral("file"));
    parser.addOptions({cpuOption, chainOption, dumpOption});
    parser.process(app);
    qInstallMessageHandler(quietMessageHandler);

    const QVector<QByteArray> messages = makeMessages();
    // --dump writes the file and returns before any measurement runs.
    if (parser.isSet(dumpOption))
        return dumpDocuments(messages, parser.value(dumpOption));

    // A value that is not a number reads as 0 and is raised to the floor of 0.1 s; for
    // chain-seconds it reads as 0, which skips the chain.
    const double cpuSeconds = qMax(0.1, parser.value(cpuOption).toDouble());
    const int chainSeconds = parser.value(chainOption).toInt();

    std::printf("tessan-json-adapter, frames of %d road objects (Velk protocol)\n", s_objectsPerFrame);
    std::printf("machine: %s\n", qPrintable(machineSummary()));
    std::printf("%-40s %8s %7s %12s %9s %8s   %s\n", "measurement", "frames", "CPU s", "frames/s/core", "us/frame",
                "CPU %", "RSS start -> end");

    // Decoding the test messages once also checks the client; any other number of frames or
    // objects stops the run.
    const QVector<DecodedFrame> frames = decodeFrames(messages);
    if (frames.size() != s_distinctFrames || frames.constFirst().objects.size() != s_objectsPerFrame) {
        std::fprintf(stderr, "the test frames did not decode to %d objects each\n", s_objectsPerFrame);
        return 1;
    }
    printRow(measureDecoding(messages, cpuSeconds));
    printRow(measureJson(frames, cpuSeconds));
    const Figure adapter = measureAdapter(messages, cpuSeconds);
    // measure counts at least 100 frames, so zero frames only comes from a failed startAdapter.
    if (adapter.frames == 0) {
        std::fprintf(stderr, "the adapter did not start\n");
        return 1;
    }
    printRow(adapter);

    if (chainSeconds > 0) {
        const Figure chain = measureChain(chainSeconds);
        // A chain that delivered no frame during the run ends the program with failure.
        if (chain.frames == 0)
            return 1;
        printRow(chain);
    }
    return 0;
}
