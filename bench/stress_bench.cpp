// Repeats the attack runs against the programs as processes and prints their
// figures, so that a build can be compared with an older one (--bin):
//   endpoint  tarvo-server on a TCP endpoint that accepts and never reads: a
//             client writes 64 KiB blocks for a while, then closes the port
//   cutoff    tarvo-server with "cutoff_length" 1 on a flooded pseudo-terminal:
//             resident memory and the round trip of a command meanwhile
//   freeze    tarvo-server with a write that waits for a pseudo-terminal nobody
//             reads ("tx_timeout" 2^31-1 ms): how long another client's
//             SetHandlingParams and GetPortState take meanwhile
//   writes    tarvo-server on a pseudo-terminal nobody reads: a client writes
//             256 KiB blocks as fast as it can; memory and the answers
//   stop      SIGTERM to each program while it has work in hand: how it ends,
//             how long that takes, and what is left behind
//
// Usage: stress-bench [--bin DIR] [--only endpoint,cutoff,freeze,writes,stop] [--seconds N]
#include "PtyPair.h"
#include "RadarPacketBuilder.h"
#include "RawWsClient.h"
#include "bench_support.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Set once in main from --bin; Program::start runs <dir>/<name>.
QString s_binDir;
// The run directory is kept after exit; each program's .out and .err files, configs and records go
// there.
QString s_runDir;

// Flushing after every line makes the results appear at once even when stdout is a pipe or a file,
// where it is otherwise buffered.
void say(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// Takes the upper middle of an even count: {1, 2, 3, 4} gives index 2, so 3. An empty list gives
// −1.
double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// One program of this build as a child process, its output kept in the run directory.
class Program
{
public:
    // The finished signal stamps m_endedNs when the process ends, so waitForEnd reports the real
    // moment of the end rather than when it was asked.
    explicit Program(const QString &name)
        : m_name(name)
    {
        QObject::connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &m_process,
                         [this] { m_endedNs = monoNs(); });
    }
    // The destructor kills a program that is still running, so no child outlives the run that
    // started it.
    ~Program() { stop(); }

    bool start(const QStringList &arguments)
    {
        // Both files are opened in append mode, so several runs of the same program add to one
        // .out and one .err file per name.
        m_process.setStandardOutputFile(s_runDir + QLatin1Char('/') + m_name + QStringLiteral(".out"), QIODevice::Append);
        m_process.setStandardErrorFile(s_runDir + QLatin1Char('/') + m_name + QStringLiteral(".err"), QIODevice::Append);
        m_process.start(s_binDir + QLatin1Char('/') + m_name, arguments);
        return m_process.waitForStarted(5000);
    }
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    void signal(int number) const { ::kill(pid_t(m_process.processId()), number); }

    // Waits for the end; the text tells how it ended and how long after `fromNs` that was.
    QString waitForEnd(qint64 fromNs, int timeoutMs)
    {
        if (isRunning() && !m_process.waitForFinished(timeoutMs))
            return QStringLiteral("still running after %1 s").arg(double(monoNs() - fromNs) / 1e9, 0, 'f', 1);
        const double seconds = double(m_endedNs - fromNs) / 1e9;
        if (m_process.exitStatus() == QProcess::CrashExit)
            return QStringLiteral("killed by the signal after %1 s").arg(seconds, 0, 'f', 2);
        return QStringLiteral("exit %1 after %2 s").arg(m_process.exitCode()).arg(seconds, 0, 'f', 2);
    }
    // The process is killed outright, not terminated, and gets up to 3 s to be reaped.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(3000);
    }

private:
    QString m_name;
    QProcess m_process;
    qint64 m_endedNs = 0;
};

// Returns null when either the TCP connect or the WebSocket handshake fails.
std::unique_ptr<RawWsClient> connectClient(quint16 port)
{
    auto client = std::make_unique<RawWsClient>();
    if (!client->connectTo(port) || !client->handshake())
        return nullptr;
    return client;
}

// Starts tarvo-server with -m and -p on a fresh port, then connects one client to it.
std::unique_ptr<RawWsClient> startTarvo(Program &tarvo)
{
    const quint16 port = freePort();
    if (!tarvo.start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(port)}))
        return nullptr;
    return connectClient(port);
}

// A reply is ok only when "result" is 0; a reply without "result" reads as −1 and fails.
bool ok(const QJsonObject &reply)
{
    return reply.value(QStringLiteral("result")).toInt(-1) == 0;
}

// A TCP endpoint that accepts and never reads, with a small receive buffer; or one that only writes.
struct StalledEndpoint
{
    // −1 means "not open"; the destructor closes only descriptors that were opened.
    int listenFd = -1;
    int peerFd = -1;
    quint16 port = 0;

    bool listen()
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The small receive buffer is set on the listening socket before any connection, so the
        // accepted socket takes it over and fills after little data; the kernel may adjust the
        // value.
        const int small = 4096;
        ::setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // A zeroed port asks the kernel for a free one, and getsockname reads it back into port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listenFd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(listenFd, 1) != 0
            || ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        port = ntohs(address.sin_port);
        return true;
    }
    bool accept()
    {
        // Waits up to 5 s for tarvo-server to connect; a timeout or an error returns false.
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        peerFd = ::accept(listenFd, nullptr, nullptr);
        return peerFd >= 0;
    }
    ~StalledEndpoint()
    {
        if (peerFd >= 0)
            ::close(peerFd);
        if (listenFd >= 0)
            ::close(listenFd);
    }
};

// The run writes into an endpoint whose reader never reads, counts the answers and the peak
// memory, and then times how tarvo-server handles a close while its sends are stuck.
void runEndpoint(double seconds)
{
    say(QStringLiteral("== endpoint: a TCP endpoint that stops reading, 64 KiB writes for %1 s, then a close")
            .arg(seconds));
    StalledEndpoint endpoint;
    Program tarvo(QStringLiteral("tarvo-server"));
    if (!endpoint.listen())
        return say(QStringLiteral("   no endpoint"));
    auto client = startTarvo(tarvo);
    if (!client || !ok(client->request({{"command", 7}, {"usage_type", 3}}))
        || !ok(client->request({{"command", 2}, {"port_name", QStringLiteral("127.0.0.1:%1").arg(endpoint.port)}}))
        || !endpoint.accept())
        return say(QStringLiteral("   tarvo-server did not open the endpoint"));

    const double rssStart = double(residentKiB(tarvo.pid())) / 1024.0;
    double rssPeak = rssStart;
    const QByteArray block(64 * 1024, 'w');
    qint64 confirmed = 0;
    int sent = 0, outstanding = 0, refused = 0, timedOut = 0;
    const qint64 end = monoNs() + qint64(seconds * 1e9);
    while (monoNs() < end && !client->isClosed()) {
        // Keeps four 64 KiB writes outstanding at a time; each command-8 answer frees one place.
        while (outstanding < 4) {
            client->sendBinary(block);
            ++sent;
            ++outstanding;
        }
        client->pollFor(POLLIN, 10);
        client->pump();
        for (const QJsonObject &reply : client->takeTexts()) {
            if (reply.value("command").toInt() != 8)
                continue;
            --outstanding;
            const int result = reply.value("result").toInt();
            // A positive result is added as confirmed bytes; −19 is counted as refused because the
            // queue is full, and −20 as timed out.
            if (result > 0)
                confirmed += result;
            else if (result == -19)
                ++refused;
            else if (result == -20)
                ++timedOut;
        }
        rssPeak = qMax(rssPeak, double(residentKiB(tarvo.pid())) / 1024.0);
    }
    say(QStringLiteral("   writes %1: confirmed %2 MiB, refused as queue full %3, timed out %4")
            .arg(sent).arg(double(confirmed) / 1048576.0, 0, 'f', 1).arg(refused).arg(timedOut));
    say(QStringLiteral("   resident memory %1 -> %2 MiB (peak)").arg(rssStart, 0, 'f', 1).arg(rssPeak, 0, 'f', 1));

    const qint64 closeStart = monoNs();
    // Command 3 asks for the close. Up to 40 s (40000000000 ns) are allowed for an answer with
    // command 3 and result 0.
    client->sendText(QJsonDocument(QJsonObject{{"command", 3}}).toJson(QJsonDocument::Compact));
    QString outcome;
    while (outcome.isEmpty() && monoNs() - closeStart < 40000000000LL) {
        client->pollFor(POLLIN, 20);
        client->pump();
        for (const QJsonObject &reply : client->takeTexts()) {
            if (reply.value("command").toInt() == 3 && reply.value("result").toInt() == 0)
                outcome = QStringLiteral("closed after %1 s").arg(double(monoNs() - closeStart) / 1e9, 0, 'f', 2);
        }
        // Processing events lets the Program's finished handler stamp the end time if tarvo-server
        // has exited.
        QCoreApplication::processEvents();
        if (outcome.isEmpty() && (client->isClosed() || !tarvo.isRunning())) {
            // The remaining part of the 40 s, in ms: after 12.5 s, 27500 ms are left for
            // waitForEnd.
            const int left = int(qMax<qint64>(0, 40000 - (monoNs() - closeStart) / 1000000));
            outcome = QStringLiteral("client dropped after %1 s, tarvo-server %2")
                          .arg(double(monoNs() - closeStart) / 1e9, 0, 'f', 2)
                          .arg(tarvo.waitForEnd(closeStart, left));
        }
    }
    say(QStringLiteral("   close: %1").arg(outcome.isEmpty() ? QStringLiteral("no answer in 40 s") : outcome));
}

// The line is a pseudo-terminal, or a TCP endpoint that sends as fast as it can.
void runCutoff(double seconds, bool tcp)
{
    // The reader sets cutoff_length 1 and keeps reading the flooded line, while a second client
    // asks a question every 0.5 s. The run reports how fast the line was written, how many
    // messages the reader got, when either client was cut off, the peak memory and the round trip
    // of each question.
    say(QStringLiteral("== cutoff: cutoff_length 1 on a flooded %1 for %2 s; the owner reads the line data, "
                       "a second client sends a command every 0.5 s")
            .arg(tcp ? QStringLiteral("TCP endpoint") : QStringLiteral("pseudo-terminal"))
            .arg(seconds));
    PtyPair pty;
    StalledEndpoint endpoint;
    Program tarvo(QStringLiteral("tarvo-server"));
    if (!(tcp ? endpoint.listen() : pty.isValid()))
        return say(QStringLiteral("   no line"));
    const QString lineName = tcp ? QStringLiteral("127.0.0.1:%1").arg(endpoint.port) : pty.slaveName();
    const quint16 port = freePort();
    if (!tarvo.start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(port)}))
        return;
    auto reader = connectClient(port);
    auto asker = connectClient(port);
    if (!reader || !asker || !ok(reader->request({{"command", 7}, {"usage_type", 3}}))
        || !ok(reader->request({{"command", 5}, {"always_listen", true}, {"cutoff_length", 1}}))
        || !ok(reader->request({{"command", 2}, {"port_name", lineName}, {"baud_rate", 115200}}))
        || (tcp && !endpoint.accept()))
        return say(QStringLiteral("   tarvo-server did not open the line"));

    // The test side of the line is the pseudo-terminal master or the accepted socket. Non-blocking
    // mode lets the writer thread see `stop` within about 20 ms, even while the line is full.
    const int lineFd = tcp ? endpoint.peerFd : pty.masterFd();
    ::fcntl(lineFd, F_SETFL, ::fcntl(lineFd, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::atomic<qint64> written{0};
    // The thread writes 16 KiB chunks until `stop` is set; `written` is atomic because the main
    // thread reads it after the join.
    std::thread writer([&] {
        const QByteArray chunk(16 * 1024, 'c');
        while (!stop) {
            const ssize_t n = ::write(lineFd, chunk.constData(), size_t(chunk.size()));
            if (n > 0) {
                written += n;
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{lineFd, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
    });

    const double rssStart = double(residentKiB(tarvo.pid())) / 1024.0;
    double rssPeak = rssStart;
    std::vector<double> latencies;
    qint64 askedAt = 0;
    double cutAfter = -1;
    double askerCutAfter = -1;
    const qint64 start = monoNs();
    // The first question goes out 0.5 s after the start.
    qint64 nextAsk = start + 500000000LL;
    const qint64 end = start + qint64(seconds * 1e9);
    qint64 nextSample = start;
    pollfd fds[2] = {{reader->fd(), POLLIN, 0}, {asker->fd(), POLLIN, 0}};
    while (monoNs() < end && !asker->isClosed()) {
        ::poll(fds, 2, 10);
        if (!reader->isClosed()) {
            reader->pump();
            if (reader->isClosed()) {
                cutAfter = double(monoNs() - start) / 1e9;
                // A negative descriptor makes poll skip the reader once it has been closed.
                fds[0].fd = -1;
            }
        }
        asker->pump();
        const qint64 now = monoNs();
        if (asker->isClosed())
            askerCutAfter = double(now - start) / 1e9;
        for (const QJsonObject &reply : asker->takeTexts()) {
            // An answer to command 1 ends the question in flight. The next one goes out 0.5 s
            // after the answer, so the period is 0.5 s plus the round trip.
            if (reply.value("command").toInt() == 1 && askedAt > 0) {
                latencies.push_back(double(now - askedAt) / 1e6);
                askedAt = 0;
                nextAsk = now + 500000000LL;
            }
        }
        // Only one question is in flight at a time.
        if (askedAt == 0 && now >= nextAsk) {
            askedAt = now;
            asker->sendText(QJsonDocument(QJsonObject{{"command", 1}}).toJson(QJsonDocument::Compact));
        }
        // Memory is sampled every 250 ms.
        if (now >= nextSample) {
            rssPeak = qMax(rssPeak, double(residentKiB(tarvo.pid())) / 1024.0);
            nextSample = now + 250000000LL;
        }
    }
    const double wall = double(monoNs() - start) / 1e9;
    if (askedAt > 0)
        latencies.push_back(double(monoNs() - askedAt) / 1e6); // unanswered: counts as long as it waited
    // The thread is stopped and joined before `written` is read and before the pseudo-terminal or
    // socket closes at the end of the function, since the thread writes to that descriptor.
    stop = true;
    writer.join();

    // Messages per second are counted only over the time the reader was connected. For example,
    // 3000 messages with a cut-off after 1.5 s give 2000/s.
    const double readSeconds = cutAfter > 0 ? cutAfter : wall;
    say(QStringLiteral("   line written %1 kB/s; the owner got %2 messages/s%3")
            .arg(double(written) / wall / 1000.0, 0, 'f', 0)
            .arg(double(reader->binaryMessages()) / readSeconds, 0, 'f', 0)
            .arg(cutAfter > 0 ? QStringLiteral(" until it was cut off after %1 s").arg(cutAfter, 0, 'f', 1)
                              : QStringLiteral(", all the time"))
            + (askerCutAfter > 0 ? QStringLiteral("; the second client was cut off after %1 s").arg(askerCutAfter, 0, 'f', 1)
                                 : QString()));
    say(QStringLiteral("   resident memory %1 -> %2 MiB (peak)").arg(rssStart, 0, 'f', 1).arg(rssPeak, 0, 'f', 1));
    say(QStringLiteral("   command round trip: %1 answered, median %2 ms, longest %3 ms")
            .arg(latencies.size())
            .arg(median(latencies), 0, 'f', 1)
            .arg(latencies.empty() ? -1.0 : *std::max_element(latencies.begin(), latencies.end()), 0, 'f', 1));
}

// Waits up to `timeoutMs` for a text message with the command `wanted`; the
// seconds since `start`, or -1 without one.
double waitForAnswer(RawWsClient &client, int wanted, qint64 start, int timeoutMs)
{
    // The deadline counts from `start`, not from the call, so in timedRequest the time spent
    // sending counts too.
    while (monoNs() - start < qint64(timeoutMs) * 1000000 && !client.isClosed()) {
        client.pollFor(POLLIN, 20);
        client.pump();
        for (const QJsonObject &reply : client.takeTexts()) {
            if (reply.value("command").toInt() == wanted)
                return double(monoNs() - start) / 1e9;
        }
    }
    return -1;
}

// Measures from sending the command to the first answer with the same command number; other texts
// are dropped.
double timedRequest(RawWsClient &client, const QJsonObject &command, int timeoutMs)
{
    const qint64 start = monoNs();
    client.sendText(QJsonDocument(command).toJson(QJsonDocument::Compact));
    return waitForAnswer(client, command.value("command").toInt(), start, timeoutMs);
}

// A negative time means no answer; the timeout is shown in whole seconds.
QString answeredAfter(double seconds, int timeoutMs)
{
    return seconds < 0 ? QStringLiteral("no answer in %1 s").arg(timeoutMs / 1000)
                       : QStringLiteral("%1 ms").arg(seconds * 1000, 0, 'f', 1);
}

// A writer client fills a pseudo-terminal that nobody reads and leaves a second write waiting with
// the largest int as tx_timeout. A new client then times SetHandlingParams and GetPortState.
void runFreeze(double seconds)
{
    say(QStringLiteral("== freeze: a write waits for a pseudo-terminal nobody reads (tx_timeout 2147483647 ms); "
                       "another client's commands meanwhile, %1 s at most each")
            .arg(seconds));
    PtyPair pty;
    Program tarvo(QStringLiteral("tarvo-server"));
    if (!pty.isValid())
        return say(QStringLiteral("   no line"));
    const quint16 port = freePort();
    if (!tarvo.start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(port)}))
        return;
    auto writer = connectClient(port);
    // The writer sends command 7 with usage_type 2, then sets always_listen and a tx_timeout of
    // std::numeric_limits<int>::max(), then opens the pseudo-terminal.
    if (!writer || !ok(writer->request({{"command", 7}, {"usage_type", 2}}))
        || !ok(writer->request({{"command", 5}, {"always_listen", true},
                                {"tx_timeout", std::numeric_limits<int>::max()}}))
        || !ok(writer->request({{"command", 2}, {"port_name", pty.slaveName()}})))
        return say(QStringLiteral("   tarvo-server did not open the line"));
    // The first write fills the pseudo-terminal, the second cannot leave.
    writer->sendBinary(QByteArray(16 * 1024, 'w'));
    // The first write must be answered (command 8) within 5 s; otherwise the freeze cannot be set
    // up.
    if (waitForAnswer(*writer, 8, monoNs(), 5000) < 0)
        return say(QStringLiteral("   the first write was not answered"));
    writer->sendBinary("stuck");
    // Out of the queue once the line has been quiet for rx_timeout (80 ms).
    sleepMs(500);

    // Even the connection is timed, because a handshake that gets no answer also shows the server
    // is stalled.
    const qint64 connectStart = monoNs();
    auto other = connectClient(port);
    if (!other)
        return say(QStringLiteral("   another client could not even connect: no handshake answer in %1 s")
                       .arg(double(monoNs() - connectStart) / 1e9, 0, 'f', 1));
    const int timeoutMs = int(seconds * 1000);
    const double set = timedRequest(*other, {{"command", 5}, {"tx_timeout", 100}}, timeoutMs);
    const double state = timedRequest(*other, {{"command", 1}}, timeoutMs);
    say(QStringLiteral("   SetHandlingParams: %1; GetPortState: %2")
            .arg(answeredAfter(set, timeoutMs), answeredAfter(state, timeoutMs)));
}

// Sends 256 KiB blocks whenever the socket takes them, sorts the answers by result, and finally
// checks whether a new client still gets a GetPortState answer.
void runWrites(double seconds)
{
    say(QStringLiteral("== writes: 256 KiB blocks as fast as a client can send them, for %1 s, to a "
                       "pseudo-terminal nobody reads (tx_timeout 40 ms)")
            .arg(seconds));
    PtyPair pty;
    Program tarvo(QStringLiteral("tarvo-server"));
    if (!pty.isValid())
        return say(QStringLiteral("   no line"));
    const quint16 port = freePort();
    if (!tarvo.start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(port)}))
        return;
    auto writer = connectClient(port);
    if (!writer || !ok(writer->request({{"command", 7}, {"usage_type", 2}}))
        || !ok(writer->request({{"command", 2}, {"port_name", pty.slaveName()}})))
        return say(QStringLiteral("   tarvo-server did not open the line"));

    const double rssStart = double(residentKiB(tarvo.pid())) / 1024.0;
    double rssPeak = rssStart;
    const QByteArray block(256 * 1024, 'w');
    int sent = 0, written = 0, refused = 0, timedOut = 0;
    const qint64 end = monoNs() + qint64(seconds * 1e9);
    while (monoNs() < end && !writer->isClosed()) {
        // A block is sent only when the socket can take data within 5 ms, so this loop never
        // blocks on a full send buffer.
        if (writer->pollFor(POLLOUT, 5)) {
            writer->sendBinary(block);
            ++sent;
        }
        writer->pump();
        for (const QJsonObject &reply : writer->takeTexts()) {
            // Every text reply is sorted by its result, whatever its command: positive means
            // written, −19 refused, −20 timed out.
            const int result = reply.value("result").toInt();
            written += result > 0 ? 1 : 0;
            refused += result == -19 ? 1 : 0;
            timedOut += result == -20 ? 1 : 0;
        }
        rssPeak = qMax(rssPeak, double(residentKiB(tarvo.pid())) / 1024.0);
    }
    // For example, 100 sent, 60 written, 30 refused and 5 timed out leave 5 unanswered.
    const int unanswered = sent - written - refused - timedOut;
    auto other = connectClient(port);
    // The new client gets up to 30 s for GetPortState.
    const double state = other ? timedRequest(*other, {{"command", 1}}, 30000) : -1;
    say(QStringLiteral("   writes sent %1: written %2, refused as queue full %3, timed out %4, unanswered at the end %5")
            .arg(sent).arg(written).arg(refused).arg(timedOut).arg(unanswered));
    say(QStringLiteral("   resident memory %1 -> %2 MiB (peak); then another client's GetPortState: %3")
            .arg(rssStart, 0, 'f', 1).arg(rssPeak, 0, 'f', 1).arg(answeredAfter(state, 30000)));
}

// tarvo-server gets SIGTERM while it holds an open pseudo-terminal. The report says how it ended
// and whether the client heard that the port was closed (command 3, result 0).
void stopTarvo()
{
    PtyPair pty;
    Program tarvo(QStringLiteral("tarvo-server"));
    if (!pty.isValid())
        return;
    auto client = startTarvo(tarvo);
    if (!client || !ok(client->request({{"command", 5}, {"always_listen", true}}))
        || !ok(client->request({{"command", 2}, {"port_name", pty.slaveName()}})))
        return say(QStringLiteral("   tarvo-server did not open the line"));
    const qint64 signalled = monoNs();
    tarvo.signal(SIGTERM);
    const QString end = tarvo.waitForEnd(signalled, 30000);
    bool told = false;
    // Keeps draining while data arrives within 200 ms; the first quiet 200 ms, or a closed socket,
    // ends the loop.
    while (client->pollFor(POLLIN, 200) && !client->isClosed()) {
        client->pump();
        for (const QJsonObject &reply : client->takeTexts())
            told = told || (reply.value("command").toInt() == 3 && reply.value("result").toInt() == 0);
    }
    say(QStringLiteral("   tarvo-server, line open:      %1; client told the port closed: %2, close code %3")
            .arg(end, told ? QStringLiteral("yes") : QStringLiteral("no"))
            .arg(client->closeCode()));
}

// tessan-server gets SIGTERM while it records radar packets from a pseudo-terminal through
// tarvo-server. The report compares the number of record lines with the packets its client had
// received.
void stopTessan()
{
    PtyPair pty;
    Program tarvo(QStringLiteral("tarvo-server"));
    Program tessan(QStringLiteral("tessan-server"));
    const quint16 tvpPort = freePort();
    const quint16 clientPort = freePort();
    const QString recordDir = s_runDir + QStringLiteral("/records");
    // Earlier records are removed, so only this run's lines are counted.
    QDir(recordDir).removeRecursively();
    if (!pty.isValid())
        return;
    // tessan-server reaches tarvo-server through tvp_server_url and may use only the
    // pseudo-terminal; its own clients connect on clientPort.
    const QJsonObject config{
        {"radar_protocol", 0},
        {"record_raw_data", true},
        {"record_directory", recordDir},
        {"client_server", QJsonObject{{"websocket_port", clientPort}}},
        {"serial_interface",
         QJsonObject{{"tvp_server_url", QStringLiteral("ws://127.0.0.1:%1").arg(tvpPort)},
                     {"allowed_ports", QJsonArray{pty.slaveName()}},
                     {"usage_type", 3},
                     {"serial_port", QJsonObject{{"baud_rate", 115200}}},
                     {"handling_params", QJsonObject{{"always_listen", true}, {"silence_time", 1}, {"tx_timeout", 200}}},
                     {"check_timeout", 300}}},
    };
    const QString configPath = s_runDir + QStringLiteral("/tessan-server.json");
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) <= 0)
        return;
    file.close();
    if (!tarvo.start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(tvpPort)})
        || !tessan.start({QStringLiteral("-m"), QStringLiteral("-c"), configPath}))
        return;
    std::unique_ptr<RawWsClient> client;
    // Retried for up to 5 s because tessan-server may not be listening yet.
    waitFor([&] { return (client = connectClient(clientPort)) != nullptr; }, 5000);
    if (!client)
        return say(QStringLiteral("   tessan-server did not take a client"));

    // A radar packet every 50 ms until the client has had 40 of them.
    int packets = 0;
    const qint64 deadline = monoNs() + 30000000000LL;
    while (client->binaryMessages() < 40 && monoNs() < deadline) {
        // Each packet carries an eight-digit counter: packet 7 carries 00000007.
        const QByteArray packet = RadarPacketBuilder::dataPacket(RadarPacketBuilder::Velk,
                                                                 QByteArray::number(++packets).rightJustified(8, '0'));
        ::write(pty.masterFd(), packet.constData(), size_t(packet.size()));
        const qint64 next = monoNs() + 50000000LL;
        // The client is pumped for 50 ms between packets, which sets the rate to one packet every
        // 50 ms.
        while (monoNs() < next) {
            client->pollFor(POLLIN, 10);
            client->pump();
        }
    }
    // The count is taken before SIGTERM, so it shows what the client had before the stop.
    const qint64 received = client->binaryMessages();
    const qint64 signalled = monoNs();
    tessan.signal(SIGTERM);
    const QString end = tessan.waitForEnd(signalled, 30000);
    int lines = 0;
    // Counts newline characters across every file in the record directory.
    for (const QFileInfo &record : QDir(recordDir).entryInfoList(QDir::Files)) {
        QFile recordFile(record.filePath());
        if (recordFile.open(QIODevice::ReadOnly))
            lines += recordFile.readAll().count('\n');
    }
    say(QStringLiteral("   tessan-server, recording:     %1; record lines %2, packets its client had %3")
            .arg(end).arg(lines).arg(received));
}

// The adapter gets a SET_POSITION datagram, forwards it to a server that never answers, and then
// receives SIGTERM. The report shows how it ended and what it sent back to the UDP listener.
void stopAdapter()
{
    // Stands in for tessan-server: takes the adapter's connection and never acknowledges a command.
    QWebSocketServer fake(QStringLiteral("fake"), QWebSocketServer::NonSecureMode);
    QList<QWebSocket *> peers;
    int commands = 0;
    QObject::connect(&fake, &QWebSocketServer::newConnection, &fake, [&] {
        while (QWebSocket *peer = fake.nextPendingConnection()) {
            peers.append(peer);
            // Every binary message from the adapter counts as a command; the fake server never
            // replies.
            QObject::connect(peer, &QWebSocket::binaryMessageReceived, &fake, [&commands] { ++commands; });
        }
    });
    QUdpSocket listener;
    // Port 0 lets the system choose; the chosen port goes into the adapter's listeners.
    if (!fake.listen(QHostAddress::LocalHost, 0) || !listener.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return;
    const quint16 adapterPort = freePort();
    const QJsonObject config{
        {"server_url", QStringLiteral("ws://127.0.0.1:%1").arg(fake.serverPort())},
        {"sender_type", 0},
        {"json_format", 1},
        {"radar_protocol", 0},
        {"udp_sender", QJsonObject{{"binding_port", adapterPort},
                                   {"listeners", QJsonArray{QJsonObject{{"address", "127.0.0.1"},
                                                                        {"port", listener.localPort()}}}}}},
    };
    const QString configPath = s_runDir + QStringLiteral("/tessan-json-adapter.json");
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) <= 0)
        return;
    file.close();
    Program adapter(QStringLiteral("tessan-json-adapter"));
    if (!adapter.start({QStringLiteral("-m"), QStringLiteral("-c"), configPath})
        || !waitFor([&] { return !peers.isEmpty(); }, 5000))
        return say(QStringLiteral("   the adapter did not connect"));
    // A 300 ms pause before the datagram is sent.
    waitFor([] { return false; }, 300);

    const QJsonObject position{{"name", "SET_POSITION"}, {"count", 1},
                               {"data", QJsonArray{QJsonObject{{"x", 1}, {"y", 2}, {"z", 6}}}}};
    listener.writeDatagram(QJsonDocument(position).toJson(QJsonDocument::Compact), QHostAddress::LocalHost, adapterPort);
    // The signal is sent only after the adapter has forwarded at least one command, or after 5 s.
    waitFor([&] { return commands > 0; }, 5000);
    const qint64 signalled = monoNs();
    adapter.signal(SIGTERM);
    waitFor([&] { return !adapter.isRunning(); }, 30000);
    // By this point the adapter has usually ended, so 1 s is enough for waitForEnd to report it.
    const QString end = adapter.waitForEnd(signalled, 1000);
    QString results;
    // Reads the datagrams that are already queued; only the data arrays of SET_POSITION documents
    // are kept.
    while (listener.hasPendingDatagrams()) {
        const QJsonObject document = QJsonDocument::fromJson(listener.receiveDatagram().data()).object();
        if (document.value("name").toString() == QLatin1String("SET_POSITION"))
            results += QString::fromUtf8(QJsonDocument(document.value("data").toArray()).toJson(QJsonDocument::Compact));
    }
    say(QStringLiteral("   tessan-json-adapter, 1 of 6 commands sent: %1; commands sent %2; SET_POSITION result: %3")
            .arg(end)
            .arg(commands)
            .arg(results.isEmpty() ? QStringLiteral("none") : results));
    // The peer sockets are deleted here, before the fake server goes out of scope.
    qDeleteAll(peers);
}

// The three programs are stopped one after the other, each with its own children and ports.
void runStop()
{
    say(QStringLiteral("== stop: SIGTERM to each program with work in hand"));
    stopTarvo();
    stopTessan();
    stopAdapter();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Repeats the attack runs against the programs."));
    parser.addHelpOption();
    const QCommandLineOption binOption(QStringLiteral("bin"), QStringLiteral("Directory of the programs."),
                                       QStringLiteral("dir"), QStringLiteral(BENCH_BIN_DIR));
    const QCommandLineOption onlyOption(QStringLiteral("only"), QStringLiteral("endpoint,cutoff,freeze,writes,stop"),
                                        QStringLiteral("parts"), QStringLiteral("endpoint,cutoff,freeze,writes,stop"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("Length of each run."),
                                           QStringLiteral("seconds"), QStringLiteral("20"));
    parser.addOption(binOption);
    parser.addOption(onlyOption);
    parser.addOption(secondsOption);
    parser.process(app);

    s_binDir = parser.value(binOption);
    // The run directory is kept so the logs can be read after the run.
    QTemporaryDir runDir;
    runDir.setAutoRemove(false);
    s_runDir = runDir.path();
    say(QStringLiteral("programs from %1; logs in %2; %3").arg(s_binDir, s_runDir, machineSummary()));
    // A value that does not parse becomes 0, and every run then has zero length.
    const double seconds = parser.value(secondsOption).toDouble();
    // Names must match exactly; an unknown name is ignored.
    const QStringList parts = parser.value(onlyOption).split(QLatin1Char(','));
    // The endpoint run is capped at 10 s and the freeze and writes runs at 30 s. Cutoff runs for
    // the full time twice, once on a pseudo-terminal and once on TCP.
    if (parts.contains(QStringLiteral("endpoint")))
        runEndpoint(qMin(seconds, 10.0));
    if (parts.contains(QStringLiteral("cutoff"))) {
        runCutoff(seconds, false);
        runCutoff(seconds, true);
    }
    if (parts.contains(QStringLiteral("freeze")))
        runFreeze(qMin(seconds, 30.0));
    if (parts.contains(QStringLiteral("writes")))
        runWrites(qMin(seconds, 30.0));
    if (parts.contains(QStringLiteral("stop")))
        runStop();
    return 0;
}
