/*
 * Exercises SerialPort with real time passing, over pseudo-terminals, local TCP connections and
 * UDP sockets. PortRig moves a port to its own QThread, calls its methods there through blocking
 * invocations, and counts its signals back on the test thread. TestLine gives each of the three
 * line kinds a test-side end to write into. Each test sets timing options, starts the port, asks
 * for receptions or writes, then waits with QTRY macros for messages, write confirmations and
 * errors. Covered are port-name parsing, message ends, cut-off and leading zeros, Rx and Tx
 * time-outs, write-queue bounds, device loss and read-ahead limits.
 */
#include "PtyPair.h"
#include "SerialPort.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

// Runs a SerialPort in a worker thread, as the server does, and collects its
// signals on the test's thread through queued connections.
class PortRig : public QObject
{
public:
    // The port is configured before it moves. The rig is the context object of every connection,
    // and the port lives in another thread, so the slots run queued on the test thread. Counters
    // therefore change only while the test spins its event loop through qWait or QTRY. The thread
    // starts last, after all connections exist.
    explicit PortRig(const SerialPort::PortCfg &cfg)
        : port(new SerialPort)
    {
        port->configurePort(cfg);
        port->moveToThread(&thread);
        connect(port, &SerialPort::started, this, [this] { ++startedCount; });
        connect(port, &SerialPort::finished, this, [this] { ++finishedCount; });
        connect(port, &SerialPort::dataRead, this, [this](const QByteArray &data) { reads.append(data); });
        connect(port, &SerialPort::bytesWritten, this, [this](qint64 n) { written.append(n); });
        connect(port, &SerialPort::errorStarting, this, [this](const QString &e) { startErrors.append(e); });
        connect(port, &SerialPort::errorPortNotOpened, this, [this] { ++notOpened; });
        connect(port, &SerialPort::errorTxQueueFull, this, [this] { ++queueFull; });
        connect(port, &SerialPort::errorTxTimeout, this, [this] { ++txTimeouts; });
        connect(port, &SerialPort::errorRxTimeout, this, [this] { ++rxTimeouts; });
        connect(port, &SerialPort::errorDeviceLost, this, [this](const QString &e) { deviceLost.append(e); });
        thread.start();
    }

    ~PortRig() override
    {
        // finish and delete run in the worker, and the destructor blocks until both are done. Only
        // then is the thread stopped and joined.
        QMetaObject::invokeMethod(port, [this] { port->finish(); delete port; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    // BlockingQueuedConnection returns only after f has run in the worker. Calling it from the
    // worker thread itself would deadlock, as Qt documents for that connection type.
    template<typename F>
    void inWorker(F &&f)
    {
        QMetaObject::invokeMethod(port, std::forward<F>(f), Qt::BlockingQueuedConnection);
    }

    // Waits up to 10 s for either started or errorStarting. It returns true only if the port
    // started, so a failed open returns false as soon as the error arrives.
    bool startPort()
    {
        inWorker([this] { port->start(); });
        return QTest::qWaitFor([this] { return startedCount > 0 || !startErrors.isEmpty(); }, 10000)
               && startedCount > 0;
    }
    void readData() { inWorker([this] { port->readData(); }); }
    void writeData(const QByteArray &data) { inWorker([this, data] { port->writeData(data); }); }

    // Declared before port and therefore destroyed last, after the destructor body has quit and
    // joined it. A running QThread must not be destroyed.
    QThread thread;
    // Owned by the rig and deleted inside the worker by the destructor.
    SerialPort *port;
    int startedCount = 0;
    int finishedCount = 0;
    QList<QByteArray> reads;
    QList<qint64> written;
    QStringList startErrors;
    int notOpened = 0;
    int queueFull = 0;
    int txTimeouts = 0;
    int rxTimeouts = 0;
    QStringList deviceLost;
};

// Only the device name is set; every other field keeps its PortCfg default.
SerialPort::PortCfg serialCfg(const QString &device)
{
    SerialPort::PortCfg cfg;
    cfg.name = device;
    return cfg;
}

QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(hex);
}

// Every byte tells its place, so loss, doubling and reordering show.
QByteArray pattern(int size)
{
    // Uninitialized is safe to use here because the loop below writes every byte.
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xFF);
    return data;
}

// A line of any of the three kinds, driven from the test's side.
class TestLine
{
public:
    // Passed through test data rows as int.
    enum Kind { Pty, Tcp, Udp };

    // TCP listens on a free localhost port that the port connects to. For UDP, the peer and a
    // probe each take a free port, and the probe's port becomes the SerialPort's own local port.
    // The probe is destroyed at the end of its block, which releases that port for SerialPort to
    // bind. A pseudo-terminal uses its slave name.
    explicit TestLine(Kind kind)
        : m_kind(kind)
    {
        if (kind == Tcp) {
            m_server.listen(QHostAddress::LocalHost, 0);
            m_cfg.type = SerialPort::TcpType;
            m_cfg.host = QStringLiteral("127.0.0.1");
            m_cfg.port = m_server.serverPort();
        } else if (kind == Udp) {
            m_peer.bind(QHostAddress(QHostAddress::LocalHost), 0);
            QUdpSocket probe;
            probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
            m_cfg.type = SerialPort::UdpType;
            m_cfg.host = QStringLiteral("127.0.0.1");
            m_cfg.port = m_peer.localPort();
            m_cfg.localPort = probe.localPort();
        } else {
            m_cfg.name = m_pty.slaveName();
        }
    }

    SerialPort::PortCfg cfg() const { return m_cfg; }

    // After the port started: the TCP endpoint's side of the connection.
    bool connect()
    {
        // Only TCP has a connection to accept; the other kinds are ready as they are.
        if (m_kind != Tcp)
            return true;
        // The port's outgoing connection appears after start. Up to 5 s is allowed for it.
        if (!QTest::qWaitFor([this] { return m_server.hasPendingConnections(); }, 5000))
            return false;
        m_connection = m_server.nextPendingConnection();
        return m_connection != nullptr;
    }

    // TCP succeeds only if every byte was buffered and flush wrote something. UDP sends the whole
    // array as one datagram to the port's local port.
    bool write(const QByteArray &data)
    {
        switch (m_kind) {
        case Tcp:
            return m_connection->write(data) == data.size() && m_connection->flush();
        case Udp:
            return m_peer.writeDatagram(data, QHostAddress::LocalHost, m_cfg.localPort) == data.size();
        default:
            return m_pty.write(data);
        }
    }

private:
    Kind m_kind;
    SerialPort::PortCfg m_cfg;
    PtyPair m_pty;
    QTcpServer m_server;
    // Set by connect. nextPendingConnection makes the socket a child of m_server, which owns it.
    QTcpSocket *m_connection = nullptr;
    QUdpSocket m_peer;
};

} // namespace

class TestSerialPort : public QObject
{
    Q_OBJECT

private slots:
    void parsePortName_data();
    void parsePortName();
    void messagesEndBySilence();
    void cutOffBlocks();
    void endlessStreamIsDeliveredInPieces();
    void leadingZeros_data();
    void leadingZeros();
    void rxTimeout();
    void alwaysListeningNeverTimesOut();
    void alwaysListeningSetAgainKeepsMessage();
    void writeGoesOutAtOnce();
    void writeDuringReceptionWaitsForItsEnd();
    void queueFullAndExpiry();
    void notOpened();
    void openFailureIsReported();
    void deviceLossStopsPolling();
    void tcpEndpoint();
    void udpEndpoint();
    void stalledTcpEndpointIsBoundedAndClosesInTime();
    void stalledSerialLineIsBounded();
    void readAheadBoundsMessagesInFlight_data();
    void readAheadBoundsMessagesInFlight();
};

// Types are 0 for serial, 1 for TCP ("host:port") and 2 for UDP ("host:port(local)"). Brackets
// enclose IPv6 hosts. A port that is not a valid 16-bit number still yields TCP, with port 0.
void TestSerialPort::parsePortName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("localPort");

    QTest::newRow("serial device") << "ttyS0" << 0 << "" << 0 << 0;
    QTest::newRow("serial path") << "/dev/pts/3" << 0 << "" << 0 << 0;
    QTest::newRow("tcp") << "10.0.0.7:4100" << 1 << "10.0.0.7" << 4100 << 0;
    QTest::newRow("tcp host name") << "radar.local:23" << 1 << "radar.local" << 23 << 0;
    QTest::newRow("udp") << "10.0.0.7:4100(4200)" << 2 << "10.0.0.7" << 4100 << 4200;
    QTest::newRow("ipv6 tcp in brackets") << "[::1]:4100" << 1 << "::1" << 4100 << 0;
    QTest::newRow("ipv6 udp in brackets") << "[fe80::1]:4100(4200)" << 2 << "fe80::1" << 4100 << 4200;
    QTest::newRow("non-numeric port") << "host:abc" << 1 << "host" << 0 << 0;
    QTest::newRow("missing port") << "host:" << 1 << "host" << 0 << 0;
    QTest::newRow("empty local port") << "host:5()" << 2 << "host" << 5 << 0;
    QTest::newRow("parentheses reversed") << "host:5)6(" << 1 << "host" << 0 << 0;
    // 70000 is above 65535, the quint16 maximum, so the port comes out as 0.
    QTest::newRow("port beyond 16 bits") << "host:70000" << 1 << "host" << 0 << 0;
}

void TestSerialPort::parsePortName()
{
    QFETCH(QString, name);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, localPort);

    // The out-values are preset to "untouched" and 9. This shows whether serial names leave them
    // alone, and whether bad ports really write 0 instead of skipping the write.
    QString parsedHost = QStringLiteral("untouched");
    quint16 parsedPort = 9;
    quint16 parsedLocal = 9;
    QCOMPARE(SerialPort::parsePortName(name, &parsedHost, &parsedPort, &parsedLocal), type);
    if (type == 0) {
        QCOMPARE(parsedHost, QStringLiteral("untouched"));
        return;
    }
    QCOMPARE(parsedHost, host);
    QCOMPARE(int(parsedPort), port);
    // A local port is only parsed for UDP, so it is checked only there.
    if (type == 2)
        QCOMPARE(int(parsedLocal), localPort);
    // The out-values are optional.
    QCOMPARE(SerialPort::parsePortName(name), type);
}

void TestSerialPort::messagesEndBySilence()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    PortRig rig(serialCfg(pty.slaveName()));
    rig.port->setSilenceTime(150);
    rig.port->setRxTimeout(5000);
    QVERIFY(rig.startPort());

    // Gaps well within the silence time: one message.
    rig.readData();
    // With a silence of 150 ms, the 20 ms gaps keep "ab", "cd" and "ef" in one message.
    QVERIFY(pty.write("ab"));
    QTest::qWait(20);
    QVERIFY(pty.write("cd"));
    QTest::qWait(20);
    QVERIFY(pty.write("ef"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads.size(), 1, 3000);
    QCOMPARE(rig.reads.at(0), QByteArray("abcdef"));

    // The reception has ended: later bytes wait until the next one starts.
    QVERIFY(pty.write("gh"));
    // 400 ms is well past the 150 ms silence, so another message would have shown by now. The
    // bytes wait on the line until readData is called.
    QTest::qWait(400);
    QCOMPARE(rig.reads.size(), 1);
    rig.readData();
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads.size(), 2, 3000);
    QCOMPARE(rig.reads.at(1), QByteArray("gh"));
}

void TestSerialPort::cutOffBlocks()
{
    PtyPair pty;
    PortRig rig(serialCfg(pty.slaveName()));
    rig.port->setCutOffLength(4);
    rig.port->setSilenceTime(100);
    rig.port->setRxTimeout(5000);
    QVERIFY(rig.startPort());

    rig.readData();
    // With a cut-off of 4, the ten bytes give "0123" and "4567" at once. "89" follows when the 100
    // ms silence ends.
    QVERIFY(pty.write("0123456789"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads.size(), 3, 3000);
    QCOMPARE(rig.reads, (QList<QByteArray>{"0123", "4567", "89"}));
}

void TestSerialPort::endlessStreamIsDeliveredInPieces()
{
    PtyPair pty;
    PortRig rig(serialCfg(pty.slaveName()));
    rig.port->setSilenceTime(500);
    rig.port->setRxTimeout(5000);
    QVERIFY(rig.startPort());

    // Pieces closer together than the silence time: without a limit they would
    // all gather into one message.
    const int pieceLength = SerialPort::s_maxMessageLength / 4;
    QByteArray stream;
    rig.readData();
    for (int piece = 0; piece < 5; ++piece) {
        const QByteArray bytes(pieceLength, char('a' + piece));
        QVERIFY(pty.write(bytes));
        stream += bytes;
        QTest::qWait(20);
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads.size(), 2, 5000);
    QVERIFY(rig.reads.at(0).size() >= SerialPort::s_maxMessageLength);
    QCOMPARE(rig.reads.at(0) + rig.reads.at(1), stream);
}

void TestSerialPort::leadingZeros_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("deleting");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("leading zeros dropped") << QList<QByteArray>{bytes("000005")} << true << bytes("05");
    QTest::newRow("inner zeros kept") << QList<QByteArray>{bytes("0500000600")} << true << bytes("0500000600");
    QTest::newRow("zeros only first, later zeros kept")
        << QList<QByteArray>{bytes("0000"), bytes("0007")} << true << bytes("0007");
    QTest::newRow("switched off") << QList<QByteArray>{bytes("000005")} << false << bytes("000005");
}

void TestSerialPort::leadingZeros()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, deleting);
    QFETCH(QByteArray, message);

    PtyPair pty;
    PortRig rig(serialCfg(pty.slaveName()));
    rig.port->setLeadingZeroDeleting(deleting);
    rig.port->setSilenceTime(200);
    rig.port->setRxTimeout(5000);
    QVERIFY(rig.startPort());

    // Pieces taken in one by one, all within the silence time.
    rig.readData();
    for (const QByteArray &piece : pieces) {
        QVERIFY(pty.write(piece));
        // 40 ms gaps stay well inside the 200 ms silence, so all pieces belong to one message.
        QTest::qWait(40);
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads.size(), 1, 3000);
    QCOMPARE(rig.reads.at(0), message);
}

void TestSerialPort::rxTimeout()
{
    PtyPair pty;
    PortRig rig(serialCfg(pty.slaveName()));
    QVERIFY(rig.startPort());
    // 80 ms is the default: no setter was called.
    QCOMPARE(rig.port->rxTimeout(), 80);

    rig.readData();
    QTRY_COMPARE_WITH_TIMEOUT(rig.rxTimeouts, 1, 3000);
    QTest::qWait(200); // long enough for two more time-outs
    QCOMPARE(rig.rxTimeouts, 1); // the reception ended with the time-out
    QVERIFY(rig.reads.isEmpty());
}

void TestSerialPort::alwaysListeningNeverTimesOut()
{
    PtyPair pty;
    PortRig rig(serialCfg(pty.slaveName()));
    // No readData is ever called. Receptions follow one another on their own, and each message is
    // ended by the 50 ms silence.
    rig.port->setAlwaysListening(true);
    rig.port->setSilenceTime(50);
    QVERIFY(rig.startPort());

    QTest::qWait(300); // several rx time-outs' worth of silence
    QCOMPARE(rig.rxTimeouts, 0);
    QVERIFY(pty.write("one"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads.size(), 1, 3000);
    QVERIFY(pty.write("two"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads.size(), 2, 3000);
    QCOMPARE(rig.reads, (QList<QByteArray>{"one", "two"}));
    QCOMPARE(rig.rxTimeouts, 0);
}

void TestSerialPort::alwaysListeningSetAgainKeepsMessage()
{
    PtyPair pty;
    PortRig rig(serialCfg(pty.slaveName()));
    rig.port->setAlwaysListening(true);
    rig.port->setSilenceTime(300);
    QVERIFY(rig.startPort());

    QVERIFY(pty.write("abc"));
    QTest::qWait(50); // the first part is gathered; the second follows within the silence time
    // The server passes every parameter again whenever a client changes one.
    rig.port->setAlwaysListening(true);
    QVERIFY(pty.write("def"));
    // "def" follows about 50 ms after "abc", inside the 300 ms silence. A single message shows
    // that setting the flag again did not restart the reception.
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads.size(), 1, 3000);
    QCOMPARE(rig.reads.at(0), QByteArray("abcdef"));
}

void TestSerialPort::writeGoesOutAtOnce()
{
    PtyPair pty;
    PortRig rig(serialCfg(pty.slaveName()));
    QVERIFY(rig.startPort());

    rig.writeData(bytes("aabbccdd"));
    QCOMPARE(pty.readAtLeast(4, 3000), bytes("aabbccdd"));
    // One bytesWritten of 4 for the four decoded bytes, and nothing left waiting.
    QTRY_COMPARE(rig.written, (QList<qint64>{4}));
    QCOMPARE(rig.port->txQueue(), 0);
}

void TestSerialPort::writeDuringReceptionWaitsForItsEnd()
{
    PtyPair pty;
    PortRig rig(serialCfg(pty.slaveName()));
    rig.port->setSilenceTime(300);
    rig.port->setRxTimeout(3000);
    rig.port->setTxTimeout(3000);
    QVERIFY(rig.startPort());

    rig.readData();
    QVERIFY(pty.write("answer"));
    QTest::qWait(50); // the answer is being taken in; its silence time is far from over
    rig.writeData("request");
    // The write arrives about 50 ms into a 300 ms silence, so it waits in the queue. The 3000 ms
    // Tx time-out is far longer than that wait.
    QCOMPARE(rig.port->txQueue(), 1);
    QTest::qWait(100);
    QCOMPARE(pty.readAvailable(), QByteArray()); // held back while the answer comes in

    // Once the silence ends the answer is delivered, and only then is the request put out on the
    // line.
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads, (QList<QByteArray>{"answer"}), 3000);
    QCOMPARE(pty.readAtLeast(7, 3000), QByteArray("request"));
    QTRY_COMPARE(rig.written, (QList<qint64>{7}));
    QCOMPARE(rig.port->txQueue(), 0);
}

void TestSerialPort::queueFullAndExpiry()
{
    PtyPair pty;
    PortRig rig(serialCfg(pty.slaveName()));
    rig.port->setAlwaysListening(true);
    rig.port->setRxTimeout(5000);
    // 40 ms is enough for every queued write to expire. With no incoming bytes no message ends, so
    // none of them is ever sent.
    rig.port->setTxTimeout(40);
    QVERIFY(rig.startPort());
    // After the first idle poll writes wait for a message end.
    rig.inWorker([&rig] { rig.port->update(); });

    for (int i = 0; i < 11; ++i)
        rig.writeData(QByteArray(1, char('a' + i)));
    // The eleventh write finds the queue full; the ten queued ones expire one by one.
    QTRY_COMPARE(rig.queueFull, 1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.txTimeouts, 10, 4000);
    QCOMPARE(rig.port->txQueue(), 0);
    QVERIFY(rig.written.isEmpty());
    QCOMPARE(pty.readAvailable(), QByteArray());
}

void TestSerialPort::notOpened()
{
    PtyPair pty;
    PortRig rig(serialCfg(pty.slaveName()));
    // The port was never started, so both the write and the read answer with errorPortNotOpened.
    rig.writeData("x");
    rig.readData();
    QTRY_COMPARE(rig.notOpened, 2);
    QVERIFY(!rig.port->isRunning());
}

void TestSerialPort::openFailureIsReported()
{
    // No such device exists, so the open fails. startPort returns as soon as errorStarting
    // arrives.
    PortRig serial(serialCfg(QStringLiteral("/dev/tessan-no-such-device")));
    QVERIFY(!serial.startPort());
    QCOMPARE(serial.startErrors.size(), 1);
    QVERIFY(!serial.startErrors.at(0).isEmpty());
    QVERIFY(!serial.port->isRunning());

    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = probe.serverPort();
    // The probe had the port and closing it leaves nothing listening there, so the connection is
    // refused. connectTimeout bounds the attempt at 3 s, well within startPort's 10 s wait.
    probe.close();
    SerialPort::PortCfg cfg;
    cfg.type = SerialPort::TcpType;
    cfg.host = QStringLiteral("127.0.0.1");
    cfg.port = closedPort;
    cfg.connectTimeout = 3000;
    PortRig tcp(cfg);
    QVERIFY(!tcp.startPort());
    QCOMPARE(tcp.startErrors.size(), 1);
}

void TestSerialPort::deviceLossStopsPolling()
{
    auto pty = std::make_unique<PtyPair>();
    PortRig rig(serialCfg(pty->slaveName()));
    rig.port->setAlwaysListening(true);
    QVERIFY(rig.startPort());
    pty->closeSlave();

    // With both ends closed, the always-listening port's reads fail, and it must report the loss
    // exactly once.
    pty->closeMaster();
    QTRY_COMPARE_WITH_TIMEOUT(rig.deviceLost.size(), 1, 3000);
    QVERIFY(!rig.port->isRunning());
    QTest::qWait(100); // no second report
    QCOMPARE(rig.deviceLost.size(), 1);

    // Stopped cleanly: finishing afterwards is still possible and announced.
    rig.inWorker([&rig] { rig.port->finish(); });
    QTRY_COMPARE(rig.finishedCount, 1);
}

void TestSerialPort::tcpEndpoint()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SerialPort::PortCfg cfg;
    cfg.type = SerialPort::TcpType;
    cfg.host = QStringLiteral("127.0.0.1");
    cfg.port = server.serverPort();
    PortRig rig(cfg);
    rig.port->setSilenceTime(50);
    rig.port->setRxTimeout(5000);
    QVERIFY(rig.startPort());
    // The port opens its connection while starting, so the server sees it by now.
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *peer = server.nextPendingConnection();

    rig.readData();
    peer->write("from peer");
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads, (QList<QByteArray>{"from peer"}), 3000);

    // The reception has ended with the message, so the write goes out at once.
    rig.writeData("to peer");
    QByteArray received;
    // Data may arrive in several parts. received accumulates across the retries until it equals
    // the whole reply.
    QTRY_VERIFY((received += peer->readAll()) == "to peer");
    QTRY_COMPARE(rig.written, (QList<qint64>{7}));

    // A peer that closes the connection ends the port like a lost device.
    peer->close();
    QTRY_COMPARE_WITH_TIMEOUT(rig.deviceLost.size(), 1, 3000);
}

void TestSerialPort::udpEndpoint()
{
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QUdpSocket probe;
    // The probe picks a free port and is then closed, so SerialPort can bind it as its local port.
    QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 localPort = probe.localPort();
    probe.close();

    SerialPort::PortCfg cfg;
    cfg.type = SerialPort::UdpType;
    cfg.host = QStringLiteral("127.0.0.1");
    cfg.port = peer.localPort();
    cfg.localPort = localPort;
    PortRig rig(cfg);
    rig.port->setSilenceTime(50);
    rig.port->setRxTimeout(5000);
    QVERIFY(rig.startPort());

    rig.readData();
    // Sent to the port's local port. The reply comes back to peer because cfg.port names peer's
    // port.
    QVERIFY(peer.writeDatagram("datagram", QHostAddress::LocalHost, localPort) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.reads, (QList<QByteArray>{"datagram"}), 3000);

    rig.writeData("reply");
    QTRY_VERIFY(peer.hasPendingDatagrams());
    QCOMPARE(peer.receiveDatagram().data(), QByteArray("reply"));
}

void TestSerialPort::stalledTcpEndpointIsBoundedAndClosesInTime()
{
    // An endpoint that accepts and then never reads.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SerialPort::PortCfg cfg;
    cfg.type = SerialPort::TcpType;
    cfg.host = QStringLiteral("127.0.0.1");
    cfg.port = server.serverPort();
    PortRig rig(cfg);
    QVERIFY(rig.startPort());
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *peer = server.nextPendingConnection();
    // A one-byte read buffer makes the peer socket stop draining the kernel buffer, so the
    // connection backs up.
    peer->setReadBufferSize(1);

    // Once the kernel's buffers are full, what the peer does not take waits in
    // the process, up to the bound; the write beyond it is refused.
    const QByteArray block(64 * 1024, 'w');
    // 400 blocks of 64 KiB make 25 MiB, a stop in case no refusal ever comes.
    const int maxWrites = 400; // 25 MiB: far beyond both
    int writes = 0;
    while (rig.queueFull == 0 && writes < maxWrites) {
        rig.writeData(block);
        ++writes;
        // Lets the queued errorTxQueueFull reach the rig, so the loop stops right after the first
        // refusal.
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE(rig.queueFull, 1);
    // Every write but the refused one was reported by bytesWritten, and none expired.
    QCOMPARE(rig.written.size(), writes - 1);
    QCOMPARE(rig.txTimeouts, 0);

    // Closing does not wait for a peer that will never take the rest.
    QMetaObject::invokeMethod(rig.port, [&rig] { rig.port->finish(); }, Qt::QueuedConnection);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not take the last .* bytes")));
    QTRY_COMPARE_WITH_TIMEOUT(rig.finishedCount, 1, 2 * SerialPort::s_tcpCloseTimeoutMs);
}

void TestSerialPort::stalledSerialLineIsBounded()
{
    // Nobody reads the line: the pseudo-terminal takes a few KiB, and what the
    // writes sent between receptions could not put out stays in the port.
    PtyPair pty;
    QVERIFY(pty.isValid());
    PortRig rig(serialCfg(pty.slaveName()));
    rig.port->setAlwaysListening(true);
    // A 20 ms Tx time-out lets writes stuck behind the full pseudo-terminal expire quickly.
    rig.port->setTxTimeout(20);
    QVERIFY(rig.startPort());

    // One write at a time, so the queue of waiting writes never fills: only the
    // bound on unsent bytes refuses one.
    const QByteArray block(64 * 1024, 'w');
    const int maxWrites = 40; // 2.5 MiB
    int writes = 0;
    while (rig.queueFull == 0 && writes < maxWrites) {
        // The count of outcomes before this write. The wait below ends once this write produced
        // one: bytesWritten, errorTxTimeout or errorTxQueueFull.
        const int outcomes = rig.written.size() + rig.txTimeouts;
        rig.writeData(block);
        ++writes;
        QTRY_VERIFY(rig.written.size() + rig.txTimeouts + rig.queueFull > outcomes);
    }
    QCOMPARE(rig.queueFull, 1);
    // Some writes expired before the bound on unsent bytes refused one.
    QVERIFY(rig.txTimeouts > 0);
}

void TestSerialPort::readAheadBoundsMessagesInFlight_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("cutOff");

    // The kind travels as int, as TestLine::Kind.
    QTest::newRow("pseudo-terminal, a message a byte") << int(TestLine::Pty) << 1;
    QTest::newRow("pseudo-terminal, three-byte blocks") << int(TestLine::Pty) << 3;
    QTest::newRow("TCP endpoint, a message a byte") << int(TestLine::Tcp) << 1;
    // A datagram comes whole; what does not fit waits in the port.
    QTest::newRow("UDP socket, one datagram of many messages") << int(TestLine::Udp) << 1;
}

void TestSerialPort::readAheadBoundsMessagesInFlight()
{
    QFETCH(int, kind);
    QFETCH(int, cutOff);

    const int limit = 16;
    const int silenceMs = 50;
    TestLine line{TestLine::Kind(kind)};
    PortRig rig(line.cfg());
    rig.port->setAlwaysListening(true);
    rig.port->setSilenceTime(silenceMs);
    rig.port->setCutOffLength(cutOff);
    rig.port->setReadAheadMessages(limit);
    QVERIFY(rig.startPort());
    QVERIFY(line.connect());

    // 10 * limit blocks of cutOff bytes. With cutOff 3 that is 480 bytes, taken in ten rounds of
    // 16 three-byte messages.
    const QByteArray sent = pattern(10 * limit * cutOff);
    QVERIFY(line.write(sent));

    // The receiver confirms only when the worker has stopped: at most `limit`
    // messages are ever in flight, and a pause longer than the silence time
    // neither cuts a block short nor loses a byte.
    int confirmed = 0;
    qint64 confirmedBytes = 0;
    while (confirmedBytes < sent.size()) {
        // Waits until at least `limit` messages are unconfirmed.
        QTRY_VERIFY_WITH_TIMEOUT(rig.reads.size() - confirmed >= limit, 5000);
        QTest::qWait(silenceMs + 20); // room for more if reading went on
        // After a pause longer than the silence, exactly `limit` messages must be waiting: reading
        // stopped at the bound.
        QCOMPARE(rig.reads.size() - confirmed, limit);
        qint64 bytes = 0;
        for (int i = confirmed; i < rig.reads.size(); ++i) {
            // Every block is whole, so the pause while reading was stopped did not end one early.
            QCOMPARE(rig.reads.at(i).size(), cutOff);
            bytes += rig.reads.at(i).size();
        }
        // Queued to the worker, confirming the bytes of this batch with a read-ahead of `limit`,
        // which lets reading go on.
        QMetaObject::invokeMethod(rig.port, [&rig, bytes] { rig.port->confirmDataRead(bytes, limit); },
                                  Qt::QueuedConnection);
        confirmed = rig.reads.size();
        confirmedBytes += bytes;
    }
    // The joined messages must equal what was sent, in order and without loss.
    QCOMPARE(rig.reads.join(), sent);
}

QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serialport.moc"
