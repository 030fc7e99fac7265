/*
 * Runs the watch command in a detached tmux pane of fixed size, so the program draws on a real
 * terminal, and reads the pane back as text. TmuxSession wraps one private tmux server.
 * pageOnTerminal starts the watch through a shell line, sends a STATE document and OBJECTS frames
 * over UDP, and checks the table, the colour codes, the in-place redraw and the terminal state
 * after Ctrl-C. The rows vary the environment and options to show when colour codes appear. The
 * test is skipped when tmux cannot be found.
 */
#include "ProgramProcess.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUdpSocket>
#include <QtTest>

namespace {

quint16 freeUdpPort()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress(QHostAddress::Any), 0) ? probe.localPort() : 0;
}

// Placeholders are filled out of order so the JSON keys stay sorted: %6 is the speed and %7 the
// heading. obj_speed_mps is always 0 and time a dummy string.
QByteArray objectRow(int id, const char *objectClass, double length, double x, double y, double speedKmh, double heading)
{
    return QStringLiteral(R"({"heading":%7,"lane":-1,"obj_class":"%2","obj_id":%1,"obj_length":%3,"obj_speed":%6,)"
                          R"("obj_speed_mps":0,"point_x":%4,"point_y":%5,"sensor_id":"RADAR-SIM HW rev.1","time":"t"})")
        .arg(id)
        .arg(QLatin1String(objectClass))
        .arg(length)
        .arg(x)
        .arg(y)
        .arg(speedKmh)
        .arg(heading)
        .toUtf8();
}

// The rows field is taken from rows.size(), so it always matches the rows joined into rows_data.
QByteArray frame(int cycle, const QByteArrayList &rows)
{
    return QStringLiteral(R"({"cycle_id":%1,"frame_time":"2026-12-12T16:41:04.125Z","name":"OBJECTS","protocol_version":"1.0",)"
                          R"("rows":%2,"rows_data":[%3]})")
        .arg(cycle)
        .arg(rows.size())
        .arg(QString::fromUtf8(rows.join(',')))
        .toUtf8();
}

// A tmux server of its own (so the user's sessions are never touched) with one
// detached session of a fixed size; the server and all it runs end with this object.
class TmuxSession
{
public:
    // The socket name combines the process id and a counter, so parallel test processes and
    // successive sessions each get a separate server.
    TmuxSession()
        : m_socketName(QStringLiteral("tessan-json-client-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++s_servers))
    {
    }
    ~TmuxSession()
    {
        // Runs even when start failed; its result is ignored.
        tmux({"kill-server"});
        // The server leaves its socket behind.
        if (!m_socketPath.isEmpty())
            QFile::remove(m_socketPath);
    }
    TmuxSession(const TmuxSession &) = delete;
    TmuxSession &operator=(const TmuxSession &) = delete;

    // -d keeps the session detached, and -x/-y fix the pane size so the table layout does not
    // depend on any real terminal.
    bool start(const QString &shellCommand, int width, int height)
    {
        if (!tmux({"new-session", "-d", "-s", "watch", "-x", QString::number(width), "-y", QString::number(height),
                   shellCommand}))
            return false;
        // The socket path is recorded only after a successful start, so the destructor removes a
        // file only when its path is known.
        m_socketPath = paneFormat(QStringLiteral("#{socket_path}"));
        return true;
    }

    // The screen as shown, optionally with the colour codes tmux keeps for it.
    QString screen(bool withColours = false)
    {
        QString text;
        // -e keeps the escape sequences for colours in the captured text.
        tmux(withColours ? QStringList{"capture-pane", "-p", "-e", "-t", "watch"}
                         : QStringList{"capture-pane", "-p", "-t", "watch"},
             &text);
        return text;
    }

    // A tmux format of the pane, e.g. "#{cursor_flag}".
    QString paneFormat(const QString &format)
    {
        QString text;
        tmux({"display-message", "-p", "-t", "watch", format}, &text);
        // trimmed() drops the newline display-message prints.
        return text.trimmed();
    }

    bool sendKeys(const QString &keys) { return tmux({"send-keys", "-t", "watch", keys}); }

private:
    bool tmux(const QStringList &arguments, QString *output = nullptr)
    {
        QProcess process;
        // -L selects the private server, and -f /dev/null skips any user configuration.
        process.start(QStringLiteral("tmux"), QStringList{"-L", m_socketName, "-f", "/dev/null"} + arguments);
        // A command that has not finished within 10 s counts as failed, and output is left
        // untouched.
        if (!process.waitForFinished(10000))
            return false;
        if (output)
            *output = QString::fromUtf8(process.readAllStandardOutput());
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // A server of its own for each session: one that is still ending must not take the next.
    static int s_servers;
    QString m_socketName;
    QString m_socketPath;
};

int TmuxSession::s_servers = 0;

} // namespace

// The watch page on a real terminal, read back from a tmux pane.
class TestJsonClientTerminal : public QObject
{
    Q_OBJECT

private slots:
    void pageOnTerminal_data();
    void pageOnTerminal();
};

void TestJsonClientTerminal::pageOnTerminal_data()
{
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("colour");

    // Colour is expected only when NO_COLOR is unset and -m is not given.
    QTest::newRow("colours") << "env -u NO_COLOR" << QStringList{} << true;
    QTest::newRow("NO_COLOR set") << "env NO_COLOR=1" << QStringList{} << false;
    QTest::newRow("monochrome option") << "env -u NO_COLOR" << QStringList{"-m"} << false;
}

void TestJsonClientTerminal::pageOnTerminal()
{
    QFETCH(QString, environment);
    QFETCH(QStringList, options);
    QFETCH(bool, colour);

    if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
        QSKIP("tmux is not installed (tools/install-deps.sh installs it); the terminal page is not tested.");

    const quint16 port = freeUdpPort();
    QVERIFY(port != 0);
    // The shell outlives the program (Ctrl-C is ignored by it, not by the program) and shows its exit code.
    const QString command = QStringLiteral("trap '' INT; %1 '%2' watch --listen %3 %4; echo \"exit code $?\"; sleep 600")
                                .arg(environment, ProgramProcess::binPath(QStringLiteral("tessan-json-client")))
                                .arg(port)
                                .arg(options.join(QLatin1Char(' ')));
    TmuxSession tmux;
    QVERIFY(tmux.start(command, 100, 30));
    QTRY_VERIFY2_WITH_TIMEOUT(tmux.screen().contains(QStringLiteral("UDP port %1").arg(port)), qPrintable(tmux.screen()), 15000);
    // "1 0": the watch has switched to the alternate screen and hidden the cursor.
    QCOMPARE(tmux.paneFormat(QStringLiteral("#{alternate_on} #{cursor_flag}")), QStringLiteral("1 0"));

    QUdpSocket adapter;
    const auto send = [&](const QByteArray &document) { adapter.writeDatagram(document, QHostAddress::LocalHost, port); };
    send(R"({"name":"STATE","sensor_id":"RADAR-SIM HW rev.1","state_code":2,"state_time":"2026-12-12T16:41:04.125+01:00"})");
    send(frame(43, {objectRow(1, "B", 3.8, -1.66, 30.14, -85, -90), objectRow(2, "E", 12.5, 3.5, 80.25, 72, 0)}));

    // Lengths and speeds print with one decimal and coordinates with two, so -85 shows as -85.0
    // and 3.5 as 3.50; spaces between columns may vary.
    static const QRegularExpression firstRows(
        QStringLiteral("^ +1 +B +3\\.8 +-1\\.66 +30\\.14 +-85\\.0 +-90\\.0 *\\n +2 +E +12\\.5 +3\\.50 +80\\.25 +72\\.0 +0\\.0 *$"),
        QRegularExpression::MultilineOption);
    QTRY_VERIFY2_WITH_TIMEOUT(tmux.screen().contains(firstRows), qPrintable(tmux.screen()), 10000);
    QString screen = tmux.screen();
    QVERIFY2(screen.contains(QStringLiteral("Radar state:  2 working")), qPrintable(screen));
    QVERIFY2(screen.contains(QStringLiteral("Sensor id:    RADAR-SIM HW rev.1")), qPrintable(screen));
    QVERIFY2(screen.contains(QStringLiteral("cycle 43")), qPrintable(screen));
    // Green (code 32) marks state 2 only in colour mode.
    QCOMPARE(tmux.screen(true).contains(QStringLiteral("\x1b[32m2 working")), colour);
    // Without colour, no escape sequence of any kind may reach the screen.
    QCOMPARE(tmux.screen(true).contains(QStringLiteral("\x1b[")), colour);

    // The next frame replaces the table in place: the old rows are gone, nothing scrolled.
    send(frame(44, {objectRow(9, "A", 1.2, 0.5, 12, 20, 45)}));
    // The error document is sent after frame 44, and the check waits for the ERROR line before it
    // looks at the table.
    send(R"({"error":"Wrong data count."})");
    QTRY_VERIFY2_WITH_TIMEOUT(tmux.screen().contains(QStringLiteral("ERROR \"Wrong data count.\"")), qPrintable(tmux.screen()),
                              10000);
    screen = tmux.screen();
    QVERIFY2(screen.contains(QRegularExpression(QStringLiteral("^ +9 +A +1\\.2 +0\\.50 +12\\.00 +20\\.0 +45\\.0 *$"),
                                                QRegularExpression::MultilineOption)),
             qPrintable(screen));
    QVERIFY2(!screen.contains(firstRows), qPrintable(screen));
    // The header appears exactly once, so the page was redrawn in place and not written again
    // below the old one.
    QCOMPARE(screen.count(QStringLiteral("tessan-json-client watch - UDP port")), 1);
    QVERIFY2(screen.startsWith(QStringLiteral("tessan-json-client watch - UDP port %1").arg(port)), qPrintable(screen));

    // Ctrl-C: exit code 0 and the terminal as it was, normal screen and a visible cursor.
    QVERIFY(tmux.sendKeys(QStringLiteral("C-c")));
    QTRY_VERIFY2_WITH_TIMEOUT(tmux.screen().contains(QStringLiteral("exit code 0")), qPrintable(tmux.screen()), 10000);
    QVERIFY2(!tmux.screen().contains(QStringLiteral("Radar state:")), qPrintable(tmux.screen()));
    // "0 1": back on the normal screen with the cursor visible again.
    QCOMPARE(tmux.paneFormat(QStringLiteral("#{alternate_on} #{cursor_flag}")), QStringLiteral("0 1"));
}

QTEST_GUILESS_MAIN(TestJsonClientTerminal)
#include "tst_json_client_terminal.moc"
