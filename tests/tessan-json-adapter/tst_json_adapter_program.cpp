/*
 * Runs the adapter as a child process and checks it from outside: its exit codes, its console
 * lines, the UDP and TCP sockets it holds, and the JSON it sends back. Each case writes a
 * configuration file into a temporary directory and starts the program with it. It then talks to
 * the program through UDP datagrams, a WebSocket browser client or a fake radar server. Three
 * cases share one long-running adapter, started lazily by startRunning and ended in
 * cleanupTestCase; its replies go to m_listener, which is bound once in initTestCase so its port
 * is known before any configuration names it.
 */
#include "FakeTessanServer.h"
#include "JsonDatagramListener.h"
#include "ProgramProcess.h"
#include "RadarMessageBuilder.h"
#include "RadarPacketBuilder.h"
#include "WsTestClient.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <csignal>
#include <memory>

#include <unistd.h>

namespace {

// Texts the cases expect word for word: the first two end every refused start, and the last three
// are the error replies the adapter sends for bad datagrams.
const QString s_program = QStringLiteral("tessan-json-adapter");
const QString s_configError = QStringLiteral("CRITICAL Configuration is wrong or incomplete. Aborting.");
const QString s_startError = QStringLiteral("CRITICAL Unable to start VELK Tessan JSON Adapter. Aborting.");
const QString s_wrongStructure = QStringLiteral("Wrong JSON structure.");
const QString s_wrongCount = QStringLiteral("Wrong data count.");
const QString s_unknownName = QStringLiteral("Unknown name.");

// The largest payload of one UDP datagram over IPv4.
constexpr int s_maxDatagram = 65507;

// A WebSocket URL on which nobody listens.
QString closedServerUrl()
{
    // The server is destroyed when the function returns, so the port the system gave it is closed
    // again by the time the URL is used, and an adapter given this URL finds nobody to connect to.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort());
}

// Lets the system pick a free UDP port by binding to 0, reads it back, and closes the socket on
// return, so that the adapter can bind the same port right after.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::Any), 0);
    return probe.localPort();
}

QJsonObject validConfig(quint16 bindingPort = 0, quint16 listenerPort = 0)
{
    QJsonObject sender{{"binding_port", bindingPort}};
    if (listenerPort != 0)
        sender.insert("listeners", QJsonArray{QJsonObject{{"address", "127.0.0.1"}, {"port", listenerPort}}});
    return QJsonObject{
        {"server_url", closedServerUrl()},
        {"sender_type", 0},
        {"json_format", 1},
        {"radar_protocol", 0},
        {"udp_sender", sender},
    };
}

// Takes the object by value, so the caller's base configuration stays the same from row to row. An
// Undefined value removes the key, and any other value sets or replaces it. The result is the JSON
// text to write to a file.
QByteArray withKey(QJsonObject config, const char *key, const QJsonValue &value)
{
    if (value.isUndefined())
        config.remove(QLatin1String(key));
    else
        config.insert(QLatin1String(key), value);
    return QJsonDocument(config).toJson();
}

// True only when the file opened and every byte was written. For empty content, write returns 0,
// which equals the size, so the "empty file" row gets a real zero-length file.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The lines of the given levels, without their time stamps, e.g. "Error    Unknown sender type.".
QStringList linesOf(const QString &output, const QString &levels)
{
    // The levels text goes into the pattern unescaped, so "Error|Notice" becomes an alternation,
    // and MultilineOption makes ^ and $ match at each line. For "12:34:56.789 Error    Unknown
    // sender type." group 1 is "Error    Unknown sender type."; lines without a time stamp, or of
    // another level, are skipped.
    const QRegularExpression line(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ((%1) .*)$").arg(levels),
                                  QRegularExpression::MultilineOption);
    QStringList lines;
    auto it = line.globalMatch(output);
    while (it.hasNext())
        lines.append(it.next().captured(1));
    return lines;
}

// The local ports of the UDP sockets that process `pid` holds; with `tcpListening`, of its listening TCP sockets.
QList<quint16> udpPortsOf(qint64 pid, bool tcpListening = false)
{
    // Gathers the inode numbers of the process's sockets from the targets of its /proc fd links,
    // then looks those inodes up in the kernel's socket tables to get local ports.
    QSet<QByteArray> inodes;
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fdDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[128] = {};
        const QByteArray path = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
        // readlink adds no terminator and returns -1 on failure, for example when a descriptor
        // closes during the scan; the link is then taken as empty and skipped.
        const ssize_t size = ::readlink(path.constData(), target, sizeof(target) - 1);
        const QByteArray link(target, size > 0 ? int(size) : 0);
        // A target such as "socket:[12345]" has 14 characters; mid(8, 14 - 9) cuts out the five
        // digits between the brackets.
        if (link.startsWith("socket:["))
            inodes.insert(link.mid(8, link.size() - 9));
    }
    QList<quint16> ports;
    // The tables under /proc/<pid>/net list every socket of the process's network namespace, not
    // only this process's, which is why only rows whose inode was collected above are kept.
    const QList<const char *> tables = tcpListening ? QList<const char *>{"tcp", "tcp6"} : QList<const char *>{"udp", "udp6"};
    for (const char *table : tables) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // heading
        while (!file.atEnd()) {
            // After simplified(), field 1 is the local address and port, field 3 the state and
            // field 9 the inode. A local field such as "0100007F:1F90" gives the hex port 1F90,
            // which is 8080.
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            // State 0A is the TCP listening state; for the UDP tables the state is not looked at,
            // so every UDP socket of the process counts.
            const bool listening = fields.size() > 3 && fields.at(3) == "0A";
            if (fields.size() > 9 && inodes.contains(fields.at(9)) && (!tcpListening || listening))
                ports.append(quint16(fields.at(1).split(':').last().toUInt(nullptr, 16)));
        }
    }
    return ports;
}

// Builds depth opening brackets, the inner text and depth closing brackets, so nested(3, "x") is
// "[[[x]]]".
QByteArray nested(int depth, const QByteArray &inner = QByteArray())
{
    return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

} // namespace

// Qt Test cases run by QTEST_GUILESS_MAIN. Each _data function fills the rows that its case of the
// same name then runs once per row.
class TestJsonAdapterProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void startFailures_data();
    void startFailures();
    void checkConfigShowsSettings();
    void checkConfigShowsMqttSettings();
    void defaultConfigWithoutSender();
    void helpAndVersion();
    void debugTraces_data();
    void debugTraces();
    void commandWithoutRadarServerFails();
    void badDatagrams_data();
    void badDatagrams();
    void floodKeepsMemoryFlat();
    void stopAnswersCommandsCutShort_data();
    void stopAnswersCommandsCutShort();
    void webViewOff_data();
    void webViewOff();
    void webViewCommandsAsUdp_data();
    void webViewCommandsAsUdp();

private:
    bool startRunning();
    void sendToRunning(const QByteArray &datagram);

    // Holds every configuration file the cases write; files are reused by name across rows and
    // overwritten each time.
    QTemporaryDir m_dir;
    // Bound without address sharing for the whole run, so that a configuration naming its port
    // makes the adapter's UDP bind fail.
    QUdpSocket m_occupied;
    // A listening localhost TCP port that a web_view configuration can name, to make the web view
    // fail to listen.
    QTcpServer m_occupiedTcp;
    // The socket that the test's datagrams to the adapters are sent from.
    QUdpSocket m_peer;
    // One adapter that runs through the datagram tests, with its listener.
    std::unique_ptr<ProgramProcess> m_running;
    // Bound once, so that its port can go into the shared adapter's configuration; cases clear it
    // before they count replies.
    JsonDatagramListener m_listener;
    // The UDP port the shared adapter binds, chosen in startRunning and used by sendToRunning.
    quint16 m_runningPort = 0;
};

// Runs before any _data function, so the ports of m_occupied and m_occupiedTcp are known when
// startFailures_data builds its rows.
void TestJsonAdapterProgram::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_occupied.bind(QHostAddress(QHostAddress::Any), 0, QUdpSocket::DontShareAddress));
    QVERIFY(m_occupiedTcp.listen(QHostAddress::LocalHost, 0));
    QVERIFY(m_listener.bind());
}

// Ends the shared adapter once all cases are done; until then each case that calls startRunning
// reuses the same process.
void TestJsonAdapterProgram::cleanupTestCase()
{
    m_running.reset();
}

// Each faulty configuration fails a start and a --check-config alike: the named
// faults first, then the critical lines a start always gave.
void TestJsonAdapterProgram::startFailures_data()
{
    QTest::addColumn<QByteArray>("config"); // null: no file
    QTest::addColumn<QStringList>("lines");  // the Error, Notice and critical lines, in order
    // 5 for a configuration that is read but refused, and 1 when the file cannot be opened.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("checkExitCode"); // --check-config binds no port

    const QJsonObject good = validConfig();
    // Every refused configuration ends with these two critical lines, after the Error lines that
    // name each fault.
    const QStringList wrong{s_configError, s_startError};
    // Prefixes each fault with the level padded to nine characters, as linesOf returns it.
    // errors({"Unknown sender type."}) gives "Error    Unknown sender type.", then the two
    // critical lines.
    const auto errors = [&wrong](const QStringList &texts) {
        QStringList lines;
        for (const QString &text : texts)
            lines << QStringLiteral("Error    ") + text;
        return lines + wrong;
    };
    // A row whose configuration fails both the start and the check with exit code 5.
    const auto row = [](const char *tag, const QByteArray &config, const QStringList &lines) {
        QTest::newRow(tag) << config << lines << 5 << 5;
    };
    const QString missingSender = QStringLiteral("Configuration key \"sender_type\" is missing; expected 0 (UDP).");
    const QString missingFormat = QStringLiteral("Configuration key \"json_format\" is missing; expected 1 (Kelm JSON).");
    const QString missingProtocol =
        QStringLiteral("Configuration key \"radar_protocol\" is missing; expected 0 (Velk) or 1 (Kelm).");
    const QString missingUrl =
        QStringLiteral("Configuration key \"server_url\" is missing; expected the ws:// URL of tessan-server.");

    // A null array makes startFailures write no file, so only this row exits 1 in both runs, with
    // the single critical line.
    QTest::newRow("file missing") << QByteArray() << QStringList{"CRITICAL Unable to open configuration file. Aborting."}
                                  << 1 << 1;
    // The parser reports the position just after the character it could not take.
    row("not JSON", QByteArray("{\n  \"server_url\": \"ws://127.0.0.1:1\",\n  sender_type: 0\n}"),
        errors({"Configuration is not valid JSON: unterminated object at line 3, column 4."}));
    // An empty but non-null array is written as a zero-length file, unlike the null array of the
    // row above.
    row("empty file", QByteArray(""), errors({"Configuration is empty, not a JSON object {...}."}));
    row("JSON array", QByteArray("[1, 2]"), errors({"Configuration is an array, not a JSON object {...}."}));
    // With every key gone, all four missing keys are named, in the order sender_type, json_format,
    // radar_protocol, server_url.
    row("empty object", QByteArray("{}"), errors({missingSender, missingFormat, missingProtocol, missingUrl}));
    row("keys missing", QByteArray("{\"sender_type\": 0}"), errors({missingFormat, missingProtocol, missingUrl}));
    row("server_url missing", withKey(good, "server_url", QJsonValue::Undefined), errors({missingUrl}));
    row("sender_type missing", withKey(good, "sender_type", QJsonValue::Undefined), errors({missingSender}));
    row("json_format missing", withKey(good, "json_format", QJsonValue::Undefined), errors({missingFormat}));
    row("radar_protocol missing", withKey(good, "radar_protocol", QJsonValue::Undefined), errors({missingProtocol}));
    row("server_url empty", withKey(good, "server_url", ""),
        errors({"Configuration key \"server_url\" is \"\" (a string); expected the ws:// URL of tessan-server."}));
    row("server_url not a string", withKey(good, "server_url", 5),
        errors({"Configuration key \"server_url\" is 5; expected the ws:// URL of tessan-server."}));
    // A wrong value gives two Error lines: the key with its value and what was expected, then a
    // shorter line for the same fault.
    row("sender_type 1", withKey(good, "sender_type", 1),
        errors({"Configuration key \"sender_type\" is 1; expected 0 (UDP).", "Unknown sender type."}));
    // A number written as text is refused, not converted; string values are shown quoted and
    // marked "(a string)".
    row("sender_type as text", withKey(good, "sender_type", "0"),
        errors({"Configuration key \"sender_type\" is \"0\" (a string); expected 0 (UDP).", "Unknown sender type."}));
    row("sender_type not whole", withKey(good, "sender_type", 0.5),
        errors({"Configuration key \"sender_type\" is 0.5; expected 0 (UDP).", "Unknown sender type."}));
    row("json_format 0", withKey(good, "json_format", 0),
        errors({"Configuration key \"json_format\" is 0; expected 1 (Kelm JSON).", "Unknown JSON format."}));
    row("json_format as text", withKey(good, "json_format", "1"),
        errors({"Configuration key \"json_format\" is \"1\" (a string); expected 1 (Kelm JSON).", "Unknown JSON format."}));
    row("json_format null", withKey(good, "json_format", QJsonValue::Null),
        errors({"Configuration key \"json_format\" is null; expected 1 (Kelm JSON).", "Unknown JSON format."}));
    row("radar_protocol 2", withKey(good, "radar_protocol", 2),
        errors({"Configuration key \"radar_protocol\" is 2; expected 0 (Velk) or 1 (Kelm).", "Unknown protocol version."}));
    row("radar_protocol boolean", withKey(good, "radar_protocol", true),
        errors({"Configuration key \"radar_protocol\" is true; expected 0 (Velk) or 1 (Kelm).", "Unknown protocol version."}));
    // 4294967297 is 2^32 + 1, so a value cut to 32 bits would read as 1, a valid protocol. The row
    // expects it refused and printed in full.
    row("radar_protocol beyond 32 bits", withKey(good, "radar_protocol", 4294967297.0),
        errors({"Configuration key \"radar_protocol\" is 4294967297; expected 0 (Velk) or 1 (Kelm).",
                "Unknown protocol version."}));
    // Web view faults end with this line in place of the configuration error line, followed by the
    // same start error.
    const QString webViewError = QStringLiteral("CRITICAL Unable to start the web view. Aborting.");
    const auto webViewErrors = [&](const QStringList &texts) {
        QStringList lines;
        for (const QString &text : texts)
            lines << QStringLiteral("Error    ") + text;
        return lines + QStringList{webViewError, s_startError};
    };
    const QString expectedWebPort = QStringLiteral("a port number from 1 to 65535, or 0 for any free port");
    row("web_view not an object", withKey(good, "web_view", true),
        webViewErrors({"Configuration key \"web_view\" is true; expected an object with address, port and allow_commands."}));
    row("web_view.port as text", withKey(good, "web_view", QJsonObject{{"port", "8080"}}),
        webViewErrors({"Configuration key \"web_view.port\" is \"8080\" (a string); expected " + expectedWebPort + "."}));
    row("web_view.port beyond 65535", withKey(good, "web_view", QJsonObject{{"port", 70000}}),
        webViewErrors({"Configuration key \"web_view.port\" is 70000; expected " + expectedWebPort + "."}));
    row("web_view.port not whole", withKey(good, "web_view", QJsonObject{{"port", 80.5}}),
        webViewErrors({"Configuration key \"web_view.port\" is 80.5; expected " + expectedWebPort + "."}));
    row("web_view.address a host name", withKey(good, "web_view", QJsonObject{{"address", "localhost"}, {"port", 8080}}),
        webViewErrors({"Configuration key \"web_view.address\" is \"localhost\" (a string); expected an IP address of this "
                       "machine, such as 127.0.0.1, or :: for all."}));
    // All faults in the web_view object are listed, the address before allow_commands, before the
    // start gives up.
    row("web_view faults all named", withKey(good, "web_view", QJsonObject{{"address", 7}, {"port", 8080}, {"allow_commands", "yes"}}),
        webViewErrors({"Configuration key \"web_view.address\" is 7; expected an IP address of this machine, such as 127.0.0.1, "
                       "or :: for all.",
                       "Configuration key \"web_view.allow_commands\" is \"yes\" (a string); expected true or false."}));
    // The UDP sender's faults come first, in a start as in a check.
    QJsonObject bothFaulty = good;
    bothFaulty.insert("udp_sender", QJsonObject{{"listen_address", "x"}});
    // Only the udp_sender fault is listed: the web_view fault ("port": "x") never shows, because
    // the UDP sender's critical line already ends the start. Both runs expect the same lines.
    row("faults in udp_sender and web_view", withKey(bothFaulty, "web_view", QJsonObject{{"port", "x"}}),
        {"Error    Configuration key \"udp_sender.listen_address\" is \"x\" (a string); expected an IP address of this "
         "machine, such as 127.0.0.1, or :: for all.",
         "CRITICAL Unable to start UDP Sender. Aborting.", s_startError});
    // The address is found taken only when the adapter tries to listen, so --check-config exits 0
    // here while a start exits 5.
    QTest::newRow("web view port taken")
        << withKey(good, "web_view", QJsonObject{{"port", m_occupiedTcp.serverPort()}})
        << QStringList{QStringLiteral("Error    Unable to listen for the web view on 127.0.0.1 port %1: The bound address is "
                                      "already in use.")
                           .arg(m_occupiedTcp.serverPort()),
                       webViewError, s_startError}
        << 5 << 0;
    // The MQTT section: each fault named with its key, then the start fails as for the UDP sender.
    const auto mqttRow = [&good](const char *tag, const QJsonObject &mqtt, const QString &fault) {
        // Each MQTT object holds just the one faulty key, so every other MQTT setting is left to
        // its default.
        QTest::newRow(tag) << withKey(good, "mqtt", mqtt)
                           << QStringList{QStringLiteral("Error    ") + fault,
                                          "CRITICAL Unable to start MQTT output. Aborting.", s_startError}
                           << 5 << 5;
    };
    // An mqtt value that is not an object is refused as a configuration error, with the two usual
    // critical lines rather than the MQTT start line of mqttRow.
    row("mqtt not an object", withKey(good, "mqtt", "127.0.0.1"),
        errors({"Configuration key \"mqtt\" is \"127.0.0.1\" (a string); expected an object with the broker's host, "
                "port and topic_prefix."}));
    mqttRow("mqtt.host empty", {{"host", ""}},
            "Configuration key \"mqtt.host\" is \"\" (a string); expected the broker's host name or IP address.");
    mqttRow("mqtt.port as text", {{"port", "1883"}},
            "Configuration key \"mqtt.port\" is \"1883\" (a string); expected a port number from 1 to 65535.");
    // Unlike web_view.port, 0 is refused here, since the broker port has no any-free-port meaning.
    mqttRow("mqtt.port 0", {{"port", 0}}, "Configuration key \"mqtt.port\" is 0; expected a port number from 1 to 65535.");
    mqttRow("mqtt.topic_prefix with a wildcard", {{"topic_prefix", "tessan/#"}},
            "Configuration key \"mqtt.topic_prefix\" is \"tessan/#\" (a string); expected a topic such as "
            "\"tessan/radar-1\", without +, # or a / at either end.");
    mqttRow("mqtt.topic_prefix ends with /", {{"topic_prefix", "tessan/radar-1/"}},
            "Configuration key \"mqtt.topic_prefix\" is \"tessan/radar-1/\" (a string); expected a topic such as "
            "\"tessan/radar-1\", without +, # or a / at either end.");
    mqttRow("mqtt.qos 2", {{"qos", 2}}, "Configuration key \"mqtt.qos\" is 2; expected 0 (at most once) or 1 (at least once).");
    mqttRow("mqtt.keep_alive below 5", {{"keep_alive", 2}},
            "Configuration key \"mqtt.keep_alive\" is 2; expected a number of seconds from 5 to 65535.");
    mqttRow("mqtt.allow_commands as text", {{"allow_commands", "yes"}},
            "Configuration key \"mqtt.allow_commands\" is \"yes\" (a string); expected true or false.");
    // A password given alone is refused; it must stay empty while username is empty.
    mqttRow("mqtt.password without username", {{"password", "secret"}},
            "Configuration key \"mqtt.password\" is \"secret\" (a string); expected empty while username is empty.");
    mqttRow("mqtt.ca_file missing", {{"ca_file", "/nonexistent/ca.crt"}},
            "Configuration key \"mqtt.ca_file\" is \"/nonexistent/ca.crt\" (a string); expected the path of a readable "
            "CA certificate file (PEM; empty: no TLS).");
    // As in the web view row, the port is bound only on a real start, so only the start fails and
    // the check exits 0.
    QTest::newRow("UDP port taken") << withKey(good, "udp_sender", QJsonObject{{"binding_port", m_occupied.localPort()}})
                                    << QStringList{"CRITICAL UDP port is occupied or general failure.",
                                                   "CRITICAL Unable to start UDP Sender. Aborting.", s_startError}
                                    << 5 << 0;
}

// Runs each row twice against the same file, once as a start and once with --check-config. Each
// time it compares the exit code, and the Error, Notice and CRITICAL lines of standard error, with
// the row.
void TestJsonAdapterProgram::startFailures()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, lines);
    QFETCH(int, exitCode);
    QFETCH(int, checkExitCode);

    const QString path = m_dir.filePath(QStringLiteral("fault.json"));
    // Removes the previous row's file first, so that the row with a null config really finds no
    // file.
    QFile::remove(path);
    // isNull, not isEmpty: the empty-file row writes zero bytes, while the missing-file row writes
    // nothing.
    if (!config.isNull())
        QVERIFY(writeFile(path, config));

    for (const bool check : {false, true}) {
        // -m is the monochrome option named in the help text.
        QStringList arguments{QStringLiteral("-m"), QStringLiteral("-c"), path};
        if (check)
            arguments << QStringLiteral("--check-config");
        ProgramProcess adapter(s_program);
        QVERIFY(adapter.start(arguments));
        QVERIFY(adapter.waitForExit());
        // NormalExit rules out a crash, so the exit code alone tells how the configuration fared.
        QCOMPARE(adapter.exitStatus(), QProcess::NormalExit);
        const int expectedExit = check ? checkExitCode : exitCode;
        QCOMPARE(adapter.exitCode(), expectedExit);
        const QString output = adapter.standardOutput();
        // The configuration path is printed in every run, even when the file is missing.
        QVERIFY2(output.contains(QStringLiteral("Info     Configuration file is \"%1\".").arg(path)), qPrintable(output));
        // A run that exits 0 must print none of these lines, so a usable configuration shows no
        // Error, Notice or CRITICAL line.
        QCOMPARE(linesOf(adapter.standardError(), QStringLiteral("Error|Notice|CRITICAL")),
                 expectedExit == 0 ? QStringList() : lines);
        if (expectedExit == 0)
            QVERIFY2(output.contains(QStringLiteral("Info     The configuration is usable; nothing was started.")),
                     qPrintable(output));
    }
}

// The settings a start would use, with what the program filled in marked; slips
// it runs with all the same are named as warnings.
void TestJsonAdapterProgram::checkConfigShowsSettings()
{
    QJsonObject config = validConfig();
    config.insert("server_url", "localhost:7679");
    config.insert("udp_sender", QJsonObject{{"listeners", QJsonArray{QJsonObject{{"address", "localhost"}, {"port", 65537}}}}});
    config.insert("web_view", QJsonObject{{"port", 8080}, {"allow_commands", true}});
    const QString path = m_dir.filePath(QStringLiteral("check.json"));
    QVERIFY(writeFile(path, QJsonDocument(config).toJson()));

    ProgramProcess adapter(s_program);
    // --check-config prints the settings a start would use and exits 0 without starting anything.
    QVERIFY(adapter.start({QStringLiteral("-m"), QStringLiteral("--check-config"), QStringLiteral("-c"), path}));
    QVERIFY(adapter.waitForExit());
    QCOMPARE(adapter.exitCode(), 0);
    // Searched in allOutput, so the test does not depend on which stream each level is written to.
    const QString output = adapter.allOutput();
    // Each Info line ends in its newline, so a value must match up to the end of its line:
    // "json_format = 1" alone would also match "= 10". Defaults are marked "(default)", and
    // changed values show what was given.
    const QStringList expected{
        QStringLiteral("Warning  Configuration key \"server_url\" is \"localhost:7679\" (a string); expected the ws:// URL of "
                       "tessan-server; the connection will fail."),
        QStringLiteral("Warning  Configuration key \"udp_sender.listeners[0].address\" is \"localhost\" (a string); expected an IP "
                       "address such as 127.0.0.1 or ::1 (host names are not looked up); nothing is sent to this listener."),
        QStringLiteral("Warning  Configuration key \"udp_sender.listeners[0].port\" is 65537; expected a port number from 1 to "
                       "65535; using port 1."),
        QStringLiteral("Info     json_format = 1\n"),
        QStringLiteral("Info     server_url = \"localhost:7679\"\n"),
        QStringLiteral("Info     udp_sender.binding_port = 0 (default)\n"),
        QStringLiteral("Info     udp_sender.listeners = [{\"address\":\"localhost\",\"port\":1}] (given "
                       "[{\"address\":\"localhost\",\"port\":65537}])\n"),
        QStringLiteral("Info     web_view.address = \"127.0.0.1\" (default)\n"),
        QStringLiteral("Info     web_view.allow_commands = true\n"),
        QStringLiteral("Info     web_view.port = 8080\n"),
        QStringLiteral("Info     The configuration is usable; nothing was started.\n"),
    };
    for (const QString &line : expected)
        QVERIFY2(output.contains(line), qPrintable(QStringLiteral("%1 missing in:\n%2").arg(line, output)));
    // Neither the UDP sender nor the web view is started by a check.
    QVERIFY2(!output.contains(QStringLiteral("Starting UDP Sender")), qPrintable(output));
    QVERIFY2(!output.contains(QStringLiteral("Web view on")), qPrintable(output));
}

// The MQTT settings a start would use: defaults marked, the client id derived
// from the topic prefix, the password never shown, a misspelt key named.
void TestJsonAdapterProgram::checkConfigShowsMqttSettings()
{
    QJsonObject config = validConfig();
    // The empty client_id makes the program derive one: the program's name, a dash, and the topic
    // prefix with / turned into -, so "tessan/box-7" becomes "tessan-box-7". The key alow_commands
    // is misspelt on purpose.
    config.insert("mqtt", QJsonObject{{"topic_prefix", "tessan/box-7"},
                                      {"client_id", ""},
                                      {"username", "box"},
                                      {"password", "hunter2"},
                                      {"qos", 0},
                                      {"alow_commands", true}});
    const QString path = m_dir.filePath(QStringLiteral("check-mqtt.json"));
    QVERIFY(writeFile(path, QJsonDocument(config).toJson()));

    ProgramProcess adapter(s_program);
    QVERIFY(adapter.start({QStringLiteral("-m"), QStringLiteral("--check-config"), QStringLiteral("-c"), path}));
    QVERIFY(adapter.waitForExit());
    QCOMPARE(adapter.exitCode(), 0);
    const QString output = adapter.allOutput();
    // The misspelt key is warned about and ignored, so allow_commands shows its default false. The
    // password is shown as eight asterisks, not as its seven characters.
    const QStringList expected{
        QStringLiteral("Warning  Configuration key \"mqtt.alow_commands\" is true; expected no such key (known: host, port, "
                       "client_id, topic_prefix, qos, username, password, ca_file, keep_alive, allow_commands); ignored."),
        QStringLiteral("Info     mqtt.allow_commands = false (default)\n"),
        QStringLiteral("Info     mqtt.client_id = \"tessan-json-adapter-tessan-box-7\" (given \"\")\n"),
        QStringLiteral("Info     mqtt.host = \"127.0.0.1\" (default)\n"),
        QStringLiteral("Info     mqtt.keep_alive = 30 (default)\n"),
        QStringLiteral("Info     mqtt.password = \"********\"\n"),
        QStringLiteral("Info     mqtt.port = 1883 (default)\n"),
        QStringLiteral("Info     mqtt.qos = 0\n"),
        QStringLiteral("Info     mqtt.topic_prefix = \"tessan/box-7\"\n"),
        QStringLiteral("Info     The configuration is usable; nothing was started.\n"),
    };
    for (const QString &line : expected)
        QVERIFY2(output.contains(line), qPrintable(QStringLiteral("%1 missing in:\n%2").arg(line, output)));
    // The given password must not appear anywhere in the output.
    QVERIFY2(!output.contains(QStringLiteral("hunter2")), qPrintable(output));
    QVERIFY2(!output.contains(QStringLiteral("Starting MQTT output")), qPrintable(output));
}

void TestJsonAdapterProgram::defaultConfigWithoutSender()
{
    // An empty working directory, so the default file name is looked up where no such file exists
    // yet.
    QTemporaryDir workDir;
    QVERIFY(workDir.isValid());
    const QString notice =
        QStringLiteral("Notice   Configuration file is not specified, setting to default value \"default_config.json\".");

    ProgramProcess missing(s_program);
    // Without -c the program notes the default name and, finding no such file in the working
    // directory, exits 1.
    QVERIFY(missing.start({QStringLiteral("-m")}, workDir.path()));
    QVERIFY(missing.waitForExit());
    QCOMPARE(missing.exitCode(), 1);
    QCOMPARE(linesOf(missing.standardError(), QStringLiteral("Error|Notice|CRITICAL")),
             (QStringList{notice, "CRITICAL Unable to open configuration file. Aborting."}));

    // Without "udp_sender" the system chooses the port and nobody listens.
    QJsonObject config = validConfig();
    config.remove(QStringLiteral("udp_sender"));
    // Written under the default name in the working directory, so the second start finds it
    // without -c.
    QVERIFY(writeFile(workDir.filePath(QStringLiteral("default_config.json")), QJsonDocument(config).toJson()));
    ProgramProcess adapter(s_program);
    // -D turns on the debug traces used below to see the datagram arrive and the reply go out.
    QVERIFY(adapter.start({QStringLiteral("-m"), QStringLiteral("-D")}, workDir.path()));
    QVERIFY2(adapter.waitForOutput(QStringLiteral("Connecting to VELK Tessan Server")), qPrintable(adapter.allOutput()));
    // The Notice about the default file is the only Notice line.
    QCOMPARE(linesOf(adapter.standardError(), QStringLiteral("Notice")), QStringList{notice});
    QVERIFY(adapter.standardOutput().contains(QStringLiteral("Info     Starting UDP Sender on port 0...")));
    QVERIFY(!adapter.standardOutput().contains(QStringLiteral("New UDP listener added")));

    // With binding_port left at its default 0, the single UDP socket the process holds, with a
    // system-chosen non-zero port, is the only way to reach it.
    const QList<quint16> ports = udpPortsOf(adapter.process().processId());
    QCOMPARE(ports.size(), 1);
    QVERIFY(ports.first() != 0);
    // The reply is checked through the TX trace, as no listener is configured to receive it.
    m_peer.writeDatagram(QByteArray("[]"), QHostAddress::LocalHost, ports.first());
    QVERIFY2(adapter.waitForOutput(QStringLiteral("Debug    RX []")), qPrintable(adapter.allOutput()));
    QVERIFY(linesOf(adapter.standardOutput(), QStringLiteral("Debug"))
                .contains(QStringLiteral("Debug    TX {\"error\":\"Wrong JSON structure.\"}")));
}

void TestJsonAdapterProgram::helpAndVersion()
{
    ProgramProcess help(s_program);
    // --help prints to standard output and exits 0 without any configuration file.
    QVERIFY(help.start({QStringLiteral("--help")}));
    QVERIFY(help.waitForExit());
    QCOMPARE(help.exitCode(), 0);
    const QString text = help.standardOutput();
    QVERIFY2(text.contains(
                 QStringLiteral("VELK Tessan JSON Adapter converts radar data to a JSON format and sends to clients.")),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("-c, --config <path>")));
    // The parser wraps long descriptions.
    QVERIFY(text.simplified().contains(QStringLiteral(
        "Configuration file, e.g. \"config.json\". If omitted, default value (\"default_config.json\") will be used.")));
    QVERIFY(text.contains(QStringLiteral("-m, --monochrome")));
    QVERIFY(text.contains(QStringLiteral("-D, --print-debug")));
    QVERIFY(text.contains(QStringLiteral("Print debug information.")));

    ProgramProcess version(s_program);
    QVERIFY(version.start({QStringLiteral("--version")}));
    QVERIFY(version.waitForExit());
    QCOMPARE(version.exitCode(), 0);
    // Accepts, for example, the program name followed by " v1.2.3-abc" and a newline; the part
    // after the dash may be any non-blank text.
    QVERIFY2(QRegularExpression(QStringLiteral("^tessan-json-adapter v\\d+\\.\\d+\\.\\d+-\\S+\\s*$"))
                 .match(version.standardOutput())
                 .hasMatch(),
             qPrintable(version.standardOutput()));
}

void TestJsonAdapterProgram::debugTraces_data()
{
    QTest::addColumn<bool>("debug");

    QTest::newRow("-D prints documents") << true;
    QTest::newRow("without -D nothing is printed") << false;
}

void TestJsonAdapterProgram::debugTraces()
{
    QFETCH(bool, debug);

    // A listener of its own, so the replies counted here come only from this adapter.
    JsonDatagramListener listener;
    QVERIFY(listener.bind());
    const quint16 port = freeUdpPort();
    const QString path = m_dir.filePath(QStringLiteral("debug.json"));
    // Binds the adapter to a port chosen just before and lists this listener as its only reply
    // target.
    QVERIFY(writeFile(path, QJsonDocument(validConfig(port, listener.port())).toJson()));
    ProgramProcess adapter(s_program);
    QStringList arguments{QStringLiteral("-m"), QStringLiteral("-c"), path};
    if (debug)
        arguments << QStringLiteral("-D");
    QVERIFY(adapter.start(arguments));
    QVERIFY2(adapter.waitForOutput(QStringLiteral("Connecting to VELK Tessan Server")), qPrintable(adapter.allOutput()));

    // Control characters from the network reach the console escaped, one line per datagram.
    const QList<QByteArray> datagrams{"[1]", R"({"name":"X","count":1,"data":[{}]})", "{\n\t\"a\":\"\x1b[2J\x07\"}"};
    // The three datagrams are an array, an object with an unknown name, and an object whose text
    // holds a newline, a tab, ESC and BEL.
    for (const QByteArray &datagram : datagrams)
        m_peer.writeDatagram(datagram, QHostAddress::LocalHost, port);
    // Waits for all three replies in both rows, so an empty trace list without -D means nothing
    // was printed, not that nothing had arrived yet.
    QTRY_COMPARE(listener.errors(), (QStringList{s_wrongStructure, s_unknownName, s_wrongStructure}));
    // The escaped newline (backslash-n) belongs to the last datagram, so its RX line is the last
    // trace to wait for.
    if (debug)
        QVERIFY(adapter.waitForOutput(QStringLiteral("Debug    RX {\\n")));

    QStringList traces;
    // STATE reports are sent on their own schedule and are dropped here; every RX line and every
    // other TX line is kept.
    for (const QString &line : linesOf(adapter.standardOutput(), QStringLiteral("Debug"))) {
        if (line.startsWith(QLatin1String("Debug    RX ")) || !line.contains(QLatin1String("\"name\":\"STATE\"")))
            traces.append(line);
    }
    // The converter hears of a datagram before the trace does, so a reply is traced before its request.
    const QStringList expected{
        R"(Debug    TX {"error":"Wrong JSON structure."})",
        R"(Debug    RX [1])",
        R"(Debug    TX {"error":"Unknown name."})",
        R"(Debug    RX {"name":"X","count":1,"data":[{}]})",
        R"(Debug    TX {"error":"Wrong JSON structure."})",
        R"(Debug    RX {\n\t"a":"\x1b[2J\x07"})",
    };
    QCOMPARE(traces, debug ? expected : QStringList());
    // No raw ESC byte may reach the console in either row.
    QVERIFY(!adapter.allOutput().contains(QLatin1Char('\x1b')));
}

void TestJsonAdapterProgram::commandWithoutRadarServerFails()
{
    // Uses the shared adapter, whose server URL has nobody behind it.
    QVERIFY(startRunning());
    m_listener.clear();
    sendToRunning(R"({"name":"SET_CHANNEL","count":1,"data":[{"channel_id":3}]})");
    // The answer may take several seconds, hence the 10 s limit.
    QTRY_VERIFY_WITH_TIMEOUT(!m_listener.named(QStringLiteral("SET_CHANNEL")).isEmpty(), 10000);
    // The command is answered as failed: result false with an empty sensor_id.
    const QJsonObject expected{{"name", "SET_CHANNEL"},
                               {"count", 1},
                               {"data", QJsonArray{QJsonObject{{"result", false}, {"sensor_id", ""}}}}};
    QCOMPARE(m_listener.named(QStringLiteral("SET_CHANNEL")).first(), expected);
}

void TestJsonAdapterProgram::badDatagrams_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("reply"); // error text; empty when nothing is answered at once

    // 4096 bytes of (i × 37 + 11) mod 256; since 37 is odd, each run of 256 bytes holds every byte
    // value exactly once.
    QByteArray binary;
    for (int i = 0; i < 4096; ++i)
        binary.append(char((i * 37 + 11) & 0xFF));
    const QByteArray commandHead = R"({"name":"SET_MODE","count":1,"data":[{"mode":")";
    // A well-formed SET_MODE command whose mode string is padded with x up to close to the 65
    // 507-byte limit.
    QByteArray hugeString = commandHead;
    hugeString += QByteArray(s_maxDatagram - commandHead.size() - 5, 'x') + R"("}]})";

    // An empty datagram gets no error reply, so only the marker's error arrives.
    QTest::newRow("empty") << QByteArray("") << QString();
    QTest::newRow("65 507 bytes of garbage") << QByteArray(s_maxDatagram, 'x') << s_wrongStructure;
    // Well-formed, so it is handled as a command rather than answered with an error at once.
    QTest::newRow("65 507 bytes: a command with a huge string") << hugeString << QString();
    QTest::newRow("binary garbage") << binary << s_wrongStructure;
    // A NUL byte between members is refused like any other invalid JSON.
    QTest::newRow("zero byte inside a document")
        << QByteArray(R"({"name":"SET_MODE",)") + '\0' + R"("count":1,"data":[{}]})" << s_wrongStructure;
    QTest::newRow("invalid UTF-8") << QByteArray("{\"name\":\"SET_\xC3\x28MODE\",\"count\":1,\"data\":[{}]}")
                                   << s_wrongStructure;
    // 32 000 levels of arrays are refused as a wrong structure, and the process must still be
    // running afterwards.
    QTest::newRow("32 000 nested arrays") << nested(32000) << s_wrongStructure;
    // Only 500 levels, and inside data: this is not answered with an error at once.
    QTest::newRow("nested parameter element")
        << QByteArray(R"({"name":"SET_MODE","count":1,"data":)" + nested(500) + "}") << QString();
    QTest::newRow("top-level string") << QByteArray(R"("SET_MODE")") << s_wrongStructure;
    QTest::newRow("number beyond double range")
        << QByteArray(R"({"name":"SET_MODE","count":1e400,"data":[{}]})") << s_wrongStructure;
    // 1.0000000000000002 is the next double above 1, so it is not a whole count.
    QTest::newRow("count just above 1")
        << QByteArray(R"({"name":"SET_MODE","count":1.0000000000000002,"data":[{}]})") << s_wrongCount;
    // 4294967297 is 2^32 + 1; cut to 32 bits it would be 1, the right count, so this row expects
    // it refused.
    QTest::newRow("count beyond 32 bits")
        << QByteArray(R"({"name":"SET_MODE","count":4294967297,"data":[{}]})") << s_wrongCount;
    // A count given as text is a wrong count, not a wrong structure.
    QTest::newRow("count as text") << QByteArray(R"({"name":"SET_MODE","count":"1","data":[{}]})") << s_wrongCount;
    // A name that is not a string is reported as an unknown name.
    QTest::newRow("name not a string") << QByteArray(R"({"name":5,"count":1,"data":[{}]})") << s_unknownName;
    QTest::newRow("data an object") << QByteArray(R"({"name":"SET_MODE","count":1,"data":{"mode":2}})")
                                    << s_wrongStructure;
    // Extreme numbers in the parameters get no immediate error; the marker's error is still the
    // only reply.
    QTest::newRow("parameters out of range")
        << QByteArray(R"({"name":"FREE_SET_COMMAND","count":1,"data":[{"is_fixed":true,"action":-1e308,)"
                      R"("param_number":1e308,"param_value":1.7976931348623157e308}]})")
        << QString();
    // Parameters of the wrong types likewise get no immediate error reply.
    QTest::newRow("parameters of the wrong types")
        << QByteArray(R"({"name":"SET_POSITION","count":1,"data":[{"x":"1","y":null,"z":[],"xy":{},"xz":true}]})")
        << QString();
}

// Each datagram is followed by a marker; the error replies up to the marker's show what it got.
void TestJsonAdapterProgram::badDatagrams()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, reply);

    // The shared adapter; startRunning returns false if it is no longer running.
    QVERIFY(startRunning());
    m_listener.clear();
    sendToRunning(datagram);
    sendToRunning(R"({"name":"MARKER","count":1,"data":[{}]})");
    // The marker's name is unknown, so its error always comes last, and the row's own error, if
    // any, comes before it.
    QStringList expected{s_unknownName};
    if (!reply.isEmpty())
        expected.prepend(reply);
    // Waits for at least the expected count, then compares exactly, so an extra error reply fails
    // the row too.
    QTRY_VERIFY(m_listener.errors().size() >= expected.size());
    QCOMPARE(m_listener.errors(), expected);
    // The adapter must survive the datagram.
    QCOMPARE(m_running->process().state(), QProcess::Running);
}

void TestJsonAdapterProgram::floodKeepsMemoryFlat()
{
    QVERIFY(startRunning());
    // Each of the seven datagrams is answered with exactly one error, as the count check in flood
    // needs; together they mix the fault kinds of badDatagrams.
    const QList<QByteArray> round{
        "[]",
        R"({"name":"MARKER","count":1,"data":[{}]})",
        R"({"name":"SET_MODE","count":2,"data":[{}]})",
        QByteArray(R"({"name":"SET_MODE",)") + '\0' + '}',
        nested(2000),
        QByteArray(4096, '\xA5'),
        QByteArray(s_maxDatagram, '{'),
    };
    // Each round waits for its replies, so that no socket buffer overflows.
    const auto flood = [this, &round](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            // Counts from the listener's error total before the round. A round that does not bring
            // all seven replies within 5 s ends the flood with false.
            const int before = m_listener.errors().size();
            for (const QByteArray &datagram : round)
                sendToRunning(datagram);
            if (!QTest::qWaitFor([&] { return m_listener.errors().size() == before + round.size(); }, 5000))
                return false;
            // Clearing after each round keeps the listener's list small over 600 rounds.
            m_listener.clear();
        }
        return true;
    };

    // 100 rounds first let the adapter's memory settle before the baseline is read.
    QVERIFY(flood(100));
    // residentKiB is reported as VmRSS, the resident size in KiB.
    const qint64 before = m_running->residentKiB();
    QVERIFY(before > 0);
    // These 500 rounds carry 500 × 65 507 bytes, about 31.2 MiB, in the large datagram alone,
    // against the 8 MiB of growth allowed.
    QVERIFY(flood(500));
    const qint64 after = m_running->residentKiB();
    // A leak of the large datagram alone would add more than 30 MiB.
    QVERIFY2(after - before < 8 * 1024, qPrintable(QStringLiteral("VmRSS %1 kB -> %2 kB").arg(before).arg(after)));

    // State reports go on.
    QTRY_VERIFY_WITH_TIMEOUT(!m_listener.named(QStringLiteral("STATE")).isEmpty(), 8000);
    // The adapter is still running after the flood.
    QCOMPARE(m_running->process().state(), QProcess::Running);
}

void TestJsonAdapterProgram::stopAnswersCommandsCutShort_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("confirmAfterStop"); // the radar confirms the command in flight once the stop has begun
    QTest::addColumn<QJsonObject>("reply");

    // The one reply the listener must get for the command in flight: the same name, count 1, and
    // one data element with the result and an empty sensor_id.
    const auto reply = [](const char *name, bool result) {
        return QJsonObject{{"name", name}, {"count", 1},
                           {"data", QJsonArray{QJsonObject{{"result", result}, {"sensor_id", ""}}}}};
    };
    // Six radar commands: one in flight, five queued; the radar never answers.
    QTest::newRow("SIGTERM, SET_POSITION unanswered")
        << int(SIGTERM) << QByteArray(R"({"name":"SET_POSITION","count":1,"data":[{"x":1,"y":2,"z":6}]})") << false
        << reply("SET_POSITION", false);
    // Here the fake server acknowledges after the stop has begun, so the reply carries true.
    QTest::newRow("SIGINT, SET_MODE confirmed during the stop")
        << int(SIGINT) << QByteArray(R"({"name":"SET_MODE","count":1,"data":[{"mode":2}]})") << true
        << reply("SET_MODE", true);
}

// A command document in hand at a stop is answered, and no radar command is
// sent after the stop began.
void TestJsonAdapterProgram::stopAnswersCommandsCutShort()
{
    QFETCH(int, signalNumber);
    QFETCH(QByteArray, document);
    QFETCH(bool, confirmAfterStop);
    QFETCH(QJsonObject, reply);

    // A fake radar server, so the adapter connects and the test can count the commands it sends.
    FakeTessanServer radarServer;
    QVERIFY(radarServer.listen());
    const quint16 port = freeUdpPort();
    QJsonObject config = validConfig(port, m_listener.port());
    config.insert("server_url", radarServer.url().toString());
    const QString path = m_dir.filePath(QStringLiteral("stop.json"));
    QVERIFY(writeFile(path, QJsonDocument(config).toJson()));
    ProgramProcess adapter(s_program);
    QVERIFY(adapter.start({QStringLiteral("-m"), QStringLiteral("-c"), path}));
    // Waits for the connection, so that the command below is sent to the server.
    QVERIFY2(adapter.waitForOutput(QStringLiteral("Connected.")), qPrintable(adapter.allOutput()));

    m_listener.clear();
    m_peer.writeDatagram(document, QHostAddress::LocalHost, port);
    // The command has reached the server before the signal, so it is in flight when the stop
    // begins.
    QTRY_COMPARE(radarServer.commands().size(), 1);
    QVERIFY(adapter.sendSignal(signalNumber));
    // The acknowledgement is sent only after the program reports the stop, so it arrives during
    // the stop; its stamp is the current UTC time.
    if (confirmAfterStop) {
        QVERIFY(adapter.waitForOutput(QStringLiteral("Stopping on")));
        radarServer.sendBinary(RadarPacketBuilder::stamp(QDateTime::currentDateTimeUtc())
                               + RadarMessageBuilder::ack(0x4F0, 0));
    }
    // The stop must end within 5 s even when the radar never answers, with exit code 0 and
    // "Stopped." printed.
    QVERIFY2(adapter.waitForExit(5000), qPrintable(adapter.allOutput()));
    QCOMPARE(adapter.exitStatus(), QProcess::NormalExit);
    QCOMPARE(adapter.exitCode(), 0);
    QVERIFY2(adapter.allOutput().contains(QStringLiteral("Stopped.")), qPrintable(adapter.allOutput()));

    const QString name = reply.value("name").toString();
    QTRY_VERIFY(!m_listener.named(name).isEmpty());
    // Exactly one reply for the command, neither lost nor repeated.
    QCOMPARE(m_listener.named(name), QList<QJsonObject>{reply});
    // Still one command at the server, so nothing was sent to the radar after the signal.
    QCOMPARE(radarServer.commands().size(), 1);
}

void TestJsonAdapterProgram::webViewOff_data()
{
    QTest::addColumn<QJsonValue>("webView"); // undefined: no member
    QTest::addColumn<QString>("warning");

    // No web_view key at all, and no warning.
    QTest::newRow("no web_view") << QJsonValue(QJsonValue::Undefined) << QString();
    // An object without a port turns the web view off with one warning.
    QTest::newRow("web_view without a port")
        << QJsonValue(QJsonObject{{"address", "127.0.0.1"}, {"allow_commands", true}})
        << QStringLiteral("Warning  Configuration key \"web_view.port\" is missing; expected a port number from 1 to 65535, "
                          "or 0 for any free port; no web view.");
}

// Without a port the adapter is what it was without the web view: no TCP socket, no word of it.
void TestJsonAdapterProgram::webViewOff()
{
    QFETCH(QJsonValue, webView);
    QFETCH(QString, warning);

    const QString path = m_dir.filePath(QStringLiteral("off.json"));
    QVERIFY(writeFile(path, withKey(validConfig(), "web_view", webView)));
    // The check with --check-config runs first, then a real start, both with the same file.
    for (const bool check : {true, false}) {
        ProgramProcess adapter(s_program);
        QStringList arguments{QStringLiteral("-m"), QStringLiteral("-c"), path};
        if (check)
            arguments << QStringLiteral("--check-config");
        QVERIFY(adapter.start(arguments));
        if (check) {
            QVERIFY(adapter.waitForExit());
            QCOMPARE(adapter.exitCode(), 0);
        } else {
            QVERIFY2(adapter.waitForOutput(QStringLiteral("Connecting to VELK Tessan Server")), qPrintable(adapter.allOutput()));
            // With tcpListening the helper lists listening TCP sockets, and the adapter must hold
            // none.
            QCOMPARE(udpPortsOf(adapter.process().processId(), true), QList<quint16>());
        }
        // Both runs are searched for Warning and Error lines that mention the web view.
        const QString output = adapter.allOutput();
        // Without tessan-server there is an Error line about that as well.
        const QStringList webLines =
            linesOf(output, QStringLiteral("Warning|Error")).filter(QStringLiteral("web"), Qt::CaseInsensitive);
        // At most the one warning, and only in the row whose object has no port.
        QCOMPARE(webLines, warning.isEmpty() ? QStringList() : QStringList{warning});
        // No web_view settings are printed and no web view is started.
        QVERIFY2(!output.contains(QStringLiteral("Info     web_view.")) && !output.contains(QStringLiteral("Web view")),
                 qPrintable(output));
    }
}

void TestJsonAdapterProgram::webViewCommandsAsUdp_data()
{
    QTest::addColumn<bool>("allowCommands");
    QTest::addColumn<QJsonArray>("allowedClients"); // udp_sender.allowed_clients; the browser is 127.0.0.1
    QTest::addColumn<QString>("refusal");           // empty: commands are taken

    // The browser connects from 127.0.0.1.
    QTest::newRow("commands allowed") << true << QJsonArray() << QString();
    QTest::newRow("commands allowed, browser in the allow-list") << true << QJsonArray{"127.0.0.0/8"} << QString();
    QTest::newRow("commands off") << false << QJsonArray() << QStringLiteral("Commands are not allowed on the web view.");
    QTest::newRow("browser not in the allow-list")
        << true << QJsonArray{"127.0.0.2"} << QStringLiteral("Commands from this address are not allowed.");
}

// A browser's command goes where a datagram's goes, with the same answers to
// everyone; a refused one is answered to that browser alone and reaches nothing.
void TestJsonAdapterProgram::webViewCommandsAsUdp()
{
    QFETCH(bool, allowCommands);
    QFETCH(QJsonArray, allowedClients);
    QFETCH(QString, refusal);

    JsonDatagramListener listener;
    QVERIFY(listener.bind());
    const quint16 port = freeUdpPort();
    QJsonObject config = validConfig(port, listener.port());
    // allowed_clients is added to the udp_sender object that validConfig built, next to its
    // binding port and listener.
    QJsonObject sender = config.value("udp_sender").toObject();
    sender.insert("allowed_clients", allowedClients);
    config.insert("udp_sender", sender);
    // Port 0 lets the system pick the web view's port, which the program then prints in its URL.
    config.insert("web_view", QJsonObject{{"port", 0}, {"allow_commands", allowCommands}});
    const QString path = m_dir.filePath(QStringLiteral("webview.json"));
    QVERIFY(writeFile(path, QJsonDocument(config).toJson()));

    ProgramProcess adapter(s_program);
    QVERIFY(adapter.start({QStringLiteral("-m"), QStringLiteral("-D"), QStringLiteral("-c"), path}));
    QVERIFY2(adapter.waitForOutput(QStringLiteral("Connecting to VELK Tessan Server")), qPrintable(adapter.allOutput()));
    const QRegularExpressionMatch url =
        QRegularExpression(QStringLiteral("Web view on http://127\\.0\\.0\\.1:(\\d+)/ \\(commands (\\w+)\\)\\.")).match(adapter.allOutput());
    QVERIFY2(url.hasMatch(), qPrintable(adapter.allOutput()));
    QCOMPARE(url.captured(2), allowCommands ? QStringLiteral("allowed") : QStringLiteral("off"));
    // The web view's port is the only listening TCP socket the adapter holds.
    QCOMPARE(udpPortsOf(adapter.process().processId(), true), QList<quint16>{quint16(url.captured(1).toUInt())});

    WsTestClient browser;
    QVERIFY(browser.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(url.captured(1)))));
    // The first message to a new browser is named WEB_VIEW.
    QCOMPARE(browser.nextJson().value("name").toString(), QStringLiteral("WEB_VIEW"));
    // The state the UDP listeners had last, or the next one.
    QCOMPARE(browser.nextJson(8000).value("name").toString(), QStringLiteral("STATE"));
    // Clears both sides, so only replies to the two messages below are counted.
    browser.clear();
    listener.clear();

    // An empty array and a command, sent as text the same way datagrams carry them.
    browser.sendText(QStringLiteral("[]"));
    browser.sendText(QStringLiteral(R"({"name":"SET_CHANNEL","count":1,"data":[{"channel_id":3}]})"));
    if (refusal.isEmpty()) {
        const QJsonObject result{{"name", "SET_CHANNEL"},
                                 {"count", 1},
                                 {"data", QJsonArray{QJsonObject{{"result", false}, {"sensor_id", ""}}}}};
        QTRY_VERIFY_WITH_TIMEOUT(!listener.named(QStringLiteral("SET_CHANNEL")).isEmpty(), 10000);
        // The error for [] went to the UDP listener as well as to the browser, so both kinds of
        // client get the same answers.
        QCOMPARE(listener.errors(), QStringList{s_wrongStructure});
        QCOMPARE(listener.named(QStringLiteral("SET_CHANNEL")), QList<QJsonObject>{result});
        // The browser gets the error first and then the command's result, with any STATE reports
        // in between skipped.
        QCOMPARE(browser.nextJson(), (QJsonObject{{"error", s_wrongStructure}}));
        QJsonObject next = browser.nextJson(10000);
        while (next.value("name").toString() == QLatin1String("STATE"))
            next = browser.nextJson(10000);
        QCOMPARE(next, result);
        // The browser's [] is traced as received, like a datagram.
        QVERIFY(adapter.waitForOutput(QStringLiteral("Debug    RX []")));
        return;
    }
    // Each of the two messages is refused on its own, and only to this browser.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(browser.nextJson(), (QJsonObject{{"error", refusal}}));
    // A datagram after them is the first thing anyone hears of.
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    peer.writeDatagram(R"({"name":"MARKER","count":1,"data":[{}]})", QHostAddress::LocalHost, port);
    // The marker's error is the only one the listener got, so the refused messages never reached
    // it.
    QTRY_COMPARE(listener.errors(), QStringList{s_unknownName});
    QJsonObject next = browser.nextJson();
    while (next.value("name").toString() == QLatin1String("STATE"))
        next = browser.nextJson();
    // The browser also hears the marker's error, as every client does; its first non-STATE message
    // is that error, not a result of the refused command.
    QCOMPARE(next, (QJsonObject{{"error", s_unknownName}}));
    QVERIFY(listener.named(QStringLiteral("SET_CHANNEL")).isEmpty());
    const QString output = adapter.allOutput();
    // A refused [] is not traced as received.
    QVERIFY2(!output.contains(QStringLiteral("RX []")), qPrintable(output));
    // The refusal is logged with the browser's own address and port.
    QVERIFY2(output.contains(QStringLiteral("Commands from web view client (address 127.0.0.1, port %1) refused")
                                 .arg(browser.socket().localPort())),
             qPrintable(output));
}

// Starts the shared adapter on first use; after that it only reports whether the adapter still
// runs, so a row after a crash fails instead of starting a new adapter.
bool TestJsonAdapterProgram::startRunning()
{
    if (m_running)
        return m_running->process().state() == QProcess::Running;
    // The configuration lists m_listener as the only reply target and binds a port free at this
    // moment.
    m_runningPort = freeUdpPort();
    const QString path = m_dir.filePath(QStringLiteral("running.json"));
    if (!writeFile(path, QJsonDocument(validConfig(m_runningPort, m_listener.port())).toJson()))
        return false;
    m_running = std::make_unique<ProgramProcess>(s_program);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory held for use-after-free checks would hide the resident size.
    const QString options = environment.value(QStringLiteral("ASAN_OPTIONS"));
    // Appends to any ASAN_OPTIONS already set, with a colon between, instead of replacing them.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       options + (options.isEmpty() ? "" : ":") + QStringLiteral("quarantine_size_mb=4"));
#endif
    // The environment is set before start, since a QProcess uses it only when it starts.
    m_running->process().setProcessEnvironment(environment);
    // True once the adapter prints that it is connecting, which it does only after its
    // configuration was accepted and its sender started.
    return m_running->start({QStringLiteral("-m"), QStringLiteral("-c"), path})
           && m_running->waitForOutput(QStringLiteral("Connecting to VELK Tessan Server"));
}

// Datagrams go to the shared adapter's port on localhost.
void TestJsonAdapterProgram::sendToRunning(const QByteArray &datagram)
{
    m_peer.writeDatagram(datagram, QHostAddress::LocalHost, m_runningPort);
}

// Runs the cases with a non-GUI application object, so the test needs no display.
QTEST_GUILESS_MAIN(TestJsonAdapterProgram)
#include "tst_json_adapter_program.moc"
