// Measures tarvo-server with one open pseudo-terminal line and always-listen on:
//  - CPU use of the server process while the line is idle (from /proc/<pid>/stat);
//  - delay from a block written on the line to its binary frame at a WebSocket
//    client, as median and 99th percentile, for a given silence time.
// Usage: tarvo-bench [blocks=1000] [idle-seconds=10]
#include "bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

struct Pty
{
    int master = -1;
    int slave = -1;
    QString name;
};

Pty openPty()
{
    Pty pty;
    char name[256] = {};
    if (::openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0)
        return pty;
    termios tio{};
    ::tcgetattr(pty.slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(pty.slave, TCSANOW, &tio);
    pty.name = QString::fromLocal8Bit(name);
    return pty;
}

class Client
{
public:
    Client()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            replies.append(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray &data) {
            arrival.append(clock.nsecsElapsed());
            frames.append(data);
        });
        clock.start();
    }

    QJsonObject request(const QJsonObject &command)
    {
        const int before = replies.size();
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact)));
        waitFor([&] { return replies.size() > before; }, 5000);
        return replies.size() > before ? replies.at(before) : QJsonObject();
    }

    QWebSocket socket;
    QElapsedTimer clock;
    QList<QJsonObject> replies;
    QList<QByteArray> frames;
    QList<qint64> arrival;
};

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values.at(index);
}

int measureLatency(Client &client, const Pty &pty, int silenceMs, int blocks)
{
    const QJsonObject set = client.request({{"command", 5}, {"silence_time", silenceMs}});
    if (set.value("result").toInt(-1) != 0) {
        std::fprintf(stderr, "setting the silence time failed\n");
        return 1;
    }
    QThread::msleep(100);
    QCoreApplication::processEvents();
    client.frames.clear();
    client.arrival.clear();

    std::vector<double> delaysMs;
    const QByteArray block = QByteArray::fromHex("acbcccdc0102030405060708090a0b0caebecede");
    for (int i = 0; i < blocks; ++i) {
        const int before = client.frames.size();
        const qint64 sent = client.clock.nsecsElapsed();
        if (::write(pty.master, block.constData(), size_t(block.size())) != block.size()) {
            std::fprintf(stderr, "write to the line failed\n");
            return 1;
        }
        if (!waitFor([&] { return client.frames.size() > before; }, 5000)) {
            std::fprintf(stderr, "block %d never arrived\n", i);
            return 1;
        }
        delaysMs.push_back(double(client.arrival.at(before) - sent) / 1e6);
        // Blocks must be apart by more than the silence time to stay separate messages.
        QThread::msleep(unsigned(silenceMs) + 2);
    }
    std::printf("  silence_time %2d ms: %d blocks, delay median %.2f ms, p99 %.2f ms, max %.2f ms\n", silenceMs,
                blocks, percentile(delaysMs, 0.5), percentile(delaysMs, 0.99),
                *std::max_element(delaysMs.begin(), delaysMs.end()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int blocks = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    const int idleSeconds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;

    const Pty pty = openPty();
    const quint16 port = freePort();
    if (pty.master < 0 || port == 0) {
        std::fprintf(stderr, "no pseudo-terminal or free port\n");
        return 1;
    }

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral(TARVO_SERVER_PATH), {QStringLiteral("-m"), QStringLiteral("-p"), QString::number(port)});
    if (!server.waitForStarted() || !server.waitForReadyRead(5000)) {
        std::fprintf(stderr, "tarvo-server did not start\n");
        return 1;
    }

    Client client;
    client.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    if (!waitFor([&] { return client.socket.state() == QAbstractSocket::ConnectedState; }, 5000)) {
        std::fprintf(stderr, "could not connect\n");
        return 1;
    }
    client.request({{"command", 7}, {"usage_type", 3}});
    client.request({{"command", 5}, {"always_listen", true}});
    const QJsonObject opened = client.request({{"command", 2}, {"port_name", pty.name}, {"baud_rate", 115200}});
    if (opened.value("result").toInt(-1) != 0) {
        std::fprintf(stderr, "opening the line failed\n");
        return 1;
    }

    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    std::printf("tarvo-server, one open pseudo-terminal line, always_listen on\n");

    // Idle: no line traffic; keep the client's event loop running for the pings.
    const qint64 before = cpuTicks(server.processId());
    QElapsedTimer wall;
    wall.start();
    waitFor([] { return false; }, idleSeconds * 1000);
    const qint64 after = cpuTicks(server.processId());
    const double cpuSeconds = double(after - before) / double(ticksPerSecond);
    std::printf("  idle CPU: %.1f %% of one core over %.1f s\n", 100.0 * cpuSeconds / (double(wall.elapsed()) / 1000.0),
                double(wall.elapsed()) / 1000.0);

    int rc = measureLatency(client, pty, 10, blocks);
    if (rc == 0)
        rc = measureLatency(client, pty, 1, blocks);

    client.socket.close();
    server.terminate();
    server.waitForFinished(5000);
    ::close(pty.master);
    ::close(pty.slave);
    return rc;
}
