/*
 * Tests BoundedSender's frame-size arithmetic and its handling of a client that stops reading. A
 * real WebSocket server feeds a reader and a stalled peer in step. It checks that only the stalled
 * one is cut, through one overflowed signal, and that the reader still receives every numbered
 * message in order.
 */
#include "BoundedSender.h"
#include "RawWsPeer.h"
#include "WsTestClient.h"

#include <QSignalSpy>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

namespace {

// A message with its number in front, so loss and reordering show.
QByteArray numbered(int number, int size)
{
    // The fill byte cycles through 26 letters by number, so neighbouring messages differ in body
    // as well as in tag.
    QByteArray message(size, char('a' + number % 26));
    // For example, 42 gives "00000042", which overwrites the first eight bytes; the message must
    // be at least eight bytes long.
    const QByteArray tag = QByteArray::number(number).rightJustified(8, '0');
    message.replace(0, tag.size(), tag);
    return message;
}

} // namespace

class TestBoundedSender : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<QWebSocket *>(); }
    void frameBytes_data();
    void frameBytes();
    void stalledClientIsCutReaderKeepsEverything_data();
    void stalledClientIsCutReaderKeepsEverything();
};

void TestBoundedSender::frameBytes_data()
{
    QTest::addColumn<qint64>("payload");
    QTest::addColumn<qint64>("frameSize");
    QTest::addColumn<qint64>("bytes");

    // Server frames: 2 header bytes up to 125, 4 up to 65535, 10 beyond; no mask.
    QTest::newRow("empty") << qint64(0) << qint64(512 * 1024) << qint64(2);
    QTest::newRow("125 bytes") << qint64(125) << qint64(512 * 1024) << qint64(127);
    QTest::newRow("126 bytes") << qint64(126) << qint64(512 * 1024) << qint64(130);
    QTest::newRow("65535 bytes") << qint64(65535) << qint64(512 * 1024) << qint64(65539);
    QTest::newRow("65536 bytes") << qint64(65536) << qint64(512 * 1024) << qint64(65546);
    // 2010 bytes in frames of 1000 make two full frames with 4 header bytes each and one 10-byte
    // frame with 2, so the total is 2010 + 10 = 2020.
    QTest::newRow("two full frames and a short one") << qint64(2 * 1000 + 10) << qint64(1000) << qint64(2010 + 4 + 4 + 2);
}

void TestBoundedSender::frameBytes()
{
    QFETCH(qint64, payload);
    QFETCH(qint64, frameSize);
    QFETCH(qint64, bytes);
    QCOMPARE(BoundedSender::frameBytes(payload, frameSize), bytes);
}

void TestBoundedSender::stalledClientIsCutReaderKeepsEverything_data()
{
    QTest::addColumn<qint64>("clientLimit");
    QTest::addColumn<qint64>("totalLimit");

    QTest::newRow("over its own limit") << qint64(256 * 1024) << qint64(1024) * 1024 * 1024;
    // In this row the client's own limit is huge, so the cut must come from the total limit, aimed
    // at the client holding the most.
    QTest::newRow("largest when all together are over the total") << qint64(1024) * 1024 * 1024 << qint64(256 * 1024);
}

void TestBoundedSender::stalledClientIsCutReaderKeepsEverything()
{
    QFETCH(qint64, clientLimit);
    QFETCH(qint64, totalLimit);

    QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    BoundedSender sender;
    sender.setLimits(clientLimit, totalLimit);
    QList<QWebSocket *> accepted;
    connect(&server, &QWebSocketServer::newConnection, this, [&] {
        while (QWebSocket *socket = server.nextPendingConnection()) {
            // The server owns the accepted sockets, so they are deleted with it at the end of the
            // test.
            socket->setParent(&server);
            sender.addClient(socket);
            accepted.append(socket);
        }
    });

    WsTestClient reader;
    QVERIFY(reader.open(server.serverPort()));
    RawWsPeer stalled;
    QVERIFY(stalled.open(server.serverPort()));
    stalled.stall();
    QTRY_COMPARE(accepted.size(), 2);
    // Which accepted socket serves the reader is found by matching the reader's local port,
    // because the accept order is not fixed.
    QWebSocket *toReader = accepted.at(0)->peerPort() == reader.socket().localPort() ? accepted.at(0) : accepted.at(1);
    QWebSocket *toStalled = toReader == accepted.at(0) ? accepted.at(1) : accepted.at(0);
    QSignalSpy overflowed(&sender, &BoundedSender::overflowed);

    // The expected warning must name the stalled peer's port; any other warning still fails the
    // test.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Client \\(.*address 127\\.0\\.0\\.1, port %1.*\\) does not "
                                                           "take its data: .*[0-9]+.* bytes unsent")
                                                .arg(stalled.socket().localPort())));
    // Feed both at the reader's pace until the stalled one is given up; a
    // generous cap keeps a broken limit from running for ever.
    const int messageSize = 16 * 1024;
    int sent = 0;
    // The cap of 4000 rounds, 16 KiB each, bounds the loop if the limit never triggers.
    while (overflowed.isEmpty() && sent < 4000) {
        for (QWebSocket *socket : {toReader, toStalled}) {
            if (sender.hasClient(socket))
                sender.sendBinary(socket, numbered(sent, messageSize));
        }
        ++sent;
        // Waiting for the reader to drain each round keeps its backlog near zero, so only the
        // stalled client can fill a limit.
        QTRY_VERIFY_WITH_TIMEOUT(sender.isDrained(toReader), 5000);
    }
    QCOMPARE(overflowed.size(), 1);
    QCOMPARE(overflowed.at(0).at(0).value<QWebSocket *>(), toStalled);
    // The reader holds next to nothing, so nearly all of the limit is the stalled client's.
    QVERIFY(overflowed.at(0).at(1).toLongLong() > qMin(clientLimit, totalLimit) / 2);
    QVERIFY(!sender.hasClient(toStalled));
    // The cut client's socket is closed, not just dropped from the sender.
    QCOMPARE(toStalled->state(), QAbstractSocket::UnconnectedState);

    // Nobody waited for it: the reader has every message, in order, and its
    // socket's count returns to nothing.
    for (int i = 0; i < sent; ++i) {
        const QByteArray message = reader.nextBinary();
        QVERIFY2(message == numbered(i, messageSize), qPrintable(QStringLiteral("message %1").arg(i)));
    }
    QVERIFY(reader.isConnected());
    QTRY_COMPARE(sender.backlog(toReader), qint64(0));
}

QTEST_GUILESS_MAIN(TestBoundedSender)
#include "tst_bounded_sender.moc"
