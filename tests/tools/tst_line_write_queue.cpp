/*
 * Checks that LineWriteQueue sends each packet's pieces in order with their gaps, without mixing
 * pieces of different packets, and that write failures are logged once per run of failures.
 * RecordingLine is an IRadarLine that keeps every write with its time in microseconds and fails on
 * demand. collectWarnings captures warning and info messages with colour codes removed.
 */
#include "IRadarLine.h"
#include "LineWriteQueue.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

namespace {

// A line that keeps what is written to it and when.
class RecordingLine : public IRadarLine
{
public:
    RecordingLine() { m_clock.start(); }

    bool open() override { return true; }
    QString name() const override { return QStringLiteral("recording"); }
    bool write(const QByteArray &bytes) override
    {
        writes.append(bytes);
        times.append(m_clock.nsecsElapsed() / 1000);
        // When failing is set, the write is still recorded and then reported through doFail with a
        // fixed text.
        return !failing || doFail(QStringLiteral("The line is gone."));
    }
    void setLossless(bool) override {}
    bool canTake(int) const override { return true; }

    QByteArrayList writes;
    QVector<qint64> times; // µs
    bool failing = false;

private:
    QElapsedTimer m_clock;
};

QStringList s_warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Removes SGR colour sequences so the compared text does not depend on whether colour is on.
    static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*m"));
    if (type == QtWarningMsg || type == QtInfoMsg)
        s_warnings.append(QString(message).remove(colour));
}

} // namespace

class TestLineWriteQueue : public QObject
{
    Q_OBJECT

private slots:
    void packetsNeverInterleave();
    void failuresReportedOncePerRun();
};

void TestLineWriteQueue::packetsNeverInterleave()
{
    RecordingLine line;
    LineWriteQueue queue(&line);
    // The second number of each piece is its gap; each packet's first piece has 0.
    queue.enqueue({{"A1", 0}, {"A2", 3}, {"A3", 3}}, QStringLiteral("data"));
    queue.enqueue({{"B", 0}}, QStringLiteral("response"));
    queue.enqueue({{"C1", 0}, {"C2", 2}}, QStringLiteral("data"));

    // Only the first piece went out at once; the rest waits behind its gap.
    QCOMPARE(line.writes, QByteArrayList({"A1"}));
    QVERIFY(!queue.isIdle());
    // The packet in progress still counts, so A, B and C make three.
    QCOMPARE(queue.pendingPackets(), 3);

    // QTRY_VERIFY runs the event loop until the queue drains or its default timeout runs out.
    QTRY_VERIFY(queue.isIdle());
    // The response B waits for all of packet A, so packets never interleave.
    QCOMPARE(line.writes, QByteArrayList({"A1", "A2", "A3", "B", "C1", "C2"}));
    QCOMPARE(queue.pendingPackets(), 0);
    // Only lower bounds are checked, for A2's gap here and C2's below, since timers may fire late.
    const qint64 gapUs = line.times.at(1) - line.times.at(0);
    QVERIFY2(gapUs >= 1500, qPrintable(QString::number(gapUs)));
    QVERIFY(line.times.at(5) - line.times.at(4) >= 1000);

    // A whole packet on an idle queue goes out at once.
    queue.enqueue({{"D", 0}}, QStringLiteral("data"));
    QCOMPARE(line.writes.constLast(), QByteArray("D"));
    QVERIFY(queue.isIdle());
}

void TestLineWriteQueue::failuresReportedOncePerRun()
{
    RecordingLine line;
    LineWriteQueue queue(&line);
    s_warnings.clear();
    // The handler is put back before the comparison, so QTest's own output is not captured.
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    line.failing = true;
    queue.enqueue({{"A", 0}}, QStringLiteral("data"));
    queue.enqueue({{"B", 0}}, QStringLiteral("response"));
    line.failing = false;
    queue.enqueue({{"C", 0}}, QStringLiteral("data"));
    queue.enqueue({{"D", 0}}, QStringLiteral("data"));
    qInstallMessageHandler(previous);

    // The two failing packets give one warning, naming the first packet's kind. The first success
    // after them gives one recovery note, and the later success gives nothing.
    QCOMPARE(s_warnings, QStringList({QStringLiteral("#EUnable to send a data packet: The line is gone."),
                                      QStringLiteral("Writing to the line works again.")}));
}

QTEST_GUILESS_MAIN(TestLineWriteQueue)
#include "tst_line_write_queue.moc"
