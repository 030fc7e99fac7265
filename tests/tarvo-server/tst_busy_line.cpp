/*
 * Drives a TarvoServer in this thread against a pseudo-terminal, flooding the master side while
 * WebSocket clients read the line through the server. Each test builds a Rig, opens the line, and
 * checks delivery byte for byte against pattern(): bulk flooding, one message per byte, a client
 * that stops reading, and commands written out during radar-like traffic. Because the server
 * shares the thread, every write and wait here spins the event loop.
 */
#include "ProgramProcess.h"
#include "PtyPair.h"
#include "RawWsPeer.h"
#include "TarvoServer.h"
#include "TvpProtocol.h"
#include "WsTestClient.h"

#include <QtTest>

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace {

QJsonObject cmd(int command, const QJsonObject &fields = {})
{
    QJsonObject object = fields;
    // Inserted after the fields, so it overrides any "command" among them.
    object.insert(QStringLiteral("command"), command);
    return object;
}

// A stream whose every byte tells its place, so loss, doubling and reordering show.
QByteArray pattern(qint64 from, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(((from + i) * 7 + (from + i) / 251) & 0xFF);
    return bytes;
}

// The server runs in this thread: write in slices and let it serve meanwhile.
bool flood(PtyPair &pty, qint64 total, const std::function<bool()> &stop = {})
{
    const int slice = 16 * 1024;
    qint64 done = 0;
    QDeadlineTimer deadline(60000);
    // stop is checked only between slices, so a slice always goes out whole.
    while (done < total && !(stop && stop())) {
        const QByteArray bytes = pattern(done, int(qMin<qint64>(slice, total - done)));
        int offset = 0;
        while (offset < bytes.size()) {
            // A short write or EAGAIN leaves the rest of the slice for the next pass, after the
            // event loop has let the server read.
            const ssize_t n = ::write(pty.masterFd(), bytes.constData() + offset, size_t(bytes.size() - offset));
            if (n > 0)
                offset += int(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        done += bytes.size();
    }
    return true;
}

QByteArray lineData(WsTestClient &client, qint64 expected)
{
    QByteArray data;
    while (data.size() < expected) {
        const QByteArray frame = client.nextBinary(10000);
        // The first 12 bytes of each binary message are skipped; a shorter message, including the
        // empty one nextBinary() returns on timeout, ends the collection early.
        if (frame.size() < 12)
            break;
        data += frame.mid(12);
    }
    return data;
}

struct Rig
{
    Rig()
    {
        // A long ping interval keeps ping traffic out of these tests.
        server.setPingInterval(60000);
        port = ProgramProcess::freeTcpPort();
        started = server.start(port);
    }

    bool openLine(WsTestClient &client, int cutOffLength = 0)
    {
        // Each step must answer with result 0; toInt(-1) turns a missing result into a failure.
        return client.open(port)
               && client.request(cmd(tvp::SetHandlingParams, {{"always_listen", true}, {"silence_time", 1},
                                                              {"cutoff_length", cutOffLength}}))
                          .value("result").toInt(-1) == 0
               && client.request(cmd(tvp::OpenPort, {{"port_name", pty.slaveName()}})).value("result").toInt(-1) == 0;
    }

    TarvoServer server;
    quint16 port = 0;
    bool started = false;
    PtyPair pty;
};

} // namespace

class TestBusyLine : public QObject
{
    Q_OBJECT

private slots:
    void floodedLineReachesReaderWhole();
    void byteByByteFloodReachesReaderAndCommandsAnswered();
    void stalledClientIsCutReaderKeepsEverything();
    void writesGoOutWhileTheRadarStreams();
};

void TestBusyLine::floodedLineReachesReaderWhole()
{
    // Several times the worker's read-ahead: the line waits for the client
    // and goes on once it has taken the data.
    Rig rig;
    QVERIFY(rig.started);
    WsTestClient reader;
    QVERIFY(rig.openLine(reader));
    // pattern(0, total) is what flood() wrote, since flood() numbers bytes from 0.
    const qint64 total = 8 * TarvoServer::s_portReadAheadBytes;
    QVERIFY(flood(rig.pty, total));
    const QByteArray received = lineData(reader, total);
    QCOMPARE(received.size(), int(total));
    QVERIFY(received == pattern(0, int(total)));
}

void TestBusyLine::byteByByteFloodReachesReaderAndCommandsAnswered()
{
    // A cut-off length of 1 makes a message of every byte: the worker must not
    // queue them up faster than they are sent on, or the reader falls behind
    // and is cut off, and commands wait behind the queue.
    Rig rig;
    QVERIFY(rig.started);
    WsTestClient reader;
    QVERIFY(rig.openLine(reader, 1));
    const qint64 total = TarvoServer::s_portReadAheadBytes;
    QVERIFY(flood(rig.pty, total));
    QByteArray received;
    int frames = 0;
    while (received.size() < total) {
        const QByteArray frame = reader.nextBinary(10000);
        // With a cut-off length of 1, each message is the 12 skipped bytes plus exactly one line
        // byte, so messages and bytes must count the same.
        QCOMPARE(frame.size(), 12 + 1);
        received += frame.mid(12);
        ++frames;
    }
    QCOMPARE(frames, int(total));
    QVERIFY(received == pattern(0, int(total)));
    // Answered after the flood, this shows commands were not stuck behind queued line data.
    QCOMPARE(reader.request(cmd(tvp::GetPortState)).value("is_opened").toBool(), true);
}

void TestBusyLine::stalledClientIsCutReaderKeepsEverything()
{
    Rig rig;
    QVERIFY(rig.started);
    WsTestClient reader;
    QVERIFY(rig.openLine(reader));
    RawWsPeer stalled;
    QVERIFY(stalled.open(rig.port));
    stalled.stall();
    const auto clients = [&rig] {
        // Counts the server's direct QWebSocket children, here the reader and the stalled peer.
        return rig.server.findChildren<QWebSocket *>(QString(), Qt::FindDirectChildrenOnly).size();
    };
    QTRY_COMPARE(clients(), 2);

    // The expected warning names the stalled peer by its local port; the address may appear
    // IPv4-mapped.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Client \\(.*address (::ffff:)?127\\.0\\.0\\.1, port %1.*\\) does not "
                                                           "take its data")
                                                .arg(stalled.socket().localPort())));
    // Flood until the stalled client is gone: its socket buffers, then the
    // per-client limit; the reader meanwhile takes everything.
    qint64 total = 0;
    const qint64 slice = 1024 * 1024;
    // At most 200 slices of 1 MiB; each slice is checked whole at the reader before the next, and
    // against pattern(0, slice) because every flood() call numbers from 0.
    while (clients() == 2 && total < 200 * slice) {
        QVERIFY(flood(rig.pty, slice));
        const QByteArray got = lineData(reader, slice);
        QCOMPARE(got.size(), int(slice));
        QVERIFY(got == pattern(0, int(slice)));
        total += slice;
    }
    QTRY_COMPARE(clients(), 1);
    QVERIFY(reader.isConnected());
    QCOMPARE(rig.server.portState(), int(TarvoServer::PortOpen));
}

void TestBusyLine::writesGoOutWhileTheRadarStreams()
{
    // A radar's rhythm: a packet in two parts a few ms apart, every 20 ms; the
    // sender's writes wait for the ends of the packets.
    Rig rig;
    QVERIFY(rig.started);
    WsTestClient owner;
    QVERIFY(owner.open(rig.port));
    QCOMPARE(owner.request(cmd(tvp::SetUsageType, {{"usage_type", 3}})).value("result").toInt(-1), 0);
    QCOMPARE(owner.request(cmd(tvp::SetHandlingParams, {{"always_listen", true}, {"silence_time", 1},
                                                        {"tx_timeout", 200}, {"rx_timeout", 0}}))
                 .value("result").toInt(-1),
             0);
    QCOMPARE(owner.request(cmd(tvp::OpenPort, {{"port_name", rig.pty.slaveName()}})).value("result").toInt(-1), 0);

    const int writes = 20;
    QByteArray toLine;
    int confirmed = 0;
    // 60 iterations of 20 ms: two 300-byte halves 3 ms apart, and on every third iteration the
    // next four-digit write, 0000 to 0019.
    for (int packet = 0; packet < 3 * writes; ++packet) {
        QVERIFY(rig.pty.write(QByteArray(300, char(0xAC))));
        QTest::qWait(3);
        QVERIFY(rig.pty.write(QByteArray(300, char(0xCD))));
        if (packet % 3 == 0)
            owner.sendBinary(QByteArray::number(packet / 3).rightJustified(4, '0'));
        QTest::qWait(17);
        toLine += rig.pty.readAvailable();
    }
    // Twenty writes of four bytes make 80; the append inside the condition keeps collecting while
    // QTRY retries.
    QTRY_VERIFY_WITH_TIMEOUT((toLine += rig.pty.readAvailable()).size() >= 4 * writes, 5000);
    QByteArray expected;
    for (int i = 0; i < writes; ++i)
        expected += QByteArray::number(i).rightJustified(4, '0');
    QCOMPARE(toLine, expected);
    // Only TX events with result 4 count, and each write must yield exactly one.
    for (const QJsonObject &reply : owner.pendingJson()) {
        if (reply.value("command").toInt() == tvp::TxEvent && reply.value("result").toInt() == 4)
            ++confirmed;
    }
    QCOMPARE(confirmed, writes);
    QCOMPARE(rig.server.portState(), int(TarvoServer::PortOpen));
}

QTEST_GUILESS_MAIN(TestBusyLine)
#include "tst_busy_line.moc"
