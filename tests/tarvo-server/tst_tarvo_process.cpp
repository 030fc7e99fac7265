#include "ProgramProcess.h"
#include "PtyPair.h"
#include "WsTestClient.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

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
};

void TestTarvoProcess::helpAndVersion()
{
    ProgramProcess help(QStringLiteral("tarvo-server"));
    QVERIFY(help.start({QStringLiteral("--help")}));
    QVERIFY(help.waitForExit());
    QCOMPARE(help.exitCode(), 0);
    const QString text = help.standardOutput();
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
    QVERIFY2(QRegularExpression(QStringLiteral("^tarvo-server v\\d+\\.\\d+\\.\\d+\\S*\\n$"))
                 .match(version.standardOutput())
                 .hasMatch(),
             qPrintable(version.standardOutput()));
}

void TestTarvoProcess::takenPortExitsWith16()
{
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    ProgramProcess server(QStringLiteral("tarvo-server"));
    QVERIFY(server.start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(occupant.serverPort())}));
    QVERIFY(server.waitForExit());
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 16);
    QVERIFY2(server.standardError().contains(QStringLiteral("CRITICAL Websocket port is occupied or general failure.\n")),
             qPrintable(server.standardError()));
}

void TestTarvoProcess::wrongAccessOptions_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("errors");

    const QString address = QStringLiteral("expected an IP address of this machine, such as 127.0.0.1, or :: for all.");
    const QString network = QStringLiteral("expected an IP address or a network such as 10.0.0.0/8.");
    const QString count = QStringLiteral("expected a whole number from 1 to 10000.");
    QTest::newRow("listen on a host name") << QStringList{"--listen", "localhost"}
                                           << QStringList{"Error    Option --listen is \"localhost\"; " + address};
    QTest::newRow("network with a prefix of 33") << QStringList{"--allow", "10.0.0.0/33"}
                                                 << QStringList{"Error    Option --allow is \"10.0.0.0/33\"; " + network};
    QTest::newRow("empty entry among the allowed")
        << QStringList{"--allow", "127.0.0.1", "--allow", "10.0.0.0/8,,::1"} << QStringList{"Error    Option --allow is \"\"; " + network};
    QTest::newRow("no connection") << QStringList{"--max-connections", "0"}
                                   << QStringList{"Error    Option --max-connections is \"0\"; " + count};
    QTest::newRow("every fault named")
        << QStringList{"--max-connections", "many", "--listen", "127.0.0.256"}
        << QStringList{"Error    Option --listen is \"127.0.0.256\"; " + address,
                       "Error    Option --max-connections is \"many\"; " + count};
}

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

void TestTarvoProcess::servesPtyLine()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    const quint16 port = ProgramProcess::freeTcpPort();
    ProgramProcess server(QStringLiteral("tarvo-server"));
    QVERIFY(server.start({QStringLiteral("-m"), QStringLiteral("-D"), QStringLiteral("-p"), QString::number(port)}));
    QVERIFY(server.waitForOutput(QStringLiteral("started listening on port %1.").arg(port)));

    WsTestClient client;
    QVERIFY(client.open(port));
    // An idle always-listening line sends queued writes at its reception time-out (80 ms),
    // so writes must be allowed to wait longer than that.
    QCOMPARE(client.request({{"command", 5}, {"always_listen", true}, {"tx_timeout", 500}}).value("result").toInt(), 0);
    QCOMPARE(client.request({{"command", 7}, {"usage_type", 3}}).value("result").toInt(), 0);
    QCOMPARE(client.request({{"command", 2}, {"port_name", pty.slaveName()}, {"baud_rate", 115200}})
                 .value("comment").toString(),
             QStringLiteral("Port successfully opened."));

    QVERIFY(pty.write("radar bytes"));
    QCOMPARE(client.nextBinary().mid(12), QByteArray("radar bytes"));
    QVERIFY(server.waitForOutput(QStringLiteral("MESSAGE SENT 234454")));

    client.sendBinary("command");
    QCOMPARE(pty.readAtLeast(7, 5000), QByteArray("command"));
    QVERIFY(server.waitForOutput(QStringLiteral("MESSAGE RECV 636f6d6d616e64")));
}

QTEST_GUILESS_MAIN(TestTarvoProcess)
#include "tst_tarvo_process.moc"
