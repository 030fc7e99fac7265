/*
 * Checks that an OpenPort request whose JSON carries a network port name is parsed by TvpRequest
 * into a PortCfg with the expected type, host and name. It also checks that this name parses back
 * through SerialPort::parsePortName to the same type, host, port and local port. The rows cover a
 * plain TCP name, a UDP name with a local port in parentheses, bracketed IPv6 hosts whose brackets
 * are dropped from the reported name, and hosts with percent signs that must survive as text.
 */
#include "SerialPort.h"
#include "TvpProtocol.h"
#include "TvpRequest.h"

#include <QtTest>

class TestTvpRequest : public QObject
{
    Q_OBJECT

private slots:
    void networkPortName_data();
    void networkPortName();
};

void TestTvpRequest::networkPortName_data()
{
    QTest::addColumn<QString>("portName");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("reported"); // the name GetPortState gives back

    QTest::newRow("TCP") << "192.168.0.7:4001" << int(SerialPort::TcpType) << "192.168.0.7" << "192.168.0.7:4001";
    QTest::newRow("UDP") << "192.168.0.7:4001(4002)" << int(SerialPort::UdpType) << "192.168.0.7"
                         << "192.168.0.7:4001(4002)";
    QTest::newRow("IPv6 host in brackets") << "[::1]:4001" << int(SerialPort::TcpType) << "::1" << "::1:4001";
    QTest::newRow("placeholder-like host stays text") << "h%1%2:4001(4002)" << int(SerialPort::UdpType) << "h%1%2"
                                                      << "h%1%2:4001(4002)";
    QTest::newRow("scoped IPv6 host stays text") << "[fe80::1%2]:4001" << int(SerialPort::TcpType) << "fe80::1%2"
                                                 << "fe80::1%2:4001";
}

void TestTvpRequest::networkPortName()
{
    QFETCH(QString, portName);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(QString, reported);

    // The port name goes into the JSON through one arg() call, so percent sequences inside the
    // name are not replaced a second time.
    const QString text = QStringLiteral(R"({"command":2,"port_name":"%1"})").arg(portName);
    const TvpRequest request(text);
    QVERIFY(request.isValid());
    QCOMPARE(request.command(), int(tvp::OpenPort));

    SerialPort::PortCfg cfg;
    QString comment;
    // The test expects readPortCfg to return 0 when it accepts the name.
    QCOMPARE(request.readPortCfg(&cfg, &comment), 0);
    QCOMPARE(cfg.type, type);
    QCOMPARE(cfg.host, host);
    QCOMPARE(cfg.name, reported);
    // The reported name reads back as the same port.
    QString readHost;
    quint16 port = 0;
    quint16 localPort = 0;
    // For the bracketed rows the reported name has no brackets, so this checks that parsePortName
    // still recovers the IPv6 host and the port from the unbracketed form.
    QCOMPARE(SerialPort::parsePortName(cfg.name, &readHost, &port, &localPort), cfg.type);
    QCOMPARE(readHost, cfg.host);
    QCOMPARE(port, cfg.port);
    QCOMPARE(localPort, cfg.localPort);
}

QTEST_GUILESS_MAIN(TestTvpRequest)
#include "tst_tvp_request.moc"
