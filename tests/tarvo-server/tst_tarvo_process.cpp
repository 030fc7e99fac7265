/*
 * Runs the tarvo-server executable as a child process through ProgramProcess and checks what it
 * prints, how it exits and how it serves WebSocket clients with a pseudo-terminal as its line.
 * Each case starts its own process, on a port from ProgramProcess::freeTcpPort() in most cases,
 * waits for the listening notice before connecting a WsTestClient, and then inspects the output
 * and the exit status. The exit codes checked are 0 for a stop on a signal, 16 for a refused
 * command line or an occupied port, and 11 when a stop gives up on a line that will not close.
 * PtyPair gives the device path the server opens and the other end, which the test writes to or
 * reads from.
 */
#include "ProgramProcess.h"
#include "PtyPair.h"
#include "WsTestClient.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <limits>

namespace {

// Starts the server in monochrome mode on port with any extra options, and succeeds only once the
// listening notice has appeared, so callers may connect right after; false covers both a failed
// launch and a notice that never came.
bool startServer(ProgramProcess &server, quint16 port, const QStringList &options = {})
{
    return server.start(QStringList{QStringLiteral("-m"), QStringLiteral("-p"), QString::number(port)} + options)
           && server.waitForOutput(QStringLiteral("started listening on port %1.").arg(port));
}

// The notice each client is expected to receive when the port is closed: command 3 with result 0,
// compared whole by stopsOnSignal for both the owner and the listener.
QJsonObject closedNotice()
{
    return {{"command", 3}, {"result", 0}, {"comment", "Port successfully closed."}};
}

} // namespace

// Each private slot is a Qt Test case; each slot ending in _data feeds rows to the slot of the
// same name without that suffix.
class TestTarvoProcess : public QObject
{
    Q_OBJECT

private slots:
    void helpAndVersion();
    void takenPortExitsWith16();
    void wrongAccessOptions_data();
    void wrongAccessOptions();
    void defaultPortNotice();
    void servesPtyLine();
    void commandsAnsweredWhileAWriteCannotDrain();
    void writesToAStuckLineAreBounded();
    void stopsOnSignal_data();
    void stopsOnSignal();
};

// Both --help and --version must exit with 0; the help must name every option the access tests
// use, and the version output must be a single line.
void TestTarvoProcess::helpAndVersion()
{
    ProgramProcess help(QStringLiteral("tarvo-server"));
    QVERIFY(help.start({QStringLiteral("--help")}));
    QVERIFY(help.waitForExit());
    QCOMPARE(help.exitCode(), 0);
    const QString text = help.standardOutput();
    // Printing the whole text on failure shows which help line changed.
    QVERIFY2(text.contains(QStringLiteral("VELK Tarvo Server provides access to a serial port via websocket transport.")),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("-p, --port <number>")));
    QVERIFY(text.contains(QStringLiteral("Websocket port to listen on, 5000..65535.")));
    QVERIFY(text.contains(QStringLiteral("-m, --monochrome")));
    QVERIFY(text.contains(QStringLiteral("Monochrome output.")));
    QVERIFY(text.contains(QStringLiteral("-D, --print-debug")));
    QVERIFY(text.contains(QStringLiteral("Print debug information.")));
    QVERIFY(text.contains(QStringLiteral("--listen <address>")));
    QVERIFY(text.contains(QStringLiteral("--allow <address[/prefix]>")));
    QVERIFY(text.contains(QStringLiteral("--max-connections <count>")));

    ProgramProcess version(QStringLiteral("tarvo-server"));
    QVERIFY(version.start({QStringLiteral("--version")}));
    QVERIFY(version.waitForExit());
    QCOMPARE(version.exitCode(), 0);
    // The anchors and the required trailing newline leave no room for other output, so a line such
    // as v1.2.3-rc1 passes while an extra banner line fails.
    QVERIFY2(QRegularExpression(QStringLiteral("^tarvo-server v\\d+\\.\\d+\\.\\d+\\S*\\n$"))
                 .match(version.standardOutput())
                 .hasMatch(),
             qPrintable(version.standardOutput()));
}

// Holding a listening socket makes the server's bind fail; the server must then end through a
// normal exit with code 16 and a critical line on standard error.
void TestTarvoProcess::takenPortExitsWith16()
{
    QTcpServer occupant;
    // Port 0 lets the system pick a free port, which stays taken while occupant lives.
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    ProgramProcess server(QStringLiteral("tarvo-server"));
    QVERIFY(server.start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(occupant.serverPort())}));
    QVERIFY(server.waitForExit());
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 16);
    QVERIFY2(server.standardError().contains(QStringLiteral("CRITICAL Websocket port is occupied or general failure.\n")),
             qPrintable(server.standardError()));
}

// Each row pairs faulty access options with the exact error lines expected; the last row shows
// that more than one fault is reported before the server aborts.
void TestTarvoProcess::wrongAccessOptions_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("errors");

    const QString address = QStringLiteral("expected an IP address of this machine, such as 127.0.0.1, or :: for all.");
    const QString network = QStringLiteral("expected an IP address or a network such as 10.0.0.0/8.");
    const QString count = QStringLiteral("expected a whole number from 1 to 10000.");
    // A host name is refused: --listen takes only a literal address of this machine.
    QTest::newRow("listen on a host name") << QStringList{"--listen", "localhost"}
                                           << QStringList{"Error    Option --listen is \"localhost\"; " + address};
    // An IPv4 prefix may not exceed 32.
    QTest::newRow("network with a prefix of 33") << QStringList{"--allow", "10.0.0.0/33"}
                                                 << QStringList{"Error    Option --allow is \"10.0.0.0/33\"; " + network};
    // The doubled comma yields an empty item, reported as "" even though the other items are
    // valid.
    QTest::newRow("empty entry among the allowed")
        << QStringList{"--allow", "127.0.0.1", "--allow", "10.0.0.0/8,,::1"} << QStringList{"Error    Option --allow is \"\"; " + network};
    // Zero lies below the allowed range of 1 to 10000.
    QTest::newRow("no connection") << QStringList{"--max-connections", "0"}
                                   << QStringList{"Error    Option --max-connections is \"0\"; " + count};
    QTest::newRow("every fault named")
        << QStringList{"--max-connections", "many", "--listen", "127.0.0.256"}
        << QStringList{"Error    Option --listen is \"127.0.0.256\"; " + address,
                       "Error    Option --max-connections is \"many\"; " + count};
}

// Each expected error must appear as a whole line, then the abort notice; the server must not
// reach the listening stage and must end normally with code 16.
void TestTarvoProcess::wrongAccessOptions()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, errors);

    ProgramProcess server(QStringLiteral("tarvo-server"));
    QVERIFY(server.start(QStringList{QStringLiteral("-m"), QStringLiteral("-p"), QString::number(ProgramProcess::freeTcpPort())}
                         + options));
    QVERIFY(server.waitForExit());
    const QString output = server.allOutput();
    for (const QString &error : qAsConst(errors))
        QVERIFY2(output.contains(error + QLatin1Char('\n')), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("CRITICAL Command line is wrong. Aborting.\n")), qPrintable(output));
    QVERIFY2(!output.contains(QStringLiteral("started listening")), qPrintable(output));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 16);
}

// Without -p the server first announces the default port 7678 and only then tries to listen on it.
void TestTarvoProcess::defaultPortNotice()
{
    ProgramProcess server(QStringLiteral("tarvo-server"));
    QVERIFY(server.start({QStringLiteral("-m")}));
    QVERIFY2(server.waitForOutput(QStringLiteral("Notice   Websocket port is not specified, setting to default value 7678.")),
             qPrintable(server.allOutput()));
    // Another program may hold 7678 on a shared machine; then the start fails as it should.
    QVERIFY(server.waitForOutput(QStringLiteral("VELK TVP Server started listening on port 7678."), 5000)
            || (server.waitForExit() && server.exitCode() == 16));
}

// End-to-end path through the real process: bytes written at the pty master reach the client as a
// binary frame, and a binary frame from the client comes out at the master, each also confirmed by
// the -D debug log.
void TestTarvoProcess::servesPtyLine()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    const quint16 port = ProgramProcess::freeTcpPort();
    ProgramProcess server(QStringLiteral("tarvo-server"));
    // -D enables the debug lines that the MESSAGE SENT and MESSAGE RECV checks below wait for.
    QVERIFY(server.start({QStringLiteral("-m"), QStringLiteral("-D"), QStringLiteral("-p"), QString::number(port)}));
    QVERIFY(server.waitForOutput(QStringLiteral("started listening on port %1.").arg(port)));

    WsTestClient client;
    QVERIFY(client.open(port));
    // An idle always-listening line sends queued writes at its reception time-out (80 ms),
    // so writes must be allowed to wait longer than that.
    QCOMPARE(client.request({{"command", 5}, {"always_listen", true}, {"tx_timeout", 500}}).value("result").toInt(), 0);
    // Usage type 3 makes this client the owner, which also gives it the sender role that binary
    // writes require.
    QCOMPARE(client.request({{"command", 7}, {"usage_type", 3}}).value("result").toInt(), 0);
    QCOMPARE(client.request({{"command", 2}, {"port_name", pty.slaveName()}, {"baud_rate", 115200}})
                 .value("comment").toString(),
             QStringLiteral("Port successfully opened."));

    QVERIFY(pty.write("radar bytes"));
    // The first 12 bytes of a data frame are the time stamp header, so mid(12) leaves only the
    // line bytes.
    QCOMPARE(client.nextBinary().mid(12), QByteArray("radar bytes"));
    QVERIFY(server.waitForOutput(QStringLiteral("MESSAGE SENT 234454")));

    client.sendBinary("command");
    // Waits up to 5000 ms for at least the 7 bytes of "command" at the pty master.
    QCOMPARE(pty.readAtLeast(7, 5000), QByteArray("command"));
    QVERIFY(server.waitForOutput(QStringLiteral("MESSAGE RECV 636f6d6d616e64")));
}

// A write that cannot drain must not hold up commands from another client, and SIGTERM must still
// end the process after the close limit.
void TestTarvoProcess::commandsAnsweredWhileAWriteCannotDrain()
{
    PtyPair pty; // nobody reads its master side
    QVERIFY(pty.isValid());
    const quint16 port = ProgramProcess::freeTcpPort();
    ProgramProcess server(QStringLiteral("tarvo-server"));
    QVERIFY(startServer(server, port, {QStringLiteral("-D")}));

    // Any client may make a write wait for as long as it likes. The first write
    // fills the pseudo-terminal; the second cannot leave.
    WsTestClient writer;
    QVERIFY(writer.open(port));
    // Usage type 2 gives this client the sender role needed for binary writes.
    QCOMPARE(writer.request({{"command", 7}, {"usage_type", 2}}).value("result").toInt(-1), 0);
    // INT_MAX as tx_timeout lets the blocked write wait practically without limit, so only the
    // stop path can end it.
    QCOMPARE(writer.request({{"command", 5}, {"always_listen", true}, {"tx_timeout", std::numeric_limits<int>::max()}})
                 .value("result").toInt(-1),
             0);
    QCOMPARE(writer.request({{"command", 2}, {"port_name", pty.slaveName()}}).value("result").toInt(-1), 0);
    writer.sendBinary(QByteArray(16 * 1024, 'w'));
    // The TX event (command 8) answering the 16 KiB block must carry a positive byte count.
    QVERIFY(writer.nextJsonFor(8).value("result").toInt() > 0);
    writer.sendBinary("stuck");
    // Waiting for this debug line makes sure the second write has reached the sending stage before
    // the other client acts.
    QVERIFY(server.waitForOutput(QStringLiteral("TX SEND DATA 737475636b")));

    WsTestClient other;
    QVERIFY(other.open(port));
    // One timer covers all three requests: under 2000 ms in total shows the stuck write did not
    // stall command handling, while each request may wait 3000 ms so a stall fails a check instead
    // of hanging.
    QElapsedTimer answered;
    answered.start();
    QCOMPARE(other.request({{"command", 5}, {"tx_timeout", 100}}, 3000).value("result").toInt(-1), 0);
    QCOMPARE(other.request({{"command", 1}}, 3000).value("is_opened").toBool(), true);
    // Command 4 returns the 100 that the other client just set, after the writer had set INT_MAX,
    // so the handling parameters belong to the port, not to each client.
    QCOMPARE(other.request({{"command", 4}}, 3000).value("tx_timeout").toInt(), 100);
    QVERIFY2(answered.elapsed() < 2000, qPrintable(QString::number(answered.elapsed())));

    // The line cannot be closed while the write waits: a stop gives up on it
    // after its time limit and ends as the stuck-line watchdog would.
    QVERIFY(server.sendSignal(SIGTERM));
    // 20000 ms leaves room for the 10000 ms close limit named in the expected log line.
    QVERIFY(server.waitForExit(20000));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    // 11 is the exit code of a stop that left the line open, unlike the 0 of the stop checked in
    // stopsOnSignal.
    QCOMPARE(server.exitCode(), 11);
    QVERIFY2(server.allOutput().contains(QStringLiteral("did not close within 10000 ms; stopping without it.")),
             qPrintable(server.allOutput()));
}

// Floods a line nobody reads with 200 blocks of 256 KiB, 50 MiB in all, and checks that each block
// gets a TX reply, that more than half are refused, and that resident memory grows by less than 16
// MiB, so refused data is not kept.
void TestTarvoProcess::writesToAStuckLineAreBounded()
{
    PtyPair pty; // nobody reads its master side: every write times out
    QVERIFY(pty.isValid());
    const quint16 port = ProgramProcess::freeTcpPort();
    ProgramProcess server(QStringLiteral("tarvo-server"));
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory held for use-after-free checks would hide the resident size.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Appends to any existing ASAN_OPTIONS, adding the colon separator only when options were
    // already set.
    const QString options = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       options + (options.isEmpty() ? "" : ":") + QStringLiteral("quarantine_size_mb=4"));
    server.process().setProcessEnvironment(environment);
#endif
    QVERIFY(startServer(server, port));
    WsTestClient writer;
    QVERIFY(writer.open(port));
    QCOMPARE(writer.request({{"command", 7}, {"usage_type", 2}}).value("result").toInt(-1), 0);
    QCOMPARE(writer.request({{"command", 2}, {"port_name", pty.slaveName()}}).value("result").toInt(-1), 0);
    // Sampled once the port is open, so the measured growth covers only the flood.
    const qint64 residentBefore = server.residentKiB();

    // Far faster than a write that waits its 40 ms can go: what the line has not
    // taken is refused at once, not held in the server.
    const int writes = 200;
    const QByteArray block(256 * 1024, 'w');
    // All blocks are sent before any reply is read, far faster than the default 40 ms tx_timeout
    // lets a write finish.
    for (int i = 0; i < writes; ++i)
        writer.sendBinary(block);
    QMap<int, int> results;
    for (int i = 0; i < writes; ++i) {
        // Each reply is a TX event (command 8), awaited up to 5000 ms; an empty object means a
        // write went unanswered.
        const QJsonObject reply = writer.nextJsonFor(8, 5000);
        QVERIFY2(!reply.isEmpty(), qPrintable(QStringLiteral("%1 of %2 writes answered").arg(i).arg(writes)));
        // qMin folds each positive byte count into key 1, so a reply of 262144 counts as 1, while
        // negative results keep their own keys.
        ++results[qMin(1, reply.value("result").toInt())]; // 1: written
    }
    // -19 is the full-queue refusal; together with -20 and the written blocks, the replies must
    // account for all 200 writes, so no other result may appear.
    QVERIFY(results.value(-19) > writes / 2);
    QCOMPARE(results.value(-19) + results.value(-20) + results.value(1), writes);
    const qint64 growth = server.residentKiB() - residentBefore;
    // 16 * 1024 KiB is 16 MiB, under a third of the 50 MiB sent.
    QVERIFY2(growth < 16 * 1024, qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(growth)));
}

// Runs stopsOnSignal once for SIGTERM and once for SIGINT; the name column is the text the stop
// message must contain.
void TestTarvoProcess::stopsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("signalName");

    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
}

// The line is closed through its worker, every client hears so, then the
// server says goodbye to each and ends with 0.
void TestTarvoProcess::stopsOnSignal()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, signalName);

    PtyPair pty;
    QVERIFY(pty.isValid());
    const quint16 port = ProgramProcess::freeTcpPort();
    ProgramProcess server(QStringLiteral("tarvo-server"));
    QVERIFY(startServer(server, port));
    WsTestClient owner;
    QVERIFY(owner.open(port));
    // The owner, with always_listen, receives line data; the second client stays a plain listener,
    // to show that the close notice reaches clients without a role as well.
    QCOMPARE(owner.request({{"command", 7}, {"usage_type", 3}}).value("result").toInt(-1), 0);
    QCOMPARE(owner.request({{"command", 5}, {"always_listen", true}}).value("result").toInt(-1), 0);
    QCOMPARE(owner.request({{"command", 2}, {"port_name", pty.slaveName()}}).value("result").toInt(-1), 0);
    WsTestClient listener;
    QVERIFY(listener.open(port));
    QVERIFY(pty.write("line data"));
    // Receiving the pty data proves the port is open and being read before the signal.
    QCOMPARE(owner.nextBinary().mid(12), QByteArray("line data"));

    QVERIFY(server.sendSignal(signalNumber));
    // On timeout the output is printed to show how far the stop got.
    QVERIFY2(server.waitForExit(5000), qPrintable(server.allOutput()));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
    const QString output = server.allOutput();
    QVERIFY2(output.contains(QStringLiteral("Stopping on %1...").arg(signalName)), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("Closing port")), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("Stopped.")), qPrintable(output));

    for (WsTestClient *client : {&owner, &listener}) {
        // The close notice must come first, before the server's close frame ends the connection.
        QCOMPARE(client->nextJsonFor(3), closedNotice());
        // QTRY_COMPARE spins the event loop so the close handshake can finish; the close code must
        // be 1001, GoingAway.
        QTRY_COMPARE(client->socket().state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(client->socket().closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    }
}

// Runs the cases with a QCoreApplication event loop and no GUI.
QTEST_GUILESS_MAIN(TestTarvoProcess)
#include "tst_tarvo_process.moc"
