// What every program and tool shares on its command line: one project version
// for --version, a working --help, and no colour codes when NO_COLOR is set.
#include "ProgramProcess.h"

#include <QTcpServer>
#include <QtTest>

class TestProgramConsole : public QObject
{
    Q_OBJECT

private slots:
    void versionAndHelp_data();
    void versionAndHelp();
    void noColor_data();
    void noColor();
};

// One row per program name; ProgramProcess is built from that name.
void TestProgramConsole::versionAndHelp_data()
{
    QTest::addColumn<QString>("program");
    for (const char *program : {"tarvo-server", "tessan-server", "tessan-json-adapter", "radar-simulator", "tvp-console",
                                "tessan-monitor", "tessan-json-client"})
        QTest::newRow(program) << QString::fromLatin1(program);
}

void TestProgramConsole::versionAndHelp()
{
    QFETCH(QString, program);

    ProgramProcess version(program);
    QVERIFY(version.start({QStringLiteral("--version")}));
    QVERIFY(version.waitForExit());
    QCOMPARE(version.exitCode(), 0);
    // The version line must be the program name, a space, the TESSAN_RELEASE build value and a
    // newline, with nothing more.
    QCOMPARE(version.standardOutput(), QStringLiteral("%1 %2\n").arg(program, QStringLiteral(TESSAN_RELEASE)));

    ProgramProcess help(program);
    QVERIFY(help.start({QStringLiteral("--help")}));
    QVERIFY(help.waitForExit());
    QCOMPARE(help.exitCode(), 0);
    const QString text = help.standardOutput();
    // The help text is printed if the check fails, to show what the program wrote.
    QVERIFY2(text.startsWith(QStringLiteral("Usage: ")) && text.contains(program), qPrintable(text));
}

// Each row makes the program log coloured lines (and end), so the absence of
// colour codes under NO_COLOR means something.
void TestProgramConsole::noColor_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    // A path that cannot exist, so the programs that need a configuration stop with exit code 1.
    const QString missing = QStringLiteral("/nonexistent/config.json");
    // PORT is replaced in noColor by a port that a local server already holds, so tarvo-server
    // cannot listen and exits with 16.
    QTest::newRow("tarvo-server, port taken") << "tarvo-server" << QStringList{"-p", "PORT"} << 16;
    QTest::newRow("tessan-server, no configuration") << "tessan-server" << QStringList{"-c", missing} << 1;
    QTest::newRow("tessan-json-adapter, no configuration") << "tessan-json-adapter" << QStringList{"-c", missing} << 1;
    QTest::newRow("radar-simulator, bad interval") << "radar-simulator" << QStringList{"--interval", "0"} << 1;
    QTest::newRow("tvp-console, no URL") << "tvp-console" << QStringList{} << 1;
    QTest::newRow("tessan-monitor, bad protocol") << "tessan-monitor" << QStringList{"-p", "x"} << 1;
}

void TestProgramConsole::noColor()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);

    // Port 0 lets the system choose a free port. The server stays bound for the whole function, so
    // the port is taken in all three runs.
    QTcpServer occupied;
    QVERIFY(occupied.listen(QHostAddress::Any, 0));
    arguments.replaceInStrings(QStringLiteral("PORT"), QString::number(occupied.serverPort()));

    struct Run
    {
        const char *noColor; // nullptr: not set
        bool colour;
    };
    // An empty NO_COLOR counts as not set.
    for (const Run &run : {Run{nullptr, true}, Run{"", true}, Run{"1", false}}) {
        // A fresh process for each run.
        ProgramProcess process(program);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The inherited NO_COLOR is dropped first, so the unset case holds whatever the test's own
        // environment is.
        environment.remove(QStringLiteral("NO_COLOR"));
        if (run.noColor)
            environment.insert(QStringLiteral("NO_COLOR"), QString::fromLatin1(run.noColor));
        process.process().setProcessEnvironment(environment);
        QVERIFY(process.start(arguments));
        QVERIFY(process.waitForExit());
        QCOMPARE(process.exitCode(), exitCode);
        const QString output = process.allOutput();
        // An empty output would pass the colour check without proving anything, so some output is
        // required.
        QVERIFY2(!output.isEmpty(), qPrintable(program));
        // Any ESC followed by '[' in the output counts as colour.
        QVERIFY2(output.contains(QStringLiteral("\x1b[")) == run.colour,
                 qPrintable(QStringLiteral("NO_COLOR=%1:\n%2").arg(run.noColor ? run.noColor : "(unset)", output)));
    }
}

QTEST_GUILESS_MAIN(TestProgramConsole)
#include "tst_program_console.moc"
