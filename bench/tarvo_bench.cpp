// Measures tarvo-server beside the serial-to-network peers installed here
// (ser2net, socat) on one pseudo-terminal line, and the chain radar ->
// tarvo-server -> tessan-server -> tessan-json-adapter -> UDP listener, and
// prints one table. Every subject runs as a fresh process per measurement.
//
// Usage: tarvo-bench [--bin DIR] [--config FILE] [--label TEXT] [--quick] [--soak SECONDS]
//   --bin     directory with tarvo-server, tessan-server, tessan-json-adapter (default: this build)
//   --config  tessan-server configuration whose handling parameters the chain uses
//             (default: config/tessan-server.json of the source tree)
//   --quick   shorter runs, for trying the bench itself
//   --only    comma-separated parts to run: idle, latency, flood, paced, chain
//   --soak    instead of the table: run the chain at the radar's rate this long and
//             print every program's resident memory at the start and the end
#include "RadarSimulator.h"
#include "RawWsClient.h"
#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Sorts a copy and picks the nearest rank, index round(p·(n−1)), so an empty input gives -1, which
// fmt and pair print as "-". With 1000 delays and p = 0.99, 0.99·999 + 0.5 = 989.51 truncates to
// index 989; with 5 values and p = 0.5 it is index 2, the middle one.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    // Adding 0.5 before the size_t cast rounds to the nearest index, and the min keeps a p above 1
    // inside the vector.
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values.at(index);
}

// Gets an unused loopback port by listening on port 0; the probe closes when it goes out of scope,
// which leaves the port for the subject launched next. Returns 0 if listening fails.
quint16 freeTcpPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Like freeTcpPort but for UDP: binds port 0 on loopback and returns the assigned port, or 0 on
// failure.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress(QHostAddress::LocalHost), 0) ? probe.localPort() : 0;
}

// A pseudo-terminal pair that serves as the serial line: the bench writes to master, and the
// subject opens the slave by the path kept in name.
struct Pty
{
    int master = -1;
    int slave = -1;
    QString name;

    bool open()
    {
        char path[256] = {};
        if (::openpty(&master, &slave, path, nullptr, nullptr) != 0)
            return false;
        // cfmakeraw turns off echo, line buffering and character translation on the slave, so
        // bytes written to master reach the subject unchanged and at once.
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        name = QString::fromLocal8Bit(path);
        return true;
    }
    // Resetting both descriptors to -1 makes a second close do nothing.
    void close()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
        master = slave = -1;
    }
    // Loops over partial writes until every byte is out and retries on EINTR. Any other error,
    // including EAGAIN on a non-blocking master, or a write of zero bytes returns false.
    bool writeAll(const char *data, size_t size) const
    {
        while (size > 0) {
            const ssize_t n = ::write(master, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }
};

// CPU time and context switches of all threads of a process, and its memory.
struct ProcStats
{
    // Sum over all threads of the first field of schedstat, the time spent running on a CPU, in
    // nanoseconds.
    qint64 cpuNs = 0;
    // Sum of voluntary and non-voluntary context switches over all threads, used as the wake-up
    // count.
    qint64 switches = 0;

    // Walks /proc/<pid>/task so that every thread of the process counts. A file that cannot be
    // opened is skipped, so a vanished thread adds nothing and a pid with no task directory gives
    // zeros.
    static ProcStats of(qint64 pid)
    {
        ProcStats stats;
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile sched(tasks.filePath(task + QStringLiteral("/schedstat")));
            if (sched.open(QIODevice::ReadOnly))
                stats.cpuNs += sched.readAll().split(' ').value(0).toLongLong();
            QFile status(tasks.filePath(task + QStringLiteral("/status")));
            if (!status.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                    stats.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
        }
        return stats;
    }

    // Reads VmRSS, which /proc gives in kB, and divides by 1024: "VmRSS:   20480 kB" gives 20.0.
    // mid(6) skips the "VmRSS:" label. Returns -1 when the file or the line is missing.
    static double rssMiB(qint64 pid)
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
        return -1;
    }
};


// A program serving the line to network clients.
class Subject
{
public:
    // start launches the program on a given pty, client connects one reader, and stop ends the
    // process. The destructor stops it, so an early return from a measurement still ends the
    // program.
    virtual ~Subject() { stop(); }
    virtual QString name() const = 0;
    // silenceMs matters only to TarvoSubject; the other subjects ignore it.
    virtual bool start(const Pty &pty, int silenceMs) = 0;
    // Connects one more client that receives the line data.
    virtual std::unique_ptr<RawWsClient> client(int receiveBuffer = 0) = 0;
    virtual bool perSilence() const { return false; }
    // main skips the 50-client flood rows for any subject whose limit is below 50.
    virtual int maxClients() const { return 60; }

    // QProcess reports 0 once the process is not running.
    qint64 pid() const { return m_process.processId(); }
    // Sends SIGTERM and waits up to 3 s, then kills the process and waits up to 3 s more. Does
    // nothing if the process is not running.
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }

protected:
    // Output and errors are appended to <logName>.out and .err in the run directory, so every run
    // of one program across all measurements lands in one pair of logs. Returns false unless the
    // process starts within 5 s.
    bool launch(const QString &program, const QStringList &arguments, const QString &logName)
    {
        m_process.setStandardOutputFile(s_runDir + QLatin1Char('/') + logName + QStringLiteral(".out"),
                                        QIODevice::Append);
        m_process.setStandardErrorFile(s_runDir + QLatin1Char('/') + logName + QStringLiteral(".err"),
                                       QIODevice::Append);
        m_process.start(program, arguments);
        return m_process.waitForStarted(5000);
    }

    QProcess m_process;
    // Set by start from freeTcpPort and used by client to connect.
    quint16 m_port = 0;

public:
    // Set by main before any subject starts; every generated configuration file and every log goes
    // there.
    static QString s_runDir;
};

QString Subject::s_runDir;

// Its clients perform a handshake and exchange JSON requests, and the line is opened by the first
// client's requests rather than at launch.
class TarvoSubject : public Subject
{
public:
    explicit TarvoSubject(const QString &binDir)
        : m_program(binDir + QStringLiteral("/tarvo-server"))
    {
    }
    QString name() const override { return QStringLiteral("tarvo-server"); }
    bool perSilence() const override { return true; }

    // Only the listening port goes on the command line. The pty name and silence time are kept for
    // the first client's requests, and m_opened is cleared so that client sends them.
    bool start(const Pty &pty, int silenceMs) override
    {
        m_port = freeTcpPort();
        m_ptyName = pty.name;
        m_silenceMs = silenceMs;
        m_opened = false;
        return launch(m_program, {QStringLiteral("-m"), QStringLiteral("-p"), QString::number(m_port)},
                      QStringLiteral("tarvo-server"));
    }

    // The first client opens the line; later ones join as listeners.
    std::unique_ptr<RawWsClient> client(int receiveBuffer) override
    {
        auto conn = std::make_unique<RawWsClient>();
        // The other subjects only connect; a tarvo-server client also needs the handshake before
        // data flows.
        if (!conn->connectTo(m_port, receiveBuffer) || !conn->handshake())
            return nullptr;
        if (!m_opened) {
            // The first request carries always_listen and silence_time, the second the pty name
            // and baud rate. A missing result reads as -1, so anything but an explicit 0 in either
            // answer fails the client.
            const QJsonObject set = conn->request(
                {{"command", 5}, {"always_listen", true}, {"silence_time", m_silenceMs}});
            const QJsonObject open
                = conn->request({{"command", 2}, {"port_name", m_ptyName}, {"baud_rate", 115200}});
            if (set.value("result").toInt(-1) != 0 || open.value("result").toInt(-1) != 0) {
                std::fprintf(stderr, "tarvo-server did not open the line\n");
                return nullptr;
            }
            m_opened = true;
        }
        return conn;
    }

private:
    QString m_program;
    QString m_ptyName;
    // Overwritten by every start; 10 is only the value before the first start.
    int m_silenceMs = 10;
    bool m_opened = false;
};

// ser2net takes its setup from a YAML file written to the run directory at each start, not from
// arguments.
class Ser2netSubject : public Subject
{
public:
    QString name() const override { return QStringLiteral("ser2net"); }
    bool start(const Pty &pty, int) override
    {
        m_port = freeTcpPort();
        const QString config = s_runDir + QStringLiteral("/ser2net.yaml");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // max-connections 60 matches the default maxClients, so the 50 readers plus one stalled
        // client fit. kickolduser false keeps earlier connections when new ones arrive, and 115200
        // matches the baud rate requested from tarvo-server.
        file.write(QStringLiteral("%YAML 1.1\n---\nconnection: &bench\n    accepter: tcp,127.0.0.1,%1\n"
                                  "    enable: on\n    options:\n      max-connections: 60\n"
                                  "      kickolduser: false\n    connector: serialdev,%2,115200n81,local\n")
                       .arg(m_port)
                       .arg(pty.name)
                       .toUtf8());
        file.close();
        if (!launch(QStringLiteral("ser2net"),
                    {QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("-c"), config, QStringLiteral("-P"),
                     s_runDir + QStringLiteral("/ser2net.pid")},
                    QStringLiteral("ser2net")))
            return false;
        sleepMs(300); // it listens once it has read its configuration
        return true;
    }
    std::unique_ptr<RawWsClient> client(int receiveBuffer) override
    {
        auto conn = std::make_unique<RawWsClient>();
        if (!conn->connectTo(m_port, receiveBuffer))
            return nullptr;
        sleepMs(20); // the device is opened for the first connection
        return conn;
    }
};

// socat relays a single TCP connection to the pty. Without a fork option it accepts only one
// client, hence maxClients 1 and no 50-client rows.
class SocatSubject : public Subject
{
public:
    QString name() const override { return QStringLiteral("socat"); }
    int maxClients() const override { return 1; }
    bool start(const Pty &pty, int) override
    {
        m_port = freeTcpPort();
        // nodelay turns off Nagle's algorithm on the TCP side and rawer puts the pty in raw mode,
        // so neither side batches or translates bytes.
        return launch(QStringLiteral("socat"),
                      {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,nodelay").arg(m_port),
                       QStringLiteral("OPEN:%1,rawer,b115200").arg(pty.name)},
                      QStringLiteral("socat"));
    }
    std::unique_ptr<RawWsClient> client(int receiveBuffer) override
    {
        auto conn = std::make_unique<RawWsClient>();
        if (!conn->connectTo(m_port, receiveBuffer))
            return nullptr;
        // The same pause as ser2net's client, giving socat time to open the pty after accepting.
        sleepMs(20);
        return conn;
    }
};

// Keeps reading every client (answering pings) for a while.
void serveClients(const std::vector<RawWsClient *> &clients, double seconds,
                  const std::function<void(RawWsClient *, qint64, qint64)> &onData = {})
{
    // Waits on all clients at once. Each poll waits at most 100 ms and at least 1 ms, so the loop
    // ends within about 100 ms of the deadline. The time is read once per wake-up, so all clients
    // ready in the same poll are reported at the same moment.
    std::vector<pollfd> fds;
    for (RawWsClient *conn : clients)
        fds.push_back({conn->fd(), POLLIN, 0});
    const qint64 end = monoNs() + qint64(seconds * 1e9);
    while (monoNs() < end) {
        const int waitMs = int(qMax<qint64>(1, (end - monoNs()) / 1000000));
        if (::poll(fds.data(), fds.size(), qMin(waitMs, 100)) <= 0)
            continue;
        const qint64 now = monoNs();
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            // pump reads what is waiting and returns the number of data bytes it got.
            const qint64 bytes = clients[i]->pump();
            if (bytes > 0 && onData)
                onData(clients[i], bytes, now);
            // poll ignores a negative fd, so a closed client stops waking the loop while the
            // others are still served.
            if (clients[i]->isClosed())
                fds[i].fd = -1;
        }
    }
}

// -1 in either field means the measurement did not run.
struct IdleResult
{
    double cpuPercent = -1;
    double wakeups = -1;
};

// Measures a subject that has the line open and one client but no traffic: CPU share and context
// switches per second. Example: 5 ms of CPU over 10 s gives 100·5e6/1e10 = 0.05 %.
IdleResult measureIdle(Subject &subject, int silenceMs, double seconds)
{
    Pty pty;
    IdleResult result;
    if (!pty.open() || !subject.start(pty, silenceMs))
        return result;
    auto conn = subject.client();
    if (!conn)
        return result;
    // The first second is left out so that connection setup does not count.
    serveClients({conn.get()}, 1.0); // settle
    const ProcStats before = ProcStats::of(subject.pid());
    const qint64 t0 = monoNs();
    serveClients({conn.get()}, seconds);
    const ProcStats after = ProcStats::of(subject.pid());
    // Wall time stays in nanoseconds, the unit of cpuNs, so the CPU ratio needs no conversion.
    const double wall = double(monoNs() - t0);
    result.cpuPercent = 100.0 * double(after.cpuNs - before.cpuNs) / wall;
    result.wakeups = double(after.switches - before.switches) / (wall / 1e9);
    // On the early returns above the subject is stopped by its destructor instead.
    subject.stop();
    pty.close();
    return result;
}

struct LatencyResult
{
    double p50 = -1;
    double p99 = -1;
};

// Sends 100-byte blocks one at a time and times each one from just before the write to the read
// that delivered its last byte. p50 and p99 cover the blocks that arrived.
LatencyResult measureLatency(Subject &subject, int silenceMs, int blocks)
{
    Pty pty;
    LatencyResult result;
    if (!pty.open() || !subject.start(pty, silenceMs))
        return result;
    auto conn = subject.client();
    if (!conn)
        return result;
    // A short settle so connection setup is not timed.
    serveClients({conn.get()}, 0.3);
    QByteArray block(100, Qt::Uninitialized);
    // Bytes 0 to 99, each value once.
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i);
    std::vector<double> delays;
    for (int i = 0; i < blocks; ++i) {
        // dataBytes counts all data ever received, so the block is complete once the count exceeds
        // the earlier total by 100.
        const qint64 target = conn->dataBytes() + block.size();
        const qint64 sent = monoNs();
        if (!pty.writeAll(block.constData(), size_t(block.size())))
            break;
        qint64 arrived = 0;
        // Each block gets up to 5 s, and a closed connection ends the wait early.
        while (conn->dataBytes() < target && !conn->isClosed() && monoNs() - sent < 5000000000LL) {
            if (conn->pollFor(POLLIN, 100)) {
                const qint64 now = monoNs();
                // arrived is overwritten on every read that brings data, so it ends as the time of
                // the read that completed the block.
                if (conn->pump() > 0)
                    arrived = now;
            }
        }
        // The run stops at the first lost block, and only the delays before it count.
        if (conn->dataBytes() < target) {
            std::fprintf(stderr, "%s: block %d never arrived\n", qPrintable(subject.name()), i);
            break;
        }
        // Stored in milliseconds. The pause that follows is max(silence, 10) + 2 ms, which is 12
        // ms for each of the silence times 0, 1 and 10 used here.
        delays.push_back(double(arrived - sent) / 1e6);
        // Apart by more than the silence time, so each block is a message of its own.
        sleepMs(qMax(silenceMs, 10) + 2);
    }
    if (!delays.empty()) {
        result.p50 = percentile(delays, 0.5);
        result.p99 = percentile(delays, 0.99);
    }
    subject.stop();
    pty.close();
    return result;
}

struct FloodResult
{
    double perClientKBs = -1; // mean over the clients that read
    double minClientKBs = -1;
    double rssMiB = -1;
    int stalledCut = -1; // -1 no stalled client, 0 kept, 1 cut off
    // Readers still connected at the end; a subject that drops slow readers shows fewer than it
    // was given.
    int readersLeft = 0;
};

// Opens the line with silence 10, connects the readers and, if asked, one more client with a
// 4096-byte receive buffer that is never read. It then floods the line from a second thread and
// measures what each reader gets over the given time.
FloodResult measureFlood(Subject &subject, int clients, bool withStalled, double seconds)
{
    Pty pty;
    FloodResult result;
    if (!pty.open() || !subject.start(pty, 10))
        return result;
    std::vector<std::unique_ptr<RawWsClient>> readers;
    for (int i = 0; i < clients; ++i) {
        auto conn = subject.client();
        if (!conn)
            return result;
        readers.push_back(std::move(conn));
    }
    std::unique_ptr<RawWsClient> stalled;
    if (withStalled) {
        // The stalled client is kept out of readerPtrs, so serveClients never reads it and its
        // buffers fill, leaving the subject to keep it or drop it.
        stalled = subject.client(4096);
        if (!stalled)
            return result;
    }
    std::vector<RawWsClient *> readerPtrs;
    for (auto &conn : readers)
        readerPtrs.push_back(conn.get());
    serveClients(readerPtrs, 0.3);
    // Bytes received before the flood, subtracted later so the settle time does not count.
    std::vector<qint64> start;
    for (RawWsClient *conn : readerPtrs)
        start.push_back(conn->dataBytes());

    // The writer fills the line as fast as it takes bytes.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
        const QByteArray chunk(16 * 1024, 'f');
        while (!stop) {
            const ssize_t n = ::write(pty.master, chunk.constData(), size_t(chunk.size()));
            if (n < 0 && errno == EAGAIN) {
                pollfd p{pty.master, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
    });
    const qint64 t0 = monoNs();
    serveClients(readerPtrs, seconds);
    const double wall = double(monoNs() - t0) / 1e9;
    // Sampled while the writer still runs, so it shows memory under load.
    result.rssMiB = ProcStats::rssMiB(subject.pid());
    stop = true;
    writer.join();

    double sum = 0;
    double minimum = 1e18;
    for (size_t i = 0; i < readerPtrs.size(); ++i) {
        // kB/s, with 1 kB = 1000 bytes: 6,000,000 bytes over 6 s gives 1000.
        const double rate = double(readerPtrs[i]->dataBytes() - start[i]) / wall / 1000.0;
        sum += rate;
        minimum = qMin(minimum, rate);
        if (!readerPtrs[i]->isClosed())
            ++result.readersLeft;
    }
    // Closed readers count in the mean with whatever they received before closing.
    result.perClientKBs = sum / double(readerPtrs.size());
    result.minClientKBs = minimum;
    if (stalled) {
        // A connection that was cut off ends once its buffered bytes are read.
        const qint64 end = monoNs() + 3000000000LL;
        // Up to 3 s of reading. If the connection has not ended by then, it counts as kept.
        while (!stalled->isClosed() && monoNs() < end) {
            stalled->pollFor(POLLIN, 100);
            stalled->pump();
        }
        result.stalledCut = stalled->isClosed() ? 1 : 0;
    }
    subject.stop();
    pty.close();
    return result;
}

// A line that never falls quiet: 23 bytes every 2 ms (11.5 kB/s, 115200 baud).
double measurePaced(Subject &subject, double seconds)
{
    // Writes 23 bytes every 2 ms from a second thread. It returns the longest time, in seconds,
    // that the first byte of any read waited between its write and its arrival. Example: 10 s
    // gives 5000 pieces, or 115,000 bytes.
    Pty pty;
    if (!pty.open() || !subject.start(pty, 10))
        return -1;
    auto conn = subject.client();
    if (!conn)
        return -1;
    serveClients({conn.get()}, 0.3);
    const qint64 base = conn->dataBytes();
    const int piece = 23;
    // 500 pieces per second, one every 2 ms.
    const int pieces = int(seconds * 500);
    std::vector<qint64> writtenAt(size_t(pieces), 0);
    std::thread writer([&] {
        const QByteArray bytes(piece, 'p');
        const qint64 t0 = monoNs();
        for (int i = 0; i < pieces; ++i) {
            // Deadlines count from the start time, not from the previous write, so one late
            // wake-up does not shift the later pieces.
            const qint64 due = t0 + qint64(i) * 2000000;
            while (monoNs() < due)
                sleepMs(double(due - monoNs()) / 1e6);
            // Taken just before the write, so the wait includes the time the write itself takes.
            writtenAt[size_t(i)] = monoNs();
            pty.writeAll(bytes.constData(), size_t(bytes.size()));
        }
    });
    std::vector<std::pair<qint64, qint64>> arrivals; // line offset of the first byte, time
    // Runs 0.5 s past the writer's end so bytes still in transit are counted.
    serveClients({conn.get()}, seconds + 0.5, [&](RawWsClient *c, qint64 bytes, qint64 now) {
        // dataBytes already includes this read, so subtracting bytes gives the line offset of the
        // read's first byte.
        arrivals.emplace_back(c->dataBytes() - base - bytes, now);
    });
    writer.join();
    double longest = 0;
    for (const auto &arrival : arrivals) {
        // The piece that holds that first byte: offset 460 gives piece 20, which was due at t0 +
        // 40 ms.
        const size_t index = size_t(arrival.first / piece);
        // Only offsets inside the written pieces are timed.
        if (index < writtenAt.size())
            longest = qMax(longest, double(arrival.second - writtenAt[index]) / 1e9);
    }
    // Bytes that never came within the run count as waiting till its end.
    if (conn->dataBytes() - base < qint64(pieces) * piece)
        longest = qMax(longest, seconds);
    subject.stop();
    pty.close();
    // In seconds, unlike the millisecond results of the other measurements.
    return longest;
}

// Runs the radar simulator in a thread of its own; the moment the last byte of
// each data packet went out is kept by cycle number.
class RadarRig
{
public:
    // Split data packets go out in two to four writes, 1 to 3 ms apart, at points a fixed seed picks.
    bool start(int objects, bool splitPackets)
    {
        // The fixed seed makes the split points the same on every run. The device link is placed
        // in the run directory so measureChain can list it in tessan-server's allowed_ports.
        RadarSimulator::Settings settings;
        settings.objectCount = objects;
        settings.splitEvery = splitPackets ? 1 : 0;
        settings.seeded = true;
        settings.seed = 1;
        m_link = Subject::s_runDir + QStringLiteral("/radar");
        settings.linkPath = m_link;
        // The thread must run before the blocking call below, because that call waits until the
        // thread's event loop has run the lambda.
        m_thread.start();
        bool ok = false;
        // Runs on the rig's thread, where m_context lives, and waits for it. That is why settings
        // and ok can be captured by reference and why the simulator belongs to that thread.
        QMetaObject::invokeMethod(
            &m_context,
            [&] {
                m_simulator = new RadarSimulator(settings);
                // DirectConnection runs the handler in the simulator's thread at the moment of the
                // write. The mutex guards m_written against writtenAt calls from the main thread.
                QObject::connect(m_simulator, &RadarSimulator::dataPacketWritten, m_simulator,
                                 [this](quint32 cycle) {
                                     const qint64 now = monoNs();
                                     QMutexLocker locker(&m_mutex);
                                     m_written.insert(cycle, now);
                                 },
                                 Qt::DirectConnection);
                ok = m_simulator->start();
            },
            Qt::BlockingQueuedConnection);
        return ok;
    }
    void stop()
    {
        // Does nothing if the thread is not running, so the destructor may follow an explicit
        // stop.
        if (!m_thread.isRunning())
            return;
        // The simulator is deleted in its own thread before that thread is stopped.
        QMetaObject::invokeMethod(&m_context, [this] { delete m_simulator; m_simulator = nullptr; },
                                  Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    ~RadarRig() { stop(); }
    // Moving m_context to the thread is what makes the invokeMethod calls run there.
    RadarRig() { m_context.moveToThread(&m_thread); }

    QString link() const { return m_link; }
    // 0 for a cycle not yet recorded, which callers take as unknown.
    qint64 writtenAt(quint32 cycle)
    {
        QMutexLocker locker(&m_mutex);
        return m_written.value(cycle, 0);
    }

private:
    QThread m_thread;
    QObject m_context;
    RadarSimulator *m_simulator = nullptr;
    QMutex m_mutex;
    // Maps a cycle number to its monotonic write time. Entries are only ever added.
    QHash<quint32, qint64> m_written;
    QString m_link;
};

// rssStart and rssEnd follow the order of programs in measureChain: tarvo-server, tessan-server,
// tessan-json-adapter.
struct ChainResult
{
    double p50 = -1;
    double p99 = -1;
    int samples = 0;
    int commandsSent = 0;
    int commandsAnswered = 0;
    double commandP99 = -1;
    // silenceMs and txTimeoutMs are copied from the configuration for the table, or -1 if absent.
    int silenceMs = -1;
    int txTimeoutMs = -1;
    double rssStart[3] = {-1, -1, -1};
    double rssEnd[3] = {-1, -1, -1};
};

// Builds the chain with generated configs in the run directory. It times OBJECTS documents from
// their radar write to their UDP arrival here and, unless soaking, sends a command every 500 ms
// and times its answer.
ChainResult measureChain(const QString &binDir, const QString &configPath, double seconds, bool soak)
{
    ChainResult result;
    RadarRig radar;
    if (!radar.start(64, true)) {
        std::fprintf(stderr, "radar simulator did not start\n");
        return result;
    }
    const quint16 tarvoPort = freeTcpPort();
    const quint16 tessanPort = freeTcpPort();
    const quint16 commandPort = freeUdpPort();
    // Receives the adapter's UDP output. Port 0 lets the system choose, and the chosen port goes
    // into the adapter's listener list.
    QUdpSocket listener;
    if (!listener.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return result;

    QFile shipped(configPath);
    if (!shipped.open(QIODevice::ReadOnly))
        return result;
    // Only the shipped handling parameters stay as they are. The URL, allowed port and WebSocket
    // port are rewritten for this run, and raw recording is turned off.
    QJsonObject config = QJsonDocument::fromJson(shipped.readAll()).object();
    QJsonObject serial = config.value("serial_interface").toObject();
    const QJsonObject handling = serial.value("handling_params").toObject();
    result.silenceMs = handling.value("silence_time").toInt(-1);
    result.txTimeoutMs = handling.value("tx_timeout").toInt(-1);
    // tessan-server reaches tarvo-server at this URL and may open only the radar's link.
    serial.insert("tvp_server_url", QStringLiteral("ws://127.0.0.1:%1").arg(tarvoPort));
    serial.insert("allowed_ports", QJsonArray{radar.link()});
    config.insert("serial_interface", serial);
    config.insert("record_raw_data", false);
    QJsonObject clientServer = config.value("client_server").toObject();
    clientServer.insert("websocket_port", tessanPort);
    config.insert("client_server", clientServer);
    const QString tessanConfig = Subject::s_runDir + QStringLiteral("/tessan-server.json");
    QFile tessanFile(tessanConfig);
    tessanFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
    tessanFile.write(QJsonDocument(config).toJson());
    tessanFile.close();
    // The adapter connects to tessan-server, takes commands on commandPort and sends its documents
    // to the listener. The numeric options are passed as given.
    const QJsonObject adapter{
        {"server_url", QStringLiteral("ws://127.0.0.1:%1").arg(tessanPort)},
        {"sender_type", 0},
        {"json_format", 1},
        {"radar_protocol", 0},
        {"udp_sender",
         QJsonObject{{"binding_port", commandPort},
                     {"listeners", QJsonArray{QJsonObject{{"address", "127.0.0.1"}, {"port", listener.localPort()}}}}}}};
    const QString adapterConfig = Subject::s_runDir + QStringLiteral("/tessan-json-adapter.json");
    QFile adapterFile(adapterConfig);
    adapterFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
    adapterFile.write(QJsonDocument(adapter).toJson());
    adapterFile.close();

    // The index order matches names, arguments and ChainResult's rss arrays.
    QProcess programs[3];
    const QStringList names{QStringLiteral("tarvo-server"), QStringLiteral("tessan-server"),
                            QStringLiteral("tessan-json-adapter")};
    const QList<QStringList> arguments{
        {QStringLiteral("-m"), QStringLiteral("-p"), QString::number(tarvoPort)},
        {QStringLiteral("-m"), QStringLiteral("-c"), tessanConfig},
        {QStringLiteral("-m"), QStringLiteral("-c"), adapterConfig}};
    for (int i = 0; i < 3; ++i) {
        // These use the default truncating mode, unlike Subject::launch, so they hold only the
        // last chain run.
        programs[i].setStandardOutputFile(Subject::s_runDir + QStringLiteral("/chain-%1.out").arg(names[i]));
        programs[i].setStandardErrorFile(Subject::s_runDir + QStringLiteral("/chain-%1.err").arg(names[i]));
        // Started in order with 200 ms between, so each program has time to start before the next
        // one, which connects to it, is launched.
        programs[i].start(binDir + QLatin1Char('/') + names[i], arguments[i]);
        if (!programs[i].waitForStarted(5000)) {
            std::fprintf(stderr, "%s did not start\n", qPrintable(names[i]));
            return result;
        }
        sleepMs(200);
    }

    // Documents arrive on the listener; OBJECTS carry the radar's cycle number.
    std::vector<double> delays;
    QHash<QString, qint64> commandSentAt;
    std::vector<double> commandDelays;
    QSet<quint32> seenCycles;
    bool measuring = false;
    // Reads the listener for the given time. It times OBJECTS documents by cycle and the answer to
    // the pending command by name, updating delays, seenCycles, commandSentAt and result.
    auto drain = [&](double forSeconds) {
        const qint64 end = monoNs() + qint64(forSeconds * 1e9);
        while (monoNs() < end) {
            pollfd p{int(listener.socketDescriptor()), POLLIN, 0};
            ::poll(&p, 1, 20);
            // Read straight from the socket: this thread runs no event loop.
            static char buffer[256 * 1024];
            for (;;) {
                // Takes every queued datagram before polling again; MSG_DONTWAIT ends the loop as
                // soon as the queue is empty.
                const ssize_t size = ::recv(int(listener.socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT);
                if (size <= 0)
                    break;
                const qint64 now = monoNs();
                // fromRawData points into buffer without copying, and the datagram is parsed
                // before the next recv overwrites it.
                const QByteArray datagram = QByteArray::fromRawData(buffer, int(size));
                const QJsonObject document = QJsonDocument::fromJson(datagram).object();
                const QString name = document.value("name").toString();
                if (name == QLatin1String("OBJECTS")) {
                    // The adapter repeats the last frame's document after a command's
                    // answer; only the first one of a cycle is its delivery.
                    const quint32 cycle = quint32(document.value("cycle_id").toDouble());
                    const qint64 written = radar.writtenAt(cycle);
                    // A cycle counts only once, only while measuring, and only if its write time
                    // is known.
                    if (measuring && written > 0 && !seenCycles.contains(cycle))
                        delays.push_back(double(now - written) / 1e6);
                    // Recorded even when not measuring, so a cycle first seen during warm-up never
                    // counts later.
                    seenCycles.insert(cycle);
                } else if (commandSentAt.contains(name)) {
                    commandDelays.push_back(double(now - commandSentAt.take(name)) / 1e6);
                    ++result.commandsAnswered;
                }
            }
        }
    };
    // The port search takes a few seconds.
    const qint64 warmUpEnd = monoNs() + 20000000000LL;
    // Waits up to 20 s for the first timed OBJECTS document, that is, until the whole chain
    // delivers. measuring is true from the first pass on.
    while (delays.empty() && monoNs() < warmUpEnd) {
        measuring = true;
        drain(0.2);
    }
    // The first sample and the second that follows are discarded as warm-up.
    delays.clear();
    drain(1.0);
    delays.clear();
    // Memory is sampled after warm-up, so start-up allocation is already in the start figure.
    if (soak) {
        for (int i = 0; i < 3; ++i)
            result.rssStart[i] = ProcStats::rssMiB(programs[i].processId());
    }

    // Commands go to the radar while it streams; each one's result is awaited.
    QUdpSocket commander;
    const qint64 end = monoNs() + qint64(seconds * 1e9);
    qint64 nextCommand = monoNs() + 500000000LL;
    while (monoNs() < end) {
        // At most one command is pending: a new one goes out only after the last was answered and
        // 500 ms have passed. A command that is never answered keeps the map non-empty, so no
        // further command is sent in that run.
        if (!soak && monoNs() >= nextCommand && commandSentAt.isEmpty()) {
            // threshold cycles through 5, 6 and 7: a sent count of 0 gives 5, 1 gives 6, and 3
            // gives 5 again.
            const QJsonObject command{{"name", "SET_SENSITIVITY"},
                                      {"count", 1},
                                      {"data", QJsonArray{QJsonObject{{"threshold", 5 + result.commandsSent % 3}}}}};
            commandSentAt.insert(QStringLiteral("SET_SENSITIVITY"), monoNs());
            // Sent to the adapter's binding port.
            commander.writeDatagram(QJsonDocument(command).toJson(QJsonDocument::Compact), QHostAddress::LocalHost,
                                    commandPort);
            ++result.commandsSent;
            nextCommand = monoNs() + 500000000LL;
        }
        // Short drains keep the command check frequent.
        drain(0.05);
    }
    // A last second catches documents and answers still in transit.
    drain(1.0);
    if (soak) {
        for (int i = 0; i < 3; ++i)
            result.rssEnd[i] = ProcStats::rssMiB(programs[i].processId());
    }
    // Each program gets 3 s to end after SIGTERM before it is killed.
    for (QProcess &program : programs) {
        program.terminate();
        if (!program.waitForFinished(3000))
            program.kill();
        program.waitForFinished(3000);
    }
    radar.stop();
    // samples tells how many OBJECTS documents the percentiles rest on.
    result.samples = int(delays.size());
    result.p50 = percentile(delays, 0.5);
    result.p99 = percentile(delays, 0.99);
    result.commandP99 = percentile(commandDelays, 0.99);
    return result;
}

// Negative values mean not measured and print as "-"; fmt(0.01234, 3) gives "0.012".
QString fmt(double value, int decimals = 1)
{
    return value < 0 ? QStringLiteral("-") : QString::number(value, 'f', decimals);
}

// Only a is checked: if it is negative the whole cell is "-", otherwise it reads "a / b" with the
// given decimals.
QString pair(double a, double b, int decimals = 2)
{
    return a < 0 ? QStringLiteral("-") : QStringLiteral("%1 / %2").arg(fmt(a, decimals), fmt(b, decimals));
}

// Looks only in the listed system directories, not in PATH.
bool installed(const QString &program)
{
    return !QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"),
                                                     QStringLiteral("/sbin"), QStringLiteral("/bin")})
                .isEmpty();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The simulator's progress lines would drown the table.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        // Warning, critical and fatal messages still reach stderr, one per line.
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    // BENCH_BIN_DIR and BENCH_SOURCE_DIR are string literals from the build.
    QString binDir = QStringLiteral(BENCH_BIN_DIR);
    QString configPath = QStringLiteral(BENCH_SOURCE_DIR "/config/tessan-server.json");
    QString label;
    bool quick = false;
    double soakSeconds = 0;
    QStringList only{QStringLiteral("idle"), QStringLiteral("latency"), QStringLiteral("flood"), QStringLiteral("paced"),
                     QStringLiteral("chain")};
    const QStringList args = app.arguments();
    // Options that take a value consume the next argument. An unknown option, or one missing its
    // value, prints usage and exits with 2.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--bin") && i + 1 < args.size())
            binDir = args[++i];
        else if (args[i] == QLatin1String("--config") && i + 1 < args.size())
            configPath = args[++i];
        else if (args[i] == QLatin1String("--label") && i + 1 < args.size())
            label = args[++i];
        else if (args[i] == QLatin1String("--soak") && i + 1 < args.size())
            soakSeconds = args[++i].toDouble();
        else if (args[i] == QLatin1String("--only") && i + 1 < args.size())
            only = args[++i].split(QLatin1Char(','));
        else if (args[i] == QLatin1String("--quick"))
            quick = true;
        else {
            std::fprintf(stderr, "usage: tarvo-bench [--bin DIR] [--config FILE] [--label TEXT] [--quick] "
                                 "[--only PARTS] [--soak SECONDS]\n");
            return 2;
        }
    }
    // autoRemove is off so the configurations and logs stay after exit; their path is printed with
    // the table.
    QTemporaryDir runDir(QDir::tempPath() + QStringLiteral("/tarvo-bench-XXXXXX"));
    runDir.setAutoRemove(false);
    Subject::s_runDir = runDir.path();

    // Soak mode runs only the chain, without commands, and prints memory instead of the table.
    if (soakSeconds > 0) {
        const ChainResult chain = measureChain(binDir, configPath, soakSeconds, true);
        const char *names[3] = {"tarvo-server", "tessan-server", "tessan-json-adapter"};
        std::printf("Chain at the radar's rate for %.0f s (64 objects, packet every 66 ms), resident memory MiB:\n",
                    soakSeconds);
        for (int i = 0; i < 3; ++i)
            std::printf("  %-20s start %6.1f  end %6.1f\n", names[i], chain.rssStart[i], chain.rssEnd[i]);
        // -1 stands for a value that was not measured.
        std::printf("  %d OBJECTS documents, radar -> UDP p50 %.2f ms, p99 %.2f ms\n", chain.samples, chain.p50,
                    chain.p99);
        return 0;
    }

    // quick shortens every measurement.
    const double idleSeconds = quick ? 3 : 10;
    const int blocks = quick ? 200 : 1000;
    const double floodSeconds = quick ? 3 : 6;
    const double pacedSeconds = quick ? 8 : 10;
    const double chainSeconds = quick ? 10 : 30;

    // make builds a fresh subject for each measurement, so each one runs in a new process; silence
    // is passed to start.
    struct Column
    {
        QString title;
        std::function<std::unique_ptr<Subject>()> make;
        int silence;
    };
    std::vector<Column> columns{
        {QStringLiteral("tarvo s=10ms"), [&] { return std::make_unique<TarvoSubject>(binDir); }, 10},
        {QStringLiteral("tarvo s=1ms"), [&] { return std::make_unique<TarvoSubject>(binDir); }, 1},
        {QStringLiteral("tarvo s=0ms"), [&] { return std::make_unique<TarvoSubject>(binDir); }, 0}};
    // Peers are compared only when installed in a system directory.
    if (installed(QStringLiteral("ser2net")))
        columns.push_back({QStringLiteral("ser2net"), [] { return std::make_unique<Ser2netSubject>(); }, 0});
    if (installed(QStringLiteral("socat")))
        columns.push_back({QStringLiteral("socat"), [] { return std::make_unique<SocatSubject>(); }, 0});

    // The row order is the index order used for cells below.
    QStringList rows{QStringLiteral("idle CPU, % of a core (port open, 1 client)"),
                     QStringLiteral("idle wake-ups per second"),
                     QStringLiteral("100-byte block -> client p50 / p99, ms"),
                     QStringLiteral("flood, 1 client: kB/s; RSS MiB"),
                     QStringLiteral("flood, 50 clients: kB/s per client (min); RSS MiB"),
                     QStringLiteral("flood, 50 + 1 stalled: stalled cut?; others kB/s; RSS MiB"),
                     QStringLiteral("paced 11.5 kB/s, no pauses: longest wait, s"),
                     QStringLiteral("chain radar -> UDP p50 / p99, ms (64 objects)"),
                     QStringLiteral("chain: commands answered while streaming")};
    // Every cell starts empty, so rows a column skips stay blank.
    QVector<QStringList> cells(rows.size(), QStringList());
    for (QStringList &row : cells)
        for (size_t c = 0; c < columns.size(); ++c)
            row.append(QStringLiteral(""));

    for (size_t c = 0; c < columns.size(); ++c) {
        const Column &column = columns[c];
        std::fprintf(stderr, "measuring %s...\n", qPrintable(column.title));
        // tarvo columns are recognised by their title prefix.
        const bool tarvo = column.title.startsWith(QLatin1String("tarvo"));
        if (only.contains(QLatin1String("idle"))) {
            auto subject = column.make();
            const IdleResult idle = measureIdle(*subject, column.silence, idleSeconds);
            cells[0][int(c)] = fmt(idle.cpuPercent, 3);
            cells[1][int(c)] = fmt(idle.wakeups, 1);
        }
        if (only.contains(QLatin1String("latency"))) {
            auto subject = column.make();
            const LatencyResult latency = measureLatency(*subject, column.silence, blocks);
            cells[2][int(c)] = pair(latency.p50, latency.p99);
        }
        // The line is read the same way at any silence time: flood and pacing once.
        if (tarvo && column.silence != 10)
            continue;
        if (only.contains(QLatin1String("flood"))) {
            auto subject = column.make();
            const FloodResult one = measureFlood(*subject, 1, false, floodSeconds);
            cells[3][int(c)] = QStringLiteral("%1; %2").arg(fmt(one.perClientKBs, 0), fmt(one.rssMiB, 1));
        }
        // A subject that is never started is built just to read maxClients, and socat's limit of 1
        // skips these rows.
        if (only.contains(QLatin1String("flood")) && column.make()->maxClients() >= 50) {
            {
                auto subject = column.make();
                const FloodResult many = measureFlood(*subject, 50, false, floodSeconds);
                cells[4][int(c)] = QStringLiteral("%1 (%2); %3")
                                       .arg(fmt(many.perClientKBs, 0), fmt(many.minClientKBs, 0), fmt(many.rssMiB, 1));
            }
            {
                auto subject = column.make();
                const FloodResult stalled = measureFlood(*subject, 50, true, floodSeconds);
                // stalledCut 1 prints "cut", 0 prints "kept", and -1 prints "-" when the stalled
                // client could not be set up.
                cells[5][int(c)] = QStringLiteral("%1; %2; %3")
                                       .arg(stalled.stalledCut == 1 ? QStringLiteral("cut")
                                                                    : (stalled.stalledCut == 0 ? QStringLiteral("kept")
                                                                                               : QStringLiteral("-")),
                                            fmt(stalled.perClientKBs, 0), fmt(stalled.rssMiB, 1));
            }
        }
        if (only.contains(QLatin1String("paced"))) {
            auto subject = column.make();
            cells[6][int(c)] = fmt(measurePaced(*subject, pacedSeconds), 2);
        }
        // Runs once, for the tarvo column with silence 10, because the other tarvo columns stopped
        // at the continue above.
        if (tarvo && only.contains(QLatin1String("chain"))) {
            const ChainResult chain = measureChain(binDir, configPath, chainSeconds, false);
            cells[7][int(c)] = QStringLiteral("%1 (n=%2, silence_time %3)")
                                   .arg(pair(chain.p50, chain.p99))
                                   .arg(chain.samples)
                                   .arg(chain.silenceMs);
            // Answered out of sent, with the 99th-percentile answer time.
            cells[8][int(c)] = QStringLiteral("%1/%2, p99 %3 ms (tx_timeout %4)")
                                   .arg(chain.commandsAnswered)
                                   .arg(chain.commandsSent)
                                   .arg(fmt(chain.commandP99, 1))
                                   .arg(chain.txTimeoutMs);
        }
    }

    // One table.
    QStringList header{QStringLiteral("")};
    for (const Column &column : columns)
        header.append(column.title);
    // Column 0 holds the row titles, and each width is the longest text in its column, header
    // included.
    QVector<int> widths(header.size(), 0);
    for (int i = 0; i < header.size(); ++i)
        widths[i] = header[i].size();
    for (int r = 0; r < rows.size(); ++r) {
        widths[0] = qMax(widths[0], rows[r].size());
        for (int c = 0; c < cells[r].size(); ++c)
            widths[c + 1] = qMax(widths[c + 1], cells[r][c].size());
    }
    // Prints one row with each field padded to its column width, between bars.
    auto line = [&](const QStringList &fields) {
        QString text = QStringLiteral("|");
        for (int i = 0; i < fields.size(); ++i)
            text += QLatin1Char(' ') + fields[i].leftJustified(widths[i]) + QStringLiteral(" |");
        std::printf("%s\n", qPrintable(text));
    };
    // The label, when given, is followed by a space.
    std::printf("\ntarvo-bench %s(%s; one pseudo-terminal line; logs in %s)\n\n",
                label.isEmpty() ? "" : qPrintable(label + QLatin1Char(' ')), qPrintable(binDir),
                qPrintable(Subject::s_runDir));
    line(header);
    // A dashed rule under the header, as wide as each column.
    QStringList rule;
    for (int width : widths)
        rule.append(QString(width, QLatin1Char('-')));
    line(rule);
    // The row title, followed by that row's cells.
    for (int r = 0; r < rows.size(); ++r)
        line(QStringList{rows[r]} + cells[r]);
    return 0;
}
