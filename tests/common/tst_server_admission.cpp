#include "ProgramProcess.h"
#include "RawWsPeer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// Who may connect, as an operator gives it to either server.
struct Access
{
    QString listen;
    QStringList allowed;
    int maxConnections = 0; // 0: the default
};

// Either server as a process: tarvo-server with options, tessan-server with a
// configuration file (its radar side points at a port where nothing listens).
class Server
{
public:
    Server(const QString &program, const QString &directory)
        : m_program(program)
        , m_directory(directory)
    {
    }

    // With `descriptorLimit`, the process may hold that many file descriptors.
    bool start(const Access &access, int descriptorLimit = 0)
    {
        m_port = ProgramProcess::freeTcpPort();
        QStringList arguments{QStringLiteral("-m")};
        if (m_program == QLatin1String("tarvo-server")) {
            arguments << QStringLiteral("-p") << QString::number(m_port);
            if (!access.listen.isEmpty())
                arguments << QStringLiteral("--listen") << access.listen;
            if (!access.allowed.isEmpty())
                arguments << QStringLiteral("--allow") << access.allowed.join(QLatin1Char(','));
            if (access.maxConnections > 0)
                arguments << QStringLiteral("--max-connections") << QString::number(access.maxConnections);
        } else {
            QJsonObject clientServer{{"websocket_port", m_port}};
            if (!access.listen.isEmpty())
                clientServer.insert("listen_address", access.listen);
            if (!access.allowed.isEmpty())
                clientServer.insert("allowed_clients", QJsonArray::fromStringList(access.allowed));
            if (access.maxConnections > 0)
                clientServer.insert("max_connections", access.maxConnections);
            const QJsonObject config{
                {"radar_protocol", 0},
                {"record_raw_data", false},
                {"client_server", clientServer},
                {"serial_interface",
                 QJsonObject{{"tvp_server_url", "ws://127.0.0.1:1"},
                             {"allowed_ports", QJsonArray{"ttyS0"}},
                             {"usage_type", 3},
                             {"serial_port", QJsonObject{{"baud_rate", 115200}}},
                             {"handling_params", QJsonObject{{"always_listen", true}}}}},
            };
            const QString path = QDir(m_directory).filePath(QStringLiteral("tessan-server.json"));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) <= 0)
                return false;
            file.close();
            arguments << QStringLiteral("-c") << path;
        }
        const QString path = ProgramProcess::binPath(m_program);
        if (descriptorLimit > 0) {
            m_process = std::make_unique<ProgramProcess>(QStringLiteral("/bin/sh"));
            arguments.prepend(path);
            arguments.prepend(QStringLiteral("ulimit -n %1 && exec \"$0\" \"$@\"").arg(descriptorLimit));
            arguments.prepend(QStringLiteral("-c"));
        } else {
            m_process = std::make_unique<ProgramProcess>(path);
        }
        if (!m_process->start(arguments))
            return false;
        if (m_program == QLatin1String("tarvo-server"))
            return m_process->waitForOutput(QStringLiteral("started listening"));
        return m_process->waitForOutput(QStringLiteral("Starting Client Server")) && m_process->waitForOutput(QStringLiteral("Done."));
    }

    quint16 port() const { return m_port; }
    ProgramProcess &process() { return *m_process; }
    QString output() { return m_process->allOutput(); }

    // Share of one core that the process used over the next second.
    double cpuShareOverASecond()
    {
        const qint64 before = cpuTicks();
        QTest::qWait(1000);
        return double(cpuTicks() - before) / double(sysconf(_SC_CLK_TCK));
    }

    // A command every client may send, and the "command" of its answer.
    static QByteArray stateRequest() { return QByteArrayLiteral("{\"command\":1}"); }

private:
    qint64 cpuTicks()
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process->process().processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        // The fields after the command name, which may hold blanks: utime and stime are the 12th and 13th.
        const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
        return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
    }

    QString m_program;
    QString m_directory;
    quint16 m_port = 0;
    std::unique_ptr<ProgramProcess> m_process;
};

// A peer whose upgrade request was answered and that is still served: it asks
// for the state and gets the answer.
bool isServed(RawWsPeer &peer)
{
    const int before = peer.frames().size();
    peer.sendFrame(RawWsPeer::s_opcodeText, Server::stateRequest());
    return QTest::qWaitFor(
        [&peer, before] {
            const auto frames = peer.frames();
            for (int i = before; i < frames.size(); ++i) {
                if (frames.at(i).opcode == RawWsPeer::s_opcodeText && frames.at(i).payload.contains("\"command\":1"))
                    return true;
            }
            return false;
        },
        5000);
}

std::unique_ptr<RawWsPeer> openPeer(quint16 port)
{
    auto peer = std::make_unique<RawWsPeer>();
    return peer->open(port) ? std::move(peer) : nullptr;
}

// Tries again until the server takes the connection.
std::unique_ptr<RawWsPeer> openPeerWithin(quint16 port, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    std::unique_ptr<RawWsPeer> peer;
    while (!(peer = openPeer(port)) && !deadline.hasExpired())
        QTest::qWait(100);
    return peer;
}

// 1 s of a core spinning is 1.0; an idle server stays near 0 even in a sanitizer build.
constexpr double s_idleCpuShare = 0.3;

} // namespace

class TestServerAdmission : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void connectionsBeyondTheLimitAreClosed_data();
    void connectionsBeyondTheLimitAreClosed();
    void outOfDescriptorsPausesAndRecovers_data();
    void outOfDescriptorsPausesAndRecovers();
    void strangersAreKeptOut_data();
    void strangersAreKeptOut();

private:
    void bothServers();

    QTemporaryDir m_dir;
};

void TestServerAdmission::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestServerAdmission::bothServers()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("limitName");
    QTest::addColumn<QString>("allowName");
    QTest::newRow("tarvo-server") << "tarvo-server" << "--max-connections" << "--allow";
    QTest::newRow("tessan-server") << "tessan-server" << "client_server.max_connections" << "client_server.allowed_clients";
}

void TestServerAdmission::connectionsBeyondTheLimitAreClosed_data()
{
    bothServers();
}

void TestServerAdmission::connectionsBeyondTheLimitAreClosed()
{
    QFETCH(QString, program);
    QFETCH(QString, limitName);
    Server server(program, m_dir.path());
    Access access;
    access.maxConnections = 3;
    QVERIFY2(server.start(access), qPrintable(server.output()));

    std::vector<std::unique_ptr<RawWsPeer>> admitted;
    for (int i = 0; i < 3; ++i) {
        admitted.push_back(openPeer(server.port()));
        QVERIFY(admitted.back());
    }
    for (int i = 0; i < 20; ++i) {
        RawWsPeer refused;
        QVERIFY(refused.connectTo(QHostAddress::LocalHost, server.port()));
        refused.sendUpgradeRequest();
        QVERIFY(!refused.waitForUpgrade());
        QVERIFY(refused.upgradeAnswer().isEmpty());
    }
    QVERIFY2(server.cpuShareOverASecond() < s_idleCpuShare, qPrintable(server.output()));
    for (auto &peer : admitted)
        QVERIFY(isServed(*peer));
    QCOMPARE(server.output().count(QStringLiteral("Refusing client")), 1);
    QVERIFY2(server.output().contains(QStringLiteral("3 connections are open, the limit of %1").arg(limitName)),
             qPrintable(server.output()));

    // A place that comes free is taken again.
    admitted.front()->socket().abort();
    const auto next = openPeerWithin(server.port(), 10000);
    QVERIFY2(next, qPrintable(server.output()));
    QVERIFY(isServed(*next));
}

void TestServerAdmission::outOfDescriptorsPausesAndRecovers_data()
{
    bothServers();
}

void TestServerAdmission::outOfDescriptorsPausesAndRecovers()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks an object's type through a pipe; with no descriptor
    // left it reports the next virtual call as one on a bad object and ends the server.
    QSKIP("Runs in the build without sanitizers: their runtime needs free descriptors.");
#endif
    QFETCH(QString, program);
    Server server(program, m_dir.path());
    // Far fewer descriptors than the default limit of 100 connections needs.
    QVERIFY2(server.start(Access(), 40), qPrintable(server.output()));

    const QString pause = QStringLiteral("Unable to accept a connection: Too many open files");
    std::vector<std::unique_ptr<RawWsPeer>> peers;
    // Until accepting fails, or the kernel's queue of connections not accepted is full.
    while (peers.size() < 100 && !server.process().waitForOutput(pause, 100)) {
        peers.push_back(std::make_unique<RawWsPeer>());
        if (!peers.back()->connectTo(QHostAddress::LocalHost, server.port()))
            break;
        peers.back()->sendUpgradeRequest();
    }
    QVERIFY2(server.cpuShareOverASecond() < s_idleCpuShare, qPrintable(server.output()));
    QVERIFY2(server.output().contains(pause), qPrintable(server.output()));

    // Once they are gone, new clients are served again.
    peers.clear();
    const auto next = openPeerWithin(server.port(), 15000);
    QVERIFY2(next, qPrintable(server.output()));
    QVERIFY(isServed(*next));
    QCOMPARE(server.output().count(pause), 1);
}

void TestServerAdmission::strangersAreKeptOut_data()
{
    bothServers();
}

void TestServerAdmission::strangersAreKeptOut()
{
    QFETCH(QString, program);
    QFETCH(QString, allowName);
    Server server(program, m_dir.path());
    Access access;
    access.listen = QStringLiteral("127.0.0.1");
    access.allowed = QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("10.0.0.0/8")};
    QVERIFY2(server.start(access), qPrintable(server.output()));

    // Another loopback address stands in for another machine: its connections
    // are closed before the upgrade request is answered, and it is named once.
    for (int i = 0; i < 2; ++i) {
        RawWsPeer stranger;
        QVERIFY(stranger.connectTo(QHostAddress::LocalHost, server.port(), QHostAddress(QStringLiteral("127.0.0.2"))));
        stranger.sendUpgradeRequest();
        QVERIFY(!stranger.waitForUpgrade());
        QVERIFY(stranger.upgradeAnswer().isEmpty());
    }
    QTRY_COMPARE(server.output().count(QStringLiteral("Refusing client (address 127.0.0.2, port")), 1);
    QVERIFY2(server.output().contains(QStringLiteral("its address is not in %1 (127.0.0.1, 10.0.0.0/8)").arg(allowName)),
             qPrintable(server.output()));

    const auto listed = openPeer(server.port());
    QVERIFY(listed);
    QVERIFY(isServed(*listed));

    // Nothing listens on the machine's other addresses.
    QTcpSocket elsewhere;
    elsewhere.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), server.port());
    QVERIFY(!elsewhere.waitForConnected(5000));
    QCOMPARE(elsewhere.error(), QAbstractSocket::ConnectionRefusedError);
    QVERIFY2(server.output().contains(QStringLiteral("Clients: listening on 127.0.0.1, allowed 127.0.0.1,10.0.0.0/8, "
                                                     "at most 100 connections.")),
             qPrintable(server.output()));
}

QTEST_GUILESS_MAIN(TestServerAdmission)
#include "tst_server_admission.moc"
