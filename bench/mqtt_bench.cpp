// Many boxes, one broker: N tessan-json-adapter processes (20 by default) publish
// to one mosquitto broker, and one subscriber in this program listens on
// tessan/+/objects. A WebSocket server here stands in for tessan-server: it sends
// every adapter radar messages of 64 road objects at the radar's rate (15 a
// second), each with its own cycle number. Prints
//  - delivered/produced: OBJECTS documents the subscriber got, of those the
//    adapters had to publish (one per message and adapter) in the measured time;
//  - end-to-end latency p50/p99/max: from the message leaving this program to
//    its OBJECTS document arriving back here through adapter and broker;
//  - CPU use per adapter (mean and highest) and of the broker, in % of one core.
// With --without-mqtt the adapters run without their "mqtt" section, for their
// CPU use with UDP alone.
// Usage: mqtt-bench [--adapters 20] [--seconds 20] [--qos 1] [--without-mqtt]
#include "DateTimeStamp.h"
#include "RadarMessageBuilder.h"
#include "bench_support.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <mosquitto.h>
#include <unistd.h>

namespace {

using R = RadarMessageBuilder;

// Each radar message carries this many road objects, and so each OBJECTS document the subscriber
// receives is built from 64 objects.
constexpr int s_objectsPerFrame = 64;
// 66 ms between messages gives 1000 / 66, about 15.2 messages a second, which is the rate the
// summary prints.
constexpr int s_framePeriodMs = 66;
// Object sets are built once before the run; the message of cycle c uses set c % 100, so the sets
// repeat every 100 cycles, about 6.6 s.
constexpr int s_distinctObjectSets = 100;
// sentMs is indexed by cycle minus this value, so cycle 1000 uses slot 0 and cycle 1005 uses slot
// 5.
constexpr quint32 s_firstCycle = 1000;

// These are the identifiers handed to the R builders for the sync, uptime and cycle records; road
// object k gets s_firstObjectId + k.
constexpr quint16 s_syncId = 0x3FF;
constexpr quint16 s_uptimeId = 0x600;
constexpr quint16 s_cycleId = 0x601;
constexpr quint16 s_firstObjectId = 0x610;

// The subscriber: counts OBJECTS documents per cycle and notes each one's delay.
class Subscriber
{
public:
    // The subscriber keeps references to main's clock and sentMs, and main declares both before
    // it. The mosquitto handle gets this object as user data, so the static onMessage callback can
    // reach it.
    Subscriber(const QElapsedTimer &clock, std::vector<std::atomic<qint64>> &sentMs)
        : m_clock(clock)
        , m_sentMs(sentMs)
    {
        // mosquitto_lib_init must run before this; main calls it at startup, before the subscriber
        // is built. A null id with a clean session lets the library choose a client id.
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_mosq, &Subscriber::onMessage);
    }
    // The order matters: disconnect first, so that mosquitto_loop_stop without force finds the
    // network thread ending, and destroy the handle only after that thread has stopped.
    ~Subscriber()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    // Copying is deleted because the mosquitto handle holds this object's address for its
    // callback.
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // The && chain stops at the first step that fails. main calls this again and again through
    // waitFor until it succeeds or 5 s pass, because the broker may not yet be listening when it
    // has just started.
    bool start(quint16 port, int qos)
    {
        return mosquitto_connect(m_mosq, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS
               && mosquitto_subscribe(m_mosq, nullptr, "tessan/+/objects", qos) == MOSQ_ERR_SUCCESS
               && mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }

    // Documents of cycles from `first` on (earlier ones are the warm-up).
    void countFrom(quint32 first)
    {
        // The lock is needed because onMessage runs on the network thread and reads m_firstCounted
        // there. Clearing the list drops the warm-up latencies, so delivered() counts only cycles
        // from `first` on.
        QMutexLocker lock(&m_mutex);
        m_firstCounted = first;
        m_latenciesMs.clear();
    }
    // Counts only documents that produced a latency: those of counted cycles whose send time had
    // been stored.
    int delivered() const
    {
        QMutexLocker lock(&m_mutex);
        return int(m_latenciesMs.size());
    }
    // Averages over every document with a cycle_id, warm-up ones included; it returns 0 when no
    // document has arrived.
    double meanBytes() const
    {
        QMutexLocker lock(&m_mutex);
        return m_documents > 0 ? double(m_bytes) / double(m_documents) : 0.0;
    }
    // Each adapter publishes under its own topic prefix, so the number of distinct topics equals
    // the number of adapters heard from.
    int boxesHeard() const
    {
        QMutexLocker lock(&m_mutex);
        return m_boxes.size();
    }
    // Returns a copy, so the caller can sort it while the network thread keeps appending.
    std::vector<double> latenciesMs() const
    {
        QMutexLocker lock(&m_mutex);
        return m_latenciesMs;
    }

private:
    // Runs on the thread that mosquitto_loop_start created, which is why every field it changes is
    // guarded by m_mutex.
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message)
    {
        auto *subscriber = static_cast<Subscriber *>(self);
        // The arrival time is read before the search and before taking the lock, so waiting for
        // the mutex does not add to the measured latency.
        const qint64 now = subscriber->m_clock.elapsed();
        // The cycle number is near the start of the document: no need to parse 15 kB.
        const QByteArray payload = QByteArray::fromRawData(static_cast<const char *>(message->payload), message->payloadlen);
        // A payload without "cycle_id" is dropped whole, and it counts toward neither boxes nor
        // bytes.
        const int at = payload.indexOf("\"cycle_id\":");
        if (at < 0)
            return;
        // 11 is the length of "cycle_id":. For example, from ..."cycle_id":1234,"a"... mid takes
        // 1234,"a"..., at most 12 bytes, and splitting at the comma leaves 1234. Text that fails
        // to parse gives 0, which lies below any counted cycle.
        const quint32 cycle = payload.mid(at + 11, 12).split(',').first().toUInt();
        QMutexLocker lock(&subscriber->m_mutex);
        subscriber->m_boxes.insert(QByteArray(message->topic));
        subscriber->m_bytes += quint64(message->payloadlen);
        ++subscriber->m_documents;
        // Until countFrom runs, m_firstCounted is 0xFFFFFFFF, so no cycle passes. After countFrom,
        // m_firstCounted is at least s_firstCycle, so the unsigned subtraction cannot wrap. The
        // size check keeps the index inside sentMs.
        if (cycle < subscriber->m_firstCounted || cycle - s_firstCycle >= subscriber->m_sentMs.size())
            return;
        // A value of -1 means the slot was never sent. Main stores each slot as an atomic on its
        // own thread before it sends, so this thread reads it without a race.
        const qint64 sent = subscriber->m_sentMs[cycle - s_firstCycle].load();
        if (sent >= 0)
            subscriber->m_latenciesMs.push_back(double(now - sent));
    }

    const QElapsedTimer &m_clock;
    std::vector<std::atomic<qint64>> &m_sentMs;
    mosquitto *m_mosq = nullptr;
    mutable QMutex m_mutex;
    // The largest quint32 value, so that nothing is counted before countFrom.
    quint32 m_firstCounted = 0xFFFFFFFF;
    std::vector<double> m_latenciesMs;
    // Holds the topic names as the broker delivers them, one per publishing adapter.
    QSet<QByteArray> m_boxes;
    quint64 m_bytes = 0;
    quint64 m_documents = 0;
};

// Takes the vector by value and sorts the copy. The index is floor(fraction × n), clamped to n −
// 1. For n = 200: 0.5 gives index 100, 0.99 gives 198, and 1.0 gives 200, clamped to 199, the
// maximum. An empty vector returns −1, and that value is printed.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return -1.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    return values.at(index);
}

// Prints only the message text, without file or function, and only for types not below
// QtWarningMsg in QtMsgType's numeric order.
void quietMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type >= QtWarningMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

// The steps run in this order: start a broker on a free loopback port, start the WebSocket server,
// connect the subscriber, start and connect the adapters, send messages on a timer, warm up until
// every adapter is heard, measure for the given seconds, print the results, and terminate the
// children.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Many tessan-json-adapter processes publishing to one MQTT broker."));
    parser.addHelpOption();
    const QCommandLineOption adaptersOption(QStringLiteral("adapters"), QStringLiteral("Adapters (default 20)."),
                                            QStringLiteral("n"), QStringLiteral("20"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("Measured time (default 20)."),
                                           QStringLiteral("s"), QStringLiteral("20"));
    const QCommandLineOption qosOption(QStringLiteral("qos"), QStringLiteral("QoS of adapters and subscriber (default 1)."),
                                       QStringLiteral("0|1"), QStringLiteral("1"));
    const QCommandLineOption withoutMqttOption(QStringLiteral("without-mqtt"),
                                               QStringLiteral("Adapters without MQTT output (their CPU use only)."));
    parser.addOptions({adaptersOption, secondsOption, qosOption, withoutMqttOption});
    parser.process(app);
    qInstallMessageHandler(quietMessageHandler);
    // Values are clamped: --adapters 0 or text that is not a number (toInt gives 0) becomes 1, and
    // 500 becomes 200.
    const int adapterCount = qBound(1, parser.value(adaptersOption).toInt(), 200);
    const int seconds = qBound(1, parser.value(secondsOption).toInt(), 3600);
    // Only QoS 0 and 1 are allowed; 2 becomes 1.
    const int qos = qBound(0, parser.value(qosOption).toInt(), 1);
    const bool withMqtt = !parser.isSet(withoutMqttOption);
    // This has to happen before the Subscriber constructor calls mosquitto_new.
    mosquitto_lib_init();

    // Only the two listed directories are searched, not PATH.
    const QString broker = QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (broker.isEmpty()) {
        std::fprintf(stderr, "mosquitto is not installed (apt-get install mosquitto)\n");
        return 1;
    }
    QTemporaryDir dir;
    const quint16 brokerPort = freePort();
    // The broker listens only on loopback, on the chosen port, and accepts clients without
    // credentials; with persistence off it keeps nothing on disk between runs.
    QByteArray brokerConfig = "listener " + QByteArray::number(brokerPort) + " 127.0.0.1\n"
                              "allow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\n"
                              // A subscriber of hundreds of boxes needs a longer queue than the default 1000.
                              "max_queued_messages 100000\n";
    if (::geteuid() == 0)
        brokerConfig += "user root\n";
    QFile configFile(dir.filePath(QStringLiteral("mosquitto.conf")));
    // A failed open or a short write ends the program with exit code 1 and no message.
    if (!configFile.open(QIODevice::WriteOnly) || configFile.write(brokerConfig) != brokerConfig.size())
        return 1;
    configFile.close();
    QProcess brokerProcess;
    // Both streams go into one log. Standard output truncates the file first, and standard error
    // appends to it, so neither wipes out the other.
    brokerProcess.setStandardOutputFile(dir.filePath(QStringLiteral("mosquitto.log")));
    brokerProcess.setStandardErrorFile(dir.filePath(QStringLiteral("mosquitto.log")), QIODevice::Append);
    brokerProcess.start(broker, {QStringLiteral("-c"), configFile.fileName()});
    // waitForStarted shows only that the process is running, not that it is already listening;
    // that is why the subscriber's connection is retried.
    if (!brokerProcess.waitForStarted(5000))
        return 1;

    // The stand-in for tessan-server.
    QWebSocketServer server(QStringLiteral("mqtt-bench"), QWebSocketServer::NonSecureMode);
    QList<QWebSocket *> clients;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        while (QWebSocket *socket = server.nextPendingConnection())
            clients.append(socket);
    });
    // Port 0 lets the system choose the port; serverPort() then gives it for the adapters'
    // server_url.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;

    QElapsedTimer clock;
    clock.start();
    // The timestamp table has room for the measured time plus 120 s of warm-up and waiting. For
    // example, 20 s gives (20 + 120) × 1000 / 66 = 2121 frames.
    const int maxFrames = (seconds + 120) * 1000 / s_framePeriodMs;
    std::vector<std::atomic<qint64>> sentMs(static_cast<size_t>(maxFrames));
    // -1 marks a cycle not yet sent, and onMessage skips such cycles.
    for (auto &sent : sentMs)
        sent = -1;
    // sentMs must not be resized from here on, because the subscriber's thread holds a reference
    // to it.
    Subscriber subscriber(clock, sentMs);
    if (!waitFor([&] { return subscriber.start(brokerPort, qos); }, 5000)) {
        std::fprintf(stderr, "the subscriber could not connect to the broker\n");
        return 1;
    }

    std::vector<std::unique_ptr<QProcess>> adapters;
    // Each adapter gets its own config file, log and topic prefix; the prefix pads the number to
    // three digits, so i = 6 gives tessan/bench-007.
    for (int i = 0; i < adapterCount; ++i) {
        QJsonObject config{
            {"server_url", QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())},
            {"sender_type", 0},
            {"json_format", 1},
            {"radar_protocol", 0},
            {"udp_sender", QJsonObject{{"binding_port", 0}}},
            {"mqtt", QJsonObject{{"port", brokerPort}, {"topic_prefix", QStringLiteral("tessan/bench-%1").arg(i + 1, 3, 10, QLatin1Char('0'))},
                                 {"qos", qos}}},
        };
        // Without MQTT the whole "mqtt" section is removed, so the adapters publish nothing and
        // the measured CPU is theirs alone.
        if (!withMqtt)
            config.remove(QStringLiteral("mqtt"));
        const QString path = dir.filePath(QStringLiteral("adapter-%1.json").arg(i + 1));
        QFile file(path);
        const QByteArray text = QJsonDocument(config).toJson();
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return 1;
        file.close();
        auto adapter = std::make_unique<QProcess>();
        adapter->setProgram(QStringLiteral(TESSAN_JSON_ADAPTER_PATH));
        adapter->setArguments({QStringLiteral("-m"), QStringLiteral("-c"), path});
        adapter->setStandardOutputFile(dir.filePath(QStringLiteral("adapter-%1.log").arg(i + 1)));
        adapter->setStandardErrorFile(dir.filePath(QStringLiteral("adapter-%1.log").arg(i + 1)), QIODevice::Append);
        adapter->start();
        if (!adapter->waitForStarted(5000))
            return 1;
        adapters.push_back(std::move(adapter));
    }
    // Every adapter must hold a WebSocket connection to the server before messages start, or it
    // would miss cycles.
    if (!waitFor([&] { return clients.size() == adapterCount; }, 30000)) {
        std::fprintf(stderr, "only %d of %d adapters connected\n", int(clients.size()), adapterCount);
        return 1;
    }

    // Objects of repeatable but varied values; each message gets the time of sending and its cycle.
    QRandomGenerator random(20241213);
    QVector<QByteArray> objectSets;
    for (int set = 0; set < s_distinctObjectSets; ++set) {
        QByteArray objects;
        for (int k = 0; k < s_objectsPerFrame; ++k)
            objects += R::roadObject(quint16(s_firstObjectId + k), quint8(k), random.bounded(256), random.bounded(2048),
                                     random.bounded(2048), random.bounded(16384), random.bounded(16384));
        objectSets.append(objects);
    }
    // The cycle counter is shared by reference with the timer lambda; after the timer stops, it
    // tells how many messages were sent.
    quint32 cycle = s_firstCycle;
    QTimer frames;
    // A precise timer keeps the 66 ms interval close, so the rate stays near 15 a second.
    frames.setTimerType(Qt::PreciseTimer);
    frames.setInterval(s_framePeriodMs);
    QObject::connect(&frames, &QTimer::timeout, &server, [&] {
        // Once maxFrames messages are out, the timer keeps firing but sends nothing, so sentMs is
        // never written past its end.
        if (cycle - s_firstCycle >= quint32(maxFrames))
            return;
        // Each message is laid out in this order: a UTC time stamp, a sync record, the uptime in
        // ms since the clock started, the cycle number, and one of the prepared object sets,
        // chosen by cycle % 100.
        const QByteArray message = DateTimeStamp::encode(QDateTime::currentDateTimeUtc()) + R::record(s_syncId, Q_UINT64_C(0))
                                   + R::uptime(s_uptimeId, quint32(clock.elapsed())) + R::cycle(s_cycleId, cycle)
                                   + objectSets.at(int(cycle % s_distinctObjectSets));
        // The send time is stored before sending, so a document that comes back quickly already
        // finds it. The same stamp also serves the clients sent to later, so their latency
        // includes sending to the clients before them.
        sentMs[cycle - s_firstCycle] = clock.elapsed();
        for (QWebSocket *client : qAsConst(clients))
            client->sendBinaryMessage(message);
        ++cycle;
    });
    frames.start();

    // Warm-up: every adapter works and publishes.
    if (withMqtt && !waitFor([&] { return subscriber.boxesHeard() == adapterCount; }, 60000)) {
        std::fprintf(stderr, "only %d of %d adapters were heard on the broker; logs in %s\n", subscriber.boxesHeard(),
                     adapterCount, qPrintable(dir.path()));
        dir.setAutoRemove(false);
        return 1;
    }
    // A predicate that never holds makes waitFor run for its full 2 s while messages keep flowing,
    // before the CPU counters are read.
    waitFor([] { return false; }, 2000);

    std::vector<qint64> ticksBefore;
    for (const auto &adapter : adapters)
        ticksBefore.push_back(cpuTicks(adapter->processId()));
    const qint64 brokerTicksBefore = cpuTicks(brokerProcess.processId());
    const double benchCpuBefore = processCpuSeconds();
    // From this cycle on, documents add latencies; everything before it counts as warm-up.
    const quint32 firstCycle = cycle;
    subscriber.countFrom(firstCycle);
    const qint64 startMs = clock.elapsed();
    waitFor([] { return false; }, seconds * 1000);
    // The timer stops before produced is computed, so cycle no longer changes.
    frames.stop();
    const qint64 wallMs = clock.elapsed() - startMs;
    std::vector<double> cpuPercent;
    for (size_t i = 0; i < adapters.size(); ++i)
        cpuPercent.push_back(100.0 * double(cpuTicks(adapters[i]->processId()) - ticksBefore[i])
                             / double(::sysconf(_SC_CLK_TCK)) / (double(wallMs) / 1000.0));
    const double brokerCpu = 100.0 * double(cpuTicks(brokerProcess.processId()) - brokerTicksBefore)
                             / double(::sysconf(_SC_CLK_TCK)) / (double(wallMs) / 1000.0);
    const double benchCpu = 100.0 * (processCpuSeconds() - benchCpuBefore) / (double(wallMs) / 1000.0);
    // One OBJECTS document is expected per message and adapter. For example, 303 cycles × 20
    // adapters = 6060.
    const int produced = int(cycle - firstCycle) * adapterCount;
    // What is still on its way gets a few seconds.
    if (withMqtt)
        waitFor([&] { return subscriber.delivered() >= produced; }, 5000);
    const std::vector<double> latencies = subscriber.latenciesMs();

    double cpuSum = 0.0;
    for (const double percent : cpuPercent)
        cpuSum += percent;
    if (withMqtt)
        std::printf("MQTT output: %d adapters -> one mosquitto broker -> one subscriber on tessan/+/objects, QoS %d\n",
                    adapterCount, qos);
    else
        std::printf("%d adapters without MQTT output (UDP only, no listeners)\n", adapterCount);
    std::printf("machine: %s\n", qPrintable(machineSummary()));
    std::printf("radar messages of %d road objects at %.1f/s to each adapter for %.1f s\n", s_objectsPerFrame,
                1000.0 / s_framePeriodMs, double(wallMs) / 1000.0);
    if (withMqtt) {
        std::printf("delivered/produced    %d/%d (%.2f %%), OBJECTS documents of %.0f bytes on average\n",
                    int(latencies.size()), produced,
                    produced > 0 ? 100.0 * double(latencies.size()) / double(produced) : 0.0, subscriber.meanBytes());
        std::printf("latency ms            p50 %.1f  p99 %.1f  max %.1f\n", percentile(latencies, 0.5),
                    percentile(latencies, 0.99), percentile(latencies, 1.0));
    }
    std::printf("CPU per adapter       mean %.2f %%  max %.2f %% of one core\n", cpuSum / double(adapterCount),
                *std::max_element(cpuPercent.begin(), cpuPercent.end()));
    std::printf("CPU broker            %.2f %%; this program (server and subscriber) %.2f %%\n", brokerCpu, benchCpu);

    // The adapters are stopped before the broker.
    for (const auto &adapter : adapters) {
        adapter->terminate();
        adapter->waitForFinished(5000);
    }
    brokerProcess.terminate();
    brokerProcess.waitForFinished(5000);
    return 0;
}
