/*
 * Runs the client program as a separate process and checks its exit code, standard output and
 * standard error. The send cases start a FakeAdapter on a loopback port and pick a listen port
 * with freeUdpPort. They then start the client aimed at both ports and wait for its command
 * datagram. Next they push optional unrelated documents and the scripted replies to the listen
 * port, and wait for the client to exit. commandLine checks argument handling alone;
 * listenPortHeldByWatch checks that send gives up on a port a watch already holds;
 * watchWritesLines feeds a watch process states, frames, results, errors and junk and reads its
 * time-stamped lines from the pipe.
 */
#include "ProgramProcess.h"

#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <csignal>

namespace {

// Program name given to ProgramProcess for every process these tests start.
const QString s_program = QStringLiteral("tessan-json-client");

// A UDP port that was free a moment ago.
quint16 freeUdpPort()
{
    // Binding to port 0 lets the system pick an unused port; the probe closes when it goes out of
    // scope, so the port stays free only until something else binds it. A failed bind gives 0,
    // which send checks for.
    QUdpSocket probe;
    return probe.bind(QHostAddress(QHostAddress::Any), 0) ? probe.localPort() : 0;
}

// A STATE document with state_code 2, which watchWritesLines expects to see printed as "2
// working".
const QByteArray s_state = R"({"name":"STATE","sensor_id":"RADAR-1","state_code":2,"state_time":"2026-12-12T16:41:04.125+01:00"})";

QByteArray frame(int cycle)
{
    // Frame times step exactly 66 ms per cycle from a fixed base, so a rate taken from these times
    // is 1000 / 66 ≈ 15.15, printed as 15.2, however unevenly the QTimer fires. The same time
    // fills frame_time and both rows' time, since %2 appears three times.
    const QString time = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000 + cycle * 66, Qt::UTC).toString(Qt::ISODateWithMs);
    return QStringLiteral(R"({"cycle_id":%1,"frame_time":"%2","name":"OBJECTS","protocol_version":"1.0","rows":2,"rows_data":[)"
                          R"({"heading":-90,"lane":-1,"obj_class":"B","obj_id":1,"obj_length":4.2,"obj_speed":-85,"obj_speed_mps":-23.6,"point_x":-1.66,"point_y":30.14,"sensor_id":"RADAR-1","time":"%2"},)"
                          R"({"heading":90,"lane":-1,"obj_class":"C","obj_id":2,"obj_length":7.5,"obj_speed":0,"obj_speed_mps":0,"point_x":3.5,"point_y":60,"sensor_id":"RADAR-1","time":"%2"}]})")
        .arg(cycle)
        .arg(time)
        .toUtf8();
}

// Example: result("SET_MODE", true) gives
// {"count":1,"data":[{"result":true,"sensor_id":"RADAR-1"}],"name":"SET_MODE"}, with the value as
// a bare JSON boolean, not a string.
QByteArray result(const char *name, bool value)
{
    return QStringLiteral(R"({"count":1,"data":[{"result":%2,"sensor_id":"RADAR-1"}],"name":"%1"})")
        .arg(QLatin1String(name), value ? QStringLiteral("true") : QStringLiteral("false"))
        .toUtf8();
}

// The adapter's side of the conversation: receives command documents on its own
// port and sends documents to a listener port.
class FakeAdapter
{
public:
    // Binds to loopback on a port the system picks; port() means something only after start()
    // returned true.
    bool start() { return m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0); }
    quint16 port() const { return m_socket.localPort(); }

    // The next datagram received, or an empty array after `timeoutMs`.
    QByteArray nextCommand(int timeoutMs)
    {
        // Polls in 20 ms slices until a datagram is queued or the deadline passes; the final
        // hasPendingDatagrams check still catches one that lands at the last moment. An empty
        // result means a timeout, and send's comparison against the expected document then fails.
        QDeadlineTimer deadline(timeoutMs);
        while (!m_socket.hasPendingDatagrams() && !deadline.hasExpired())
            m_socket.waitForReadyRead(20);
        return m_socket.hasPendingDatagrams() ? m_socket.receiveDatagram().data() : QByteArray();
    }

    // The write result is not checked, so a lost datagram only shows up later as the client's
    // timeout.
    void send(quint16 listener, const QByteArray &document) { m_socket.writeDatagram(document, QHostAddress::LocalHost, listener); }

private:
    QUdpSocket m_socket;
};

} // namespace

// tessan-json-client as a program: send against a fake adapter, watch with its output in a pipe.
class TestJsonClientProcess : public QObject
{
    Q_OBJECT

private slots:
    void send_data();
    void send();
    void commandLine_data();
    void commandLine();
    void listenPortHeldByWatch();
    void watchWritesLines();
};

// Exit codes across the rows: 0 for a true result, 1 for a false result, 2 for a refusal, a
// malformed result or no answer. Values are typed in the sent JSON: mode=2 becomes the number 2,
// enabled=true a boolean, enabled=1 the number 1 along with a warning.
void TestJsonClientProcess::send_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QByteArray>("expectedDocument");
    QTest::addColumn<QString>("timeout");
    QTest::addColumn<bool>("otherDocuments"); // the adapter's state, a frame, another result and garbage come first
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");      // the whole standard output
    QTest::addColumn<QString>("errorOutput"); // a part of standard error, or empty for none at all

    const QByteArray setMode = R"({"count":1,"data":[{"mode":2}],"name":"SET_MODE"})";
    QTest::newRow("result true") << QStringList{"SET_MODE", "mode=2"} << setMode << "5" << true
                                 << QByteArrayList{result("SET_MODE", true)} << 0
                                 << QString::fromUtf8(result("SET_MODE", true) + '\n') << QString();
    // The name keeps its lower case in the sent document, yet the upper-case answer still counts
    // as the reply to it.
    QTest::newRow("name in lower case, answered in upper case")
        << QStringList{"set_fake_targets", "enabled=true"}
        << QByteArray(R"({"count":1,"data":[{"enabled":true}],"name":"set_fake_targets"})") << "5" << true
        << QByteArrayList{result("SET_FAKE_TARGETS", true)} << 0
        << QString::fromUtf8(result("SET_FAKE_TARGETS", true) + '\n') << QString();
    QTest::newRow("a slip is warned about and sent as given")
        << QStringList{"SET_FAKE_TARGETS", "enabled=1"}
        << QByteArray(R"({"count":1,"data":[{"enabled":1}],"name":"SET_FAKE_TARGETS"})") << "5" << true
        << QByteArrayList{result("SET_FAKE_TARGETS", true)} << 0
        << QString::fromUtf8(result("SET_FAKE_TARGETS", true) + '\n')
        << "warning: enabled=1 is not true or false; the adapter reads it as false.";
    QTest::newRow("result false") << QStringList{"SET_CHANNEL", "channel_id=3"}
                                  << QByteArray(R"({"count":1,"data":[{"channel_id":3}],"name":"SET_CHANNEL"})") << "5" << true
                                  << QByteArrayList{result("SET_CHANNEL", false)} << 1
                                  << QString::fromUtf8(result("SET_CHANNEL", false) + '\n')
                                  << "SET_CHANNEL failed: the radar did not confirm it.";
    QTest::newRow("error document") << QStringList{"SET_MODE", "mode=2"} << setMode << "5" << true
                                    << QByteArrayList{R"({"error":"Wrong data count."})"} << 2
                                    << "{\"error\":\"Wrong data count.\"}\n"
                                    << "The adapter refused the command: Wrong data count.";
    QTest::newRow("result without true or false")
        << QStringList{"SET_MODE", "mode=2"} << setMode << "5" << true
        << QByteArrayList{R"({"count":1,"data":[{"result":"yes"}],"name":"SET_MODE"})"} << 2
        << "{\"count\":1,\"data\":[{\"result\":\"yes\"}],\"name\":\"SET_MODE\"}\n"
        << "The result of SET_MODE has no true or false result.";
    // No reply comes, so the four documents pushed in send() are what the message counts; it is
    // matched only up to the port, which changes from run to run.
    QTest::newRow("no answer while other documents come")
        << QStringList{"SET_MODE", "mode=2"} << setMode << "0.5" << true << QByteArrayList{} << 2 << QString()
        << "No result for SET_MODE within 0.5 s (4 other documents arrived on UDP port";
    // With otherDocuments false nothing reaches the listen port, and the message says so instead
    // of giving a count.
    QTest::newRow("nothing at all") << QStringList{"SET_MODE", "mode=2"} << setMode << "0.5" << false << QByteArrayList{}
                                    << 2 << QString() << "No answer within 0.5 s, and nothing else arrived on UDP port";
}

void TestJsonClientProcess::send()
{
    QFETCH(QStringList, command);
    QFETCH(QByteArray, expectedDocument);
    QFETCH(QString, timeout);
    QFETCH(bool, otherDocuments);
    QFETCH(QByteArrayList, replies);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, errorOutput);

    FakeAdapter adapter;
    QVERIFY(adapter.start());
    // The listen port is chosen before the client starts and passed with --listen, so the adapter
    // knows where to send replies.
    const quint16 listenPort = freeUdpPort();
    QVERIFY(listenPort != 0);

    ProgramProcess client(s_program);
    QVERIFY(client.start(QStringList{"send", "--adapter", QStringLiteral("127.0.0.1:%1").arg(adapter.port()), "--listen",
                                     QString::number(listenPort), "--timeout", timeout}
                         + command));
    // Replies are sent only after the command has arrived, so none go out before the client has
    // got as far as sending. The 10 s wait covers process start-up.
    QCOMPARE(adapter.nextCommand(10000), expectedDocument);

    // The adapter keeps sending to all its listeners: none of that is the answer.
    if (otherDocuments) {
        // The SET_POSITION result checks that a result for another name is not taken as the
        // answer; "not json" checks that an unparsable datagram is passed over.
        for (const QByteArray &document :
             {s_state, frame(1), result("SET_POSITION", true), QByteArray("not json")})
            adapter.send(listenPort, document);
    }
    for (const QByteArray &reply : qAsConst(replies))
        adapter.send(listenPort, reply);

    // 15 s covers the 5 s timeout used by most rows plus start-up.
    QVERIFY(client.waitForExit(15000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), exitCode);
    QCOMPARE(client.standardOutput(), output);
    // An empty errorOutput means standard error must be empty as a whole, not merely contain the
    // empty string.
    if (errorOutput.isEmpty())
        QCOMPARE(client.standardError(), QString());
    else
        QVERIFY2(client.standardError().contains(errorOutput), qPrintable(client.standardError()));
}

// Output and error are matched as substrings, because help and version texts run longer than the
// part checked; every usage error exits with 2.
void TestJsonClientProcess::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");      // a part of standard output
    QTest::addColumn<QString>("errorOutput"); // a part of standard error

    QTest::newRow("help") << QStringList{"--help"} << 0 << "tessan-json-client send SET_MODE mode=2" << QString();
    QTest::newRow("help lists the commands") << QStringList{"send", "--help"} << 0
                                             << "  SET_SENSITIVITY   threshold (whole number), treshold (whole number)"
                                             << QString();
    QTest::newRow("version") << QStringList{"--version"} << 0 << "tessan-json-client v" << QString();
    QTest::newRow("nothing to do") << QStringList{} << 2 << QString()
                                   << "tessan-json-client: Say what to do: watch or send. See tessan-json-client --help.";
    QTest::newRow("parameter without '='") << QStringList{"send", "SET_MODE", "mode"} << 2 << QString()
                                           << "\"mode\" is not key=value. Parameters are key=value words.";
    // The port must be numeric and within 1 to 65535, so a service name is rejected.
    QTest::newRow("bad listen port") << QStringList{"watch", "--listen", "http"} << 2 << QString()
                                     << "--listen wants a UDP port from 1 to 65535, not \"http\".";
    QTest::newRow("unknown option") << QStringList{"send", "--retry", "SET_MODE"} << 2 << QString() << "Unknown option 'retry'.";
}

// No adapter runs here; each row is expected to end on its arguments alone.
void TestJsonClientProcess::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, errorOutput);

    ProgramProcess client(s_program);
    QVERIFY(client.start(arguments));
    QVERIFY(client.waitForExit());
    QCOMPARE(client.exitCode(), exitCode);
    // An empty output or errorOutput column passes by itself, since every string contains the
    // empty string.
    QVERIFY2(client.standardOutput().contains(output), qPrintable(client.standardOutput()));
    QVERIFY2(client.standardError().contains(errorOutput), qPrintable(client.standardError()));
}

void TestJsonClientProcess::listenPortHeldByWatch()
{
    const quint16 port = freeUdpPort();
    ProgramProcess watch(s_program);
    QVERIFY(watch.start({"watch", "--listen", QString::number(port)}));
    // Waiting for the listening line makes sure the watch has bound the port before send tries to
    // bind it.
    QVERIFY2(watch.waitForOutput(QStringLiteral("Listening on UDP port %1").arg(port)), qPrintable(watch.allOutput()));

    ProgramProcess client(s_program);
    // The client is expected to fail on the busy listen port with exit code 2, so the adapter
    // address plays no part in the outcome.
    QVERIFY(client.start({"send", "--listen", QString::number(port), "--adapter", "127.0.0.1:9", "SET_MODE", "mode=1"}));
    QVERIFY(client.waitForExit());
    QCOMPARE(client.exitCode(), 2);
    const QString error = client.standardError();
    QVERIFY2(error.contains(QStringLiteral("Cannot listen on UDP port %1").arg(port)), qPrintable(error));
    // The error is expected to point at the running watch as the likely holder of the port.
    QVERIFY2(error.contains("a running \"tessan-json-client watch\""), qPrintable(error));

    // The watch goes on unharmed.
    QCOMPARE(watch.process().state(), QProcess::Running);
}

void TestJsonClientProcess::watchWritesLines()
{
    const quint16 port = freeUdpPort();
    ProgramProcess watch(s_program);
    QVERIFY(watch.start({"watch", "--listen", QString::number(port)}));
    QVERIFY2(watch.waitForOutput(QStringLiteral("Listening on UDP port %1").arg(port)), qPrintable(watch.allOutput()));

    FakeAdapter adapter;
    QVERIFY(adapter.start());
    adapter.send(port, s_state);
    QVERIFY2(watch.waitForOutput(
                 QStringLiteral("STATE 2 working, sensor \"RADAR-1\", since 2026-12-12T16:41:04.125+01:00\n")),
             qPrintable(watch.allOutput()));

    // Frames as the adapter sends them, about 15 a second, until a second summary line comes.
    int cycle = 0;
    QTimer frames;
    // Each tick sends the next cycle; cycle is captured by reference, so after stop() it holds the
    // last cycle sent.
    QObject::connect(&frames, &QTimer::timeout, [&] { adapter.send(port, frame(++cycle)); });
    frames.start(66);
    static const QRegularExpression summary(QStringLiteral("OBJECTS cycle (\\d+), 2 objects, ([0-9.]+) frames/s, frame time "));
    // The first summary has no earlier frame to measure from, so its rate reads 0.0.
    QVERIFY2(watch.waitForOutput(QStringLiteral("OBJECTS cycle 1, 2 objects, 0.0 frames/s")), qPrintable(watch.allOutput()));
    // QTRY_VERIFY_WITH_TIMEOUT runs the event loop while it polls, which is also what lets the
    // QTimer keep sending frames.
    QTRY_VERIFY_WITH_TIMEOUT(watch.standardOutput().count(QStringLiteral("OBJECTS cycle")) >= 2, 15000);
    frames.stop();
    // The first match is skipped; the second summary is the one checked.
    QRegularExpressionMatchIterator it = summary.globalMatch(watch.standardOutput());
    it.next();
    const QRegularExpressionMatch second = it.next();
    // About a second's worth of frames lies between the two lines, and the rate comes from the frames' own times.
    QVERIFY2(second.captured(1).toInt() >= 10, qPrintable(watch.standardOutput()));
    // Exactly 15.2 only because the rate comes from frame_time stamps 66 ms apart, not from
    // arrival times.
    QCOMPARE(second.captured(2), QStringLiteral("15.2"));
    // The last frame is summed up too, once its second is over.
    QVERIFY2(watch.waitForOutput(QStringLiteral("OBJECTS cycle %1, 2 objects, 15.2 frames/s").arg(cycle)),
             qPrintable(watch.allOutput()));

    // The RESULT and ERROR lines are checked only once the UNREADABLE line for the last datagram
    // of the three has appeared.
    adapter.send(port, result("SET_MODE", false));
    adapter.send(port, R"({"error":"Unknown name."})");
    adapter.send(port, "hello");
    // 5 bytes is the length of "hello".
    QVERIFY2(watch.waitForOutput(QStringLiteral("UNREADABLE 5 bytes (not JSON: illegal value): hello\n")),
             qPrintable(watch.allOutput()));
    // Each line starts with a time stamp, hence the leading space before the kind.
    QVERIFY(watch.standardOutput().contains(QStringLiteral(" RESULT SET_MODE false\n")));
    QVERIFY(watch.standardOutput().contains(QStringLiteral(" ERROR \"Unknown name.\"\n")));

    // Ctrl-C ends it normally, and it never wrote a terminal's escape sequences into the pipe.
    ::kill(watch.process().processId(), SIGINT);
    // Exit status, exit code and stderr are checked only after the SIGINT sent above has ended the
    // watch.
    QVERIFY(watch.waitForExit());
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch.exitCode(), 0);
    // Every non-empty line must start with an HH:MM:SS.mmm stamp and one of the known kinds, and
    // hold no ESC character, because standard output here is a pipe.
    const QStringList lines = watch.standardOutput().split('\n', Qt::SkipEmptyParts);
    static const QRegularExpression stamped(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d (Listening|STATE|OBJECTS|RESULT|ERROR|UNREADABLE) "));
    for (const QString &line : lines)
        QVERIFY2(stamped.match(line).hasMatch() && !line.contains('\x1b'), qPrintable(line));
    // Nothing at all may have gone to standard error during the whole run, junk datagram included.
    QCOMPARE(watch.standardError(), QString());
}

QTEST_GUILESS_MAIN(TestJsonClientProcess)
#include "tst_json_client_process.moc"
