/*
 * Runs a copy of the tessan-server executable as a child process through ProgramProcess and checks
 * its log lines, exit codes and effects from outside. Each test builds a configuration as a JSON
 * object from the good one that validConfig returns, writes it to a file and passes it with -c.
 * The later tests also start tarvo-server, play the radar through a pseudo-terminal pair and act
 * as a websocket client. With these they check forwarding in both directions, raw-data recording
 * and shutdown on a signal. initTestCase must run first: it makes the copy of the program and
 * holds open the TCP port that other tests use as an occupied port.
 */
#include "ProgramProcess.h"
#include "PtyPair.h"
#include "RadarPacketBuilder.h"
#include "WsTestClient.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using Rpb = RadarPacketBuilder;

namespace {

// Builds the serial_interface section from the given tarvo-server URL and port list. Every other
// value is fixed, and the good configuration uses these values as they are.
QJsonObject serialInterface(const QString &tvpUrl, const QStringList &ports)
{
    return QJsonObject{
        {"tvp_server_url", tvpUrl},
        {"allowed_ports", QJsonArray::fromStringList(ports)},
        {"usage_type", 3},
        {"serial_port", QJsonObject{{"baud_rate", 115200}, {"data_bits", 8}, {"parity", 0}, {"stop_bits", 1}}},
        {"handling_params", QJsonObject{{"always_listen", true}, {"silence_time", 5}, {"tx_timeout", 300}}},
        {"check_timeout", 300},
    };
}

QJsonObject validConfig(quint16 clientPort)
{
    return QJsonObject{
        {"radar_protocol", 0},
        {"record_raw_data", false},
        {"client_server", QJsonObject{{"websocket_port", clientPort}}},
        {"serial_interface", serialInterface(QStringLiteral("ws://127.0.0.1:1"), {QStringLiteral("ttyS0")})},
    };
}

// The config is taken by value, so the caller's object stays unchanged. An undefined value removes
// the key, which is how the "missing" rows are built. The result is indented JSON bytes, ready to
// write to a file.
QByteArray withKey(QJsonObject config, const char *key, const QJsonValue &value)
{
    if (value.isUndefined())
        config.remove(QLatin1String(key));
    else
        config.insert(QLatin1String(key), value);
    return QJsonDocument(config).toJson();
}

// Fails when the file cannot be opened or when fewer bytes are written than given. Opening with
// WriteOnly truncates a file left by an earlier row.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

// Each slot starts the program with its own configuration. The file members are shared across
// slots, so rows reuse a file name by rewriting or removing that file first.
class TestTessanServerProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startFailures_data();
    void startFailures();
    void checkConfigShowsSettings();
    void helpAndVersion();
    void defaultConfigInWorkingDirectory();
    void endToEnd();
    void stopKeepsRecords_data();
    void stopKeepsRecords();

private:
    // The program runs from a copy in a temporary directory, so that its
    // records directory, beside the executable, goes away with the test.
    QString program() const { return m_dir.filePath(QStringLiteral("tessan-server")); }

    // Holds the program's copy, the configuration files and the default records directory. All of
    // them are removed when the test object is destroyed.
    QTemporaryDir m_dir;
    // Stays listening for the whole run, so its port is always in use by this process.
    // startFailures uses it as the occupied websocket port, and checkConfigShowsSettings uses it
    // because --check-config opens no socket.
    QTcpServer m_occupied;
};

void TestTessanServerProgram::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // QFile::copy refuses an existing target, so this runs once per test run, inside the fresh
    // temporary directory.
    QVERIFY(QFile::copy(ProgramProcess::binPath(QStringLiteral("tessan-server")), program()));
    // Port 0 lets the system pick a free port; serverPort() then reports which one it picked.
    QVERIFY(m_occupied.listen(QHostAddress::Any, 0));
}

// Each faulty configuration fails a start and a --check-config alike, with the same lines.
void TestTessanServerProgram::startFailures_data()
{
    // A null QByteArray means no file is written, which gives the "file missing" row.
    QTest::addColumn<QByteArray>("config");  // null: no file
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("checkExitCode");  // --check-config opens no socket

    // A free port, so that only the fault a row introduces can make the start fail.
    const QJsonObject good = validConfig(ProgramProcess::freeTcpPort());
    const QString configError = QStringLiteral("CRITICAL Configuration is wrong or incomplete. Aborting.");
    const QString clientServerError = QStringLiteral("CRITICAL Unable to start Client Server. Aborting.");
    // The two lines that a serial_interface fault produces, in this order.
    const QString handlerErrors[] = {
        QStringLiteral("CRITICAL Serial Interface Handler's configuration is wrong or incomplete. Aborting."),
        QStringLiteral("CRITICAL Unable to start Radar Connection Handler. Aborting.")};
    const QJsonObject serial = good.value("serial_interface").toObject();
    // withKey returns bytes, so the changed serial section is parsed back into an object before it
    // replaces the one in the good configuration.
    const auto withSerialKey = [&](const char *key, const QJsonValue &value) {
        return withKey(good, "serial_interface", QJsonDocument::fromJson(withKey(serial, key, value)).object());
    };

    // A missing file ends with exit code 1, while every configuration fault below ends with 5.
    QTest::newRow("file missing") << QByteArray() << QStringList{"CRITICAL Unable to open configuration file. Aborting."} << 1 << 1;
    QTest::newRow("not JSON") << QByteArray("{ radar_protocol: 0")
                              << QStringList{"Error    Configuration is not valid JSON: unterminated object at line 1, column 4.", configError}
                              << 5 << 5;
    // The parser must name the line and column of the bad word, not just report that the JSON is
    // invalid.
    QTest::newRow("bad word ending a line")
        << QByteArray("{\n    \"radar_protocol\": 0,\n    \"record_raw_data\": tru\n}\n")
        << QStringList{"Error    Configuration is not valid JSON: illegal value at line 3, column 26.", configError} << 5 << 5;
    QTest::newRow("JSON array") << QByteArray("[1, 2]")
                                << QStringList{"Error    Configuration is an array, not a JSON object {...}.", configError} << 5 << 5;
    QTest::newRow("radar_protocol 2") << withKey(good, "radar_protocol", 2)
                                      << QStringList{"Error    Configuration key \"radar_protocol\" is 2; expected 0 (Velk) or 1 (Kelm).",
                                                     "Error    Unknown protocol version.", configError}
                                      << 5 << 5;
    // A number given as text is refused, and the message names its type.
    QTest::newRow("radar_protocol as text")
        << withKey(good, "radar_protocol", "1")
        << QStringList{"Error    Configuration key \"radar_protocol\" is \"1\" (a string); expected 0 (Velk) or 1 (Kelm).",
                       "Error    Unknown protocol version.", configError}
        << 5 << 5;
    QTest::newRow("radar_protocol missing")
        << withKey(good, "radar_protocol", QJsonValue::Undefined)
        << QStringList{"Error    Configuration key \"radar_protocol\" is missing; expected 0 (Velk) or 1 (Kelm).", configError}
        << 5 << 5;
    QTest::newRow("record_raw_data missing")
        << withKey(good, "record_raw_data", QJsonValue::Undefined)
        << QStringList{"Error    Configuration key \"record_raw_data\" is missing; expected true or false.", configError} << 5 << 5;
    QTest::newRow("record_directory empty")
        << withKey(good, "record_directory", "")
        << QStringList{"Error    Configuration key \"record_directory\" is \"\" (a string); expected a directory path.", configError}
        << 5 << 5;
    QTest::newRow("client_server not an object")
        << withKey(good, "client_server", 7679)
        << QStringList{"Error    Configuration key \"client_server\" is 7679; expected an object with websocket_port.", configError}
        << 5 << 5;
    // After a websocket_port fault, the client-server lines follow instead of the general
    // configuration line.
    QTest::newRow("websocket_port 0")
        << withKey(good, "client_server", QJsonObject{{"websocket_port", 0}})
        << QStringList{"Error    Configuration key \"client_server.websocket_port\" is 0; expected a port number from 1 to 65535.",
                       "CRITICAL Client Server's configuration is wrong or incomplete. Aborting.", clientServerError}
        << 5 << 5;
    QTest::newRow("websocket_port as text")
        << withKey(good, "client_server", QJsonObject{{"websocket_port", "7679"}})
        << QStringList{"Error    Configuration key \"client_server.websocket_port\" is \"7679\" (a string); expected a port number from 1 to 65535.",
                       "CRITICAL Client Server's configuration is wrong or incomplete. Aborting.", clientServerError}
        << 5 << 5;
    // Only a real start finds the port taken, so the start exits with 5 and --check-config exits
    // with 0. For that check run, startFailures skips the line list.
    QTest::newRow("websocket_port occupied")
        << withKey(good, "client_server", QJsonObject{{"websocket_port", m_occupied.serverPort()}})
        << QStringList{"CRITICAL Websocket port is occupied or general failure.", clientServerError} << 5 << 0;
    // Adds one key beside the existing websocket_port, so the added key is the only fault.
    const auto withClientServer = [&](const char *key, const QJsonValue &value) {
        QJsonObject clientServer = good.value("client_server").toObject();
        clientServer.insert(QLatin1String(key), value);
        return withKey(good, "client_server", clientServer);
    };
    const QString clientServerWrong = QStringLiteral("CRITICAL Client Server's configuration is wrong or incomplete. Aborting.");
    QTest::newRow("listen_address a host name")
        << withClientServer("listen_address", "localhost")
        << QStringList{"Error    Configuration key \"client_server.listen_address\" is \"localhost\" (a string); expected an IP "
                       "address of this machine, such as 127.0.0.1, or :: for all.", clientServerWrong, clientServerError}
        << 5 << 5;
    QTest::newRow("allowed_clients not a list")
        << withClientServer("allowed_clients", "127.0.0.1")
        << QStringList{"Error    Configuration key \"client_server.allowed_clients\" is \"127.0.0.1\" (a string); expected a list "
                       "of addresses or networks, such as [\"127.0.0.1\", \"10.0.0.0/8\"].", clientServerWrong, clientServerError}
        << 5 << 5;
    // The prefix 33 is longer than an IPv4 address allows, and the message names the list index
    // [1].
    QTest::newRow("allowed_clients with a wrong network")
        << withClientServer("allowed_clients", QJsonArray{"127.0.0.1", "10.0.0.0/33"})
        << QStringList{"Error    Configuration key \"client_server.allowed_clients[1]\" is \"10.0.0.0/33\" (a string); expected "
                       "an IP address or a network such as 10.0.0.0/8.", clientServerWrong, clientServerError}
        << 5 << 5;
    QTest::newRow("max_connections 0")
        << withClientServer("max_connections", 0)
        << QStringList{"Error    Configuration key \"client_server.max_connections\" is 0; expected a whole number from 1 to 10000.",
                       clientServerWrong, clientServerError}
        << 5 << 5;
    QTest::newRow("serial_interface missing")
        << withKey(good, "serial_interface", QJsonValue::Undefined)
        << QStringList{"Error    Configuration key \"serial_interface\" is missing; expected an object.", handlerErrors[0], handlerErrors[1]}
        << 5 << 5;
    QTest::newRow("allowed_ports empty")
        << withSerialKey("allowed_ports", QJsonArray())
        << QStringList{"Error    Configuration key \"serial_interface.allowed_ports\" is an empty list; expected a list of serial port names, at least one.",
                       handlerErrors[0], handlerErrors[1]}
        << 5 << 5;
    QTest::newRow("handling_params missing")
        << withSerialKey("handling_params", QJsonValue::Undefined)
        << QStringList{"Error    Configuration key \"serial_interface.handling_params\" is missing; expected an object.",
                       handlerErrors[0], handlerErrors[1]}
        << 5 << 5;
}

void TestTessanServerProgram::startFailures()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, lines);
    QFETCH(int, exitCode);
    QFETCH(int, checkExitCode);

    const QString path = m_dir.filePath(QStringLiteral("fault.json"));
    // Clears a file left by an earlier row, so that "file missing" really has no file. Removing a
    // file that is absent just returns false.
    QFile::remove(path);
    if (!config.isNull())
        QVERIFY(writeFile(path, config));

    // Every row runs twice: first as a plain start, then with --check-config. Both runs must
    // report the same lines.
    for (const bool check : {false, true}) {
        QStringList arguments{QStringLiteral("-m"), QStringLiteral("-c"), path};
        if (check)
            arguments << QStringLiteral("--check-config");
        const int expectedExit = check ? checkExitCode : exitCode;
        ProgramProcess tessan(program());
        QVERIFY(tessan.start(arguments));
        QVERIFY(tessan.waitForExit());
        const QString output = tessan.allOutput();
        // Every run, even one without a file, first reports which configuration path it uses.
        QVERIFY2(output.contains(QStringLiteral("Info     Configuration file is \"%1\".").arg(path)), qPrintable(output));
        // The named faults come first, then the lines a start always gave, in order.
        int from = 0;
        for (const QString &line : qAsConst(lines)) {
            // That run succeeds, so its output holds none of the failure lines.
            if (check && expectedExit == 0)
                break;
            const int at = output.indexOf(line, from);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("%1 missing after position %2 in:\n%3").arg(line).arg(from).arg(output)));
            from = at + line.size();
        }
        // Every run that exits with 5 also ends with the overall start failure line.
        if (expectedExit == 5)
            QVERIFY2(output.contains(QStringLiteral("CRITICAL Unable to start VELK Tessan Server. Aborting.")), qPrintable(output));
        if (check && expectedExit == 0)
            QVERIFY2(output.contains(QStringLiteral("Info     The configuration is usable; nothing was started.")), qPrintable(output));
        // NormalExit means the program ended by itself rather than by a crash. Only then is its
        // exit code meaningful.
        QCOMPARE(tessan.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tessan.exitCode(), expectedExit);
    }
}

// The settings a start would use, with what the program filled in marked; faults
// it runs with all the same are named as warnings.
void TestTessanServerProgram::checkConfigShowsSettings()
{
    // The occupied port is accepted here only because --check-config opens no socket.
    QJsonObject config = validConfig(m_occupied.serverPort());
    QJsonObject serial = config.value("serial_interface").toObject();
    // Without check_timeout the default of 1000 is expected. The replaced serial_port keeps only
    // baud_rate, with a value outside the list. record_raw_data is given as text. Both of the last
    // two are only warnings.
    serial.remove("check_timeout");
    serial.insert("serial_port", QJsonObject{{"baud_rate", 9601}});
    config.insert("serial_interface", serial);
    config.insert("record_raw_data", "yes");
    const QString path = m_dir.filePath(QStringLiteral("check.json"));
    QVERIFY(writeFile(path, QJsonDocument(config).toJson()));

    ProgramProcess tessan(program());
    QVERIFY(tessan.start({QStringLiteral("-m"), QStringLiteral("--check-config"), QStringLiteral("-c"), path}));
    QVERIFY(tessan.waitForExit());
    QCOMPARE(tessan.exitCode(), 0);
    const QString output = tessan.allOutput();
    // The Info lines end in a newline, so each one matches a whole value. For example, "= 100
    // (default)" cannot match inside a line that reads "= 1000".
    const QStringList expected{
        QStringLiteral("Warning  Configuration key \"record_raw_data\" is \"yes\" (a string); expected true or false; nothing is recorded."),
        QStringLiteral("Warning  Configuration key \"serial_interface.serial_port.baud_rate\" is 9601; expected one of 1200, 2400, "
                       "4800, 9600, 19200, 38400, 57600, 115200; tarvo-server will refuse to open the port."),
        QStringLiteral("Info     client_server.allowed_clients = [] (default)\n"),
        QStringLiteral("Info     client_server.listen_address = \"::\" (default)\n"),
        QStringLiteral("Info     client_server.max_connections = 100 (default)\n"),
        QStringLiteral("Info     client_server.websocket_port = %1\n").arg(m_occupied.serverPort()),
        QStringLiteral("Info     radar_protocol = 0\n"),
        QStringLiteral("Info     record_directory = \"%1\" (default)\n").arg(m_dir.filePath(QStringLiteral("records"))),
        QStringLiteral("Info     record_raw_data = false (given \"yes\")\n"),
        QStringLiteral("Info     serial_interface.allowed_ports = [\"ttyS0\"]\n"),
        QStringLiteral("Info     serial_interface.check_timeout = 1000 (default)\n"),
        QStringLiteral("Info     serial_interface.serial_port.baud_rate = 9601\n"),
        QStringLiteral("Info     serial_interface.tvp_server_url = \"ws://127.0.0.1:1\"\n"),
        QStringLiteral("Info     The configuration is usable; nothing was started.\n"),
    };
    for (const QString &line : expected)
        QVERIFY2(output.contains(line), qPrintable(QStringLiteral("%1 missing in:\n%2").arg(line, output)));
    // Shows that the check started nothing.
    QVERIFY2(!output.contains(QStringLiteral("Starting Client Server")), qPrintable(output));
}

void TestTessanServerProgram::helpAndVersion()
{
    ProgramProcess help(program());
    // Both help and version are read from standard output only.
    QVERIFY(help.start({QStringLiteral("--help")}));
    QVERIFY(help.waitForExit());
    QCOMPARE(help.exitCode(), 0);
    const QString text = help.standardOutput();
    QVERIFY2(text.contains(QStringLiteral("VELK Tessan Server provides access to a radar device via websocket transport.")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("-c, --config <path>")));
    QVERIFY(text.contains(QStringLiteral("-m, --monochrome")));
    QVERIFY(text.contains(QStringLiteral("Monochrome output.")));
    QVERIFY(text.contains(QStringLiteral("-v, --version")));

    ProgramProcess version(program());
    QVERIFY(version.start({QStringLiteral("-v")}));
    QVERIFY(version.waitForExit());
    QCOMPARE(version.exitCode(), 0);
    // The version must be v and three dotted numbers, then a dash and a suffix without spaces,
    // then only whitespace to the end.
    QVERIFY2(QRegularExpression(QStringLiteral("^tessan-server v\\d+\\.\\d+\\.\\d+-\\S+\\s*$")).match(version.standardOutput()).hasMatch(),
             qPrintable(version.standardOutput()));
}

void TestTessanServerProgram::defaultConfigInWorkingDirectory()
{
    QTemporaryDir workDir;
    QVERIFY(workDir.isValid());
    ProgramProcess missing(program());
    // With no -c and no file in the working directory, the default name is announced and the run
    // ends with exit code 1, as for a missing file.
    QVERIFY(missing.start({QStringLiteral("-m")}, workDir.path()));
    QVERIFY(missing.waitForExit());
    QCOMPARE(missing.exitCode(), 1);
    QVERIFY(missing.allOutput().contains(
        QStringLiteral("Notice   Configuration file is not specified, setting to default value \"default_config.json\".")));

    const quint16 port = ProgramProcess::freeTcpPort();
    // The default name is resolved against the working directory that start() receives, so this
    // file is the one the next run finds.
    QVERIFY(writeFile(workDir.filePath(QStringLiteral("default_config.json")), QJsonDocument(validConfig(port)).toJson()));
    ProgramProcess tessan(program());
    QVERIFY(tessan.start({QStringLiteral("-m")}, workDir.path()));
    // Only the configuration just written holds this port, so its start line proves that the file
    // was read.
    QVERIFY2(tessan.waitForOutput(QStringLiteral("Starting Client Server on websocket port %1...").arg(port)),
             qPrintable(tessan.allOutput()));
}

void TestTessanServerProgram::endToEnd()
{
    PtyPair pty;
    // The test writes radar packets into the pair and reads what the server sends to the radar
    // from it. The server opens the slave side.
    QVERIFY(pty.isValid());
    // The radar's port is reached through a link, the way a simulator offers its line.
    const QString radarLink = m_dir.filePath(QStringLiteral("radar"));
    // A link left by an earlier run would make QFile::link fail.
    QFile::remove(radarLink);
    QVERIFY(QFile::link(pty.slaveName(), radarLink));

    const quint16 tvpPort = ProgramProcess::freeTcpPort();
    ProgramProcess tarvo(QStringLiteral("tarvo-server"));
    QVERIFY(tarvo.start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(tvpPort)}));
    // tessan-server is started only once tarvo-server is listening.
    QVERIFY2(tarvo.waitForOutput(QStringLiteral("started listening")), qPrintable(tarvo.allOutput()));

    const quint16 clientPort = ProgramProcess::freeTcpPort();
    QJsonObject config = validConfig(clientPort);
    config.insert("record_raw_data", true);
    // The first allowed port does not exist. The server must settle on the link, which the
    // port_name check below confirms.
    config.insert("serial_interface", serialInterface(QStringLiteral("ws://127.0.0.1:%1").arg(tvpPort),
                                                      {m_dir.filePath(QStringLiteral("radar-a")), radarLink}));
    const QString configPath = m_dir.filePath(QStringLiteral("tessan-server.json"));
    QVERIFY(writeFile(configPath, QJsonDocument(config).toJson()));

    ProgramProcess tessan(program());
    QVERIFY(tessan.start({QStringLiteral("-m"), QStringLiteral("-c"), configPath}));
    QVERIFY2(tessan.waitForOutput(QStringLiteral("Starting Client Server")), qPrintable(tessan.allOutput()));
    WsTestClient client;
    // Retries until the client server accepts the connection, since "Starting Client Server" comes
    // before it listens.
    QTRY_VERIFY(client.open(clientPort, 500));

    QTimer radar;
    // A data packet every 50 ms gives the port check traffic to find.
    connect(&radar, &QTimer::timeout, this, [&pty] { pty.write(Rpb::dataPacket(Rpb::Velk, "e2e frame")); });
    radar.start(50);

    // One 30 s deadline covers both waiting loops below.
    QDeadlineTimer deadline(30000);
    bool working = false;
    while (!working && !deadline.hasExpired()) {
        const QJsonObject message = client.nextJson(1000);
        // Messages are read until one has command 1 and server_state 5; all other messages are
        // skipped. nextJson waits at most 1 s, so the deadline keeps being checked.
        working = message.value("command").toInt() == 1 && message.value("server_state").toInt() == 5;
        if (working)
            QCOMPARE(message.value("port_name").toString(), radarLink);
    }
    QVERIFY2(working, qPrintable(tessan.allOutput()));

    // Drops the queued messages so that the next binary message is a frame sent after this point.
    client.clear();
    const QByteArray frame = client.nextBinary();
    QCOMPARE(frame.left(3), QByteArray("#DT"));
    // The frame is a 12-byte header starting with "#DT", followed by the 9-byte payload "e2e
    // frame", so 12 + 9 = 21 bytes.
    QCOMPARE(frame.size(), 12 + 9);
    QCOMPARE(frame.mid(12), QByteArray("e2e frame"));

    // A client's command reaches the radar wrapped; the radar's response reaches that client.
    pty.readAvailable();
    client.sendBinary(QByteArray::fromHex("0102"));
    const QByteArray expected = Rpb::commandPacket(Rpb::Velk, QByteArray::fromHex("0102"));
    QCOMPARE(pty.readAtLeast(expected.size(), 5000), expected);
    QVERIFY(pty.write(Rpb::responsePacket(Rpb::Velk, QByteArray::fromHex("04f00000"))));
    QByteArray response;
    // Data frames from the timer keep arriving, so they are skipped until the response payload
    // appears. An empty read after a timeout just loops again until the deadline.
    while (!deadline.hasExpired() && response.mid(12) != QByteArray::fromHex("04f00000"))
        response = client.nextBinary(1000);
    QCOMPARE(response.mid(12), QByteArray::fromHex("04f00000"));

    // The record file beside the executable receives the same messages, flushed within 5 s.
    const QDir records(m_dir.filePath(QStringLiteral("records")));
    // No record_directory is set, so records go to the default beside the program's copy.
    QTRY_VERIFY_WITH_TIMEOUT(!records.entryList(QDir::Files).isEmpty(), 5000);
    const QString recordPath = records.filePath(records.entryList(QDir::Files).constFirst());
    // Up to 8 s are allowed for the file to gain content, which covers one 5 s flush with margin.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recordPath).size() > 0, 8000);
    QFile record(recordPath);
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QByteArray line = record.readLine();
    // Each record line must end with the payload as hexadecimal text and a newline.
    QVERIFY2(line.startsWith("234454") && line.endsWith(QByteArray("e2e frame").toHex() + '\n'), line.constData());

    // The program must still be running after the whole exchange.
    QCOMPARE(tessan.process().state(), QProcess::Running);
}

void TestTessanServerProgram::stopKeepsRecords_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("signalName");

    // Each row sends its signal, and the log must name the signal in "Stopping on ...".
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
}

// Records are flushed every 5 s; those of the last seconds before a stop must
// reach the file too.
void TestTessanServerProgram::stopKeepsRecords()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, signalName);

    PtyPair pty;
    QVERIFY(pty.isValid());
    const quint16 tvpPort = ProgramProcess::freeTcpPort();
    ProgramProcess tarvo(QStringLiteral("tarvo-server"));
    QVERIFY(tarvo.start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(tvpPort)}));
    QVERIFY2(tarvo.waitForOutput(QStringLiteral("started listening")), qPrintable(tarvo.allOutput()));

    // record_directory points into this test's own temporary directory, so the records are read
    // from there.
    QTemporaryDir records;
    QVERIFY(records.isValid());
    const quint16 clientPort = ProgramProcess::freeTcpPort();
    QJsonObject config = validConfig(clientPort);
    config.insert("record_raw_data", true);
    config.insert("record_directory", records.path());
    config.insert("serial_interface",
                  serialInterface(QStringLiteral("ws://127.0.0.1:%1").arg(tvpPort), {pty.slaveName()}));
    const QString configPath = m_dir.filePath(QStringLiteral("stop.json"));
    QVERIFY(writeFile(configPath, QJsonDocument(config).toJson()));
    ProgramProcess tessan(QStringLiteral("tessan-server"));
    QVERIFY(tessan.start({QStringLiteral("-m"), QStringLiteral("-c"), configPath}));
    QVERIFY2(tessan.waitForOutput(QStringLiteral("Starting Client Server")), qPrintable(tessan.allOutput()));
    WsTestClient client;
    QTRY_VERIFY(client.open(clientPort, 500));

    // The radar talks until the port is confirmed; then a burst of numbered
    // packets, all of which the client gets before the stop.
    QTimer radar;
    connect(&radar, &QTimer::timeout, this, [&pty] { pty.write(Rpb::dataPacket(Rpb::Velk, "warm-up")); });
    radar.start(50);
    // The warm-up packets stop once the port is confirmed, so that only the burst follows.
    QVERIFY2(tessan.waitForOutput(QStringLiteral("Port is confirmed."), 30000), qPrintable(tessan.allOutput()));
    radar.stop();
    const int count = 20;
    QByteArray burst;
    for (int i = 0; i < count; ++i)
        burst += Rpb::dataPacket(Rpb::Velk, QByteArray("last ") + QByteArray::number(i).rightJustified(2, '0'));
    QVERIFY(pty.write(burst));
    QByteArray last;
    // Waits for the final packet. An empty read means the wait ran out, and the test fails with
    // the server's output.
    while (last.mid(12) != "last 19") {
        last = client.nextBinary();
        QVERIFY2(!last.isEmpty(), qPrintable(tessan.allOutput()));
    }

    // The signal comes after delivery, so what remains to check is only that the pending records
    // are written.
    QVERIFY(tessan.sendSignal(signalNumber));
    QVERIFY2(tessan.waitForExit(5000), qPrintable(tessan.allOutput()));
    QCOMPARE(tessan.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tessan.exitCode(), 0);
    const QString output = tessan.allOutput();
    QVERIFY2(output.contains(QStringLiteral("Stopping on %1...").arg(signalName)), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("Stopped.")), qPrintable(output));
    // On a stop, the server closes the client's websocket with the going-away code.
    QTRY_COMPARE(client.socket().state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(client.socket().closeCode(), QWebSocketProtocol::CloseCodeGoingAway);

    QByteArray recorded;
    // Records may be spread over several files, so all of them are read in name order and joined.
    for (const QFileInfo &file : QDir(records.path()).entryInfoList(QDir::Files, QDir::Name)) {
        QFile record(file.filePath());
        QVERIFY(record.open(QIODevice::ReadOnly));
        recorded += record.readAll();
    }
    for (int i = 0; i < count; ++i) {
        // Each packet must appear as its own record line: the payload in hexadecimal and a
        // newline.
        const QByteArray line = QByteArray("last ").append(QByteArray::number(i).rightJustified(2, '0')).toHex() + '\n';
        QVERIFY2(recorded.contains(line), qPrintable(QStringLiteral("packet %1 is not in the records").arg(i)));
    }
}

QTEST_GUILESS_MAIN(TestTessanServerProgram)
#include "tst_tessan_server_program.moc"
