// tessan-json-adapter as a process: its command line, the faults of its
// configuration file (each named before the verdict) and --check-config.
#include "ProgramProcess.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

namespace {

// A configuration both a start and --check-config accept; rows below change one key of it at a
// time.
QJsonObject validConfig()
{
    return QJsonObject{
        {"server_url", "ws://127.0.0.1:1"},
        {"sender_type", 0},
        {"json_format", 1},
        {"radar_protocol", 0},
        {"udp_sender", QJsonObject{{"binding_port", 0}, {"listeners", QJsonArray{QJsonObject{{"address", "127.0.0.1"}, {"port", 7681}}}}}},
    };
}

// Works on a copy. An undefined value removes the key, any other value replaces it; the result is
// indented JSON text.
QByteArray withKey(QJsonObject config, const char *key, const QJsonValue &value)
{
    if (value.isUndefined())
        config.remove(QLatin1String(key));
    else
        config.insert(QLatin1String(key), value);
    return QJsonDocument(config).toJson();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestAdapterProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startFailures_data();
    void startFailures();
    void checkConfigShowsSettings();

private:
    QTemporaryDir m_dir;
    // Stays bound for the whole test case on a system-chosen port, so the "UDP port occupied" row
    // can point the adapter at a port that is certainly in use.
    QUdpSocket m_occupied;
};

void TestAdapterProgram::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_occupied.bind(QHostAddress(QHostAddress::Any), 0));
}

// Each faulty configuration fails a start and a --check-config alike, with the same lines.
void TestAdapterProgram::startFailures_data()
{
    QTest::addColumn<QByteArray>("config"); // null: no file
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("checkExitCode"); // --check-config binds no port

    const QJsonObject good = validConfig();
    const QString configError = QStringLiteral("CRITICAL Configuration is wrong or incomplete. Aborting.");

    // Only the missing file exits with 1; every configuration fault exits with 5.
    QTest::newRow("file missing") << QByteArray() << QStringList{"CRITICAL Unable to open configuration file. Aborting."} << 1 << 1;
    QTest::newRow("not JSON") << QByteArray("{\n  \"server_url\": \"ws://127.0.0.1:1\"\n  \"sender_type\": 0\n}")
                              << QStringList{"Error    Configuration is not valid JSON: unterminated object at line 3, column 4.", configError}
                              << 5 << 5;
    // The named keys must appear in this order, followed by configError.
    QTest::newRow("keys missing")
        << QByteArray("{\"sender_type\": 0}")
        << QStringList{"Error    Configuration key \"json_format\" is missing; expected 1 (Kelm JSON).",
                       "Error    Configuration key \"radar_protocol\" is missing; expected 0 (Velk) or 1 (Kelm).",
                       "Error    Configuration key \"server_url\" is missing; expected the ws:// URL of tessan-server.", configError}
        << 5 << 5;
    QTest::newRow("server_url empty")
        << withKey(good, "server_url", "")
        << QStringList{"Error    Configuration key \"server_url\" is \"\" (a string); expected the ws:// URL of tessan-server.", configError}
        << 5 << 5;
    QTest::newRow("sender_type 1")
        << withKey(good, "sender_type", 1)
        << QStringList{"Error    Configuration key \"sender_type\" is 1; expected 0 (UDP).", "Error    Unknown sender type.", configError}
        << 5 << 5;
    QTest::newRow("json_format as text")
        << withKey(good, "json_format", "1")
        << QStringList{"Error    Configuration key \"json_format\" is \"1\" (a string); expected 1 (Kelm JSON).",
                       "Error    Unknown JSON format.", configError}
        << 5 << 5;
    QTest::newRow("radar_protocol 2")
        << withKey(good, "radar_protocol", 2)
        << QStringList{"Error    Configuration key \"radar_protocol\" is 2; expected 0 (Velk) or 1 (Kelm).",
                       "Error    Unknown protocol version.", configError}
        << 5 << 5;
    // udp_sender is replaced with only a binding_port. A start fails to bind and exits with 5,
    // while --check-config reports the configuration usable and exits with 0.
    QTest::newRow("UDP port occupied")
        << withKey(good, "udp_sender", QJsonObject{{"binding_port", m_occupied.localPort()}})
        << QStringList{"CRITICAL UDP port is occupied or general failure.", "CRITICAL Unable to start UDP Sender. Aborting."} << 5 << 0;
}

void TestAdapterProgram::startFailures()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, lines);
    QFETCH(int, exitCode);
    QFETCH(int, checkExitCode);

    // Every row uses the same path. Removing the file first keeps an earlier row's file from
    // existing in the "file missing" row.
    const QString path = m_dir.filePath(QStringLiteral("fault.json"));
    QFile::remove(path);
    if (!config.isNull())
        QVERIFY(writeFile(path, config));

    // Each row runs the program twice: a plain start, then --check-config with the same file.
    for (const bool check : {false, true}) {
        QStringList arguments{QStringLiteral("-m"), QStringLiteral("-c"), path};
        if (check)
            arguments << QStringLiteral("--check-config");
        const int expectedExit = check ? checkExitCode : exitCode;
        ProgramProcess adapter(QStringLiteral("tessan-json-adapter"));
        QVERIFY(adapter.start(arguments));
        QVERIFY(adapter.waitForExit());
        const QString output = adapter.allOutput();
        // Every run, even a failing one, names its configuration file.
        QVERIFY2(output.contains(QStringLiteral("Info     Configuration file is \"%1\".").arg(path)), qPrintable(output));
        // The named faults come first, then the lines a start always gave, in order.
        int from = 0;
        // Each line is searched from the end of the previous match, so the order is enforced. For
        // example, configError must follow the named faults. A run expected to exit with 0 skips
        // this, since it prints none of the start's failure lines.
        for (const QString &line : qAsConst(lines)) {
            if (expectedExit == 0)
                break;
            const int at = output.indexOf(line, from);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("%1 missing after position %2 in:\n%3").arg(line).arg(from).arg(output)));
            from = at + line.size();
        }
        // Exit 5 also needs the general abort line and exit 0 the usable line; exit 1 checks
        // neither.
        if (expectedExit == 5)
            QVERIFY2(output.contains(QStringLiteral("CRITICAL Unable to start VELK Tessan JSON Adapter. Aborting.")), qPrintable(output));
        else if (expectedExit == 0)
            QVERIFY2(output.contains(QStringLiteral("Info     The configuration is usable; nothing was started.")), qPrintable(output));
        // A normal exit is required so that a crash with a matching code cannot pass.
        QCOMPARE(adapter.exitStatus(), QProcess::NormalExit);
        QCOMPARE(adapter.exitCode(), expectedExit);
    }
}

// The settings a start would use, with what the program filled in marked; slips
// it runs with all the same are named as warnings.
void TestAdapterProgram::checkConfigShowsSettings()
{
    QJsonObject config = validConfig();
    config.insert("server_url", "localhost:7679");
    config.insert("udp_sender", QJsonObject{{"listeners", QJsonArray{QJsonObject{{"address", "localhost"}, {"port", 65537}}}}});
    const QString path = m_dir.filePath(QStringLiteral("check.json"));
    QVERIFY(writeFile(path, QJsonDocument(config).toJson()));

    ProgramProcess adapter(QStringLiteral("tessan-json-adapter"));
    QVERIFY(adapter.start({QStringLiteral("-m"), QStringLiteral("--check-config"), QStringLiteral("-c"), path}));
    QVERIFY(adapter.waitForExit());
    QCOMPARE(adapter.exitCode(), 0);
    const QString output = adapter.allOutput();
    // The Info lines end with "\n", so each must match up to the line's end rather than as a
    // prefix. The port 65537 shows as 1, with the given value in parentheses.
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
        QStringLiteral("Info     The configuration is usable; nothing was started.\n"),
    };
    // Only presence is checked here, not the order of the lines.
    for (const QString &line : expected)
        QVERIFY2(output.contains(line), qPrintable(QStringLiteral("%1 missing in:\n%2").arg(line, output)));
    // --check-config must not start the UDP sender.
    QVERIFY2(!output.contains(QStringLiteral("Starting UDP Sender")), qPrintable(output));
}

QTEST_GUILESS_MAIN(TestAdapterProgram)
#include "tst_adapter_program.moc"
