/*
 * Checks TessanDataRecorder, which writes each recorded message as one hex line into files that
 * rotate by the hour and are named after the time of their first message. Tests point the recorder
 * at a temporary directory, inject a clock where time matters, then read the files back with
 * linesOf and filesIn and compare the whole directory. Others cover appending by a later recorder,
 * explicit flushing, a directory that cannot be created and the default directory.
 */
#include "RadarPacketBuilder.h"
#include "TessanDataRecorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Times = QList<QDateTime>;
using Files = QMap<QString, QStringList>;

// Registers the file map type so it can be a QTest data column.
Q_DECLARE_METATYPE(Files)

namespace {

QDateTime at(int day, int hour, int minute, int second)
{
    // Local time with no zone given; only day, hour, minute and second vary between calls.
    return QDateTime(QDate(2024, 3, day), QTime(hour, minute, second));
}

QString fileNameOf(const QDateTime &time)
{
    // The file name the recorder is expected to choose for a file whose first message came at this
    // time.
    return QStringLiteral("tessan_record_%1.txt").arg(time.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));
}

QStringList linesOf(const QString &path)
{
    QFile file(path);
    // An unreadable file becomes a single marker line, so the comparison fails visibly instead of
    // silently.
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<unreadable>")};
    const QString text = QString::fromLatin1(file.readAll());
    QStringList lines = text.split(QLatin1Char('\n'));
    // A file ending in a line feed leaves one empty last piece, which is dropped; otherwise a
    // marker line is appended, so a missing final line feed also fails comparisons.
    if (lines.last().isEmpty())
        lines.removeLast();
    else
        lines.append(QStringLiteral("<no final line feed>"));
    return lines;
}

Files filesIn(const QString &directory)
{
    Files files;
    // File names sorted by name; the map keys are sorted too, so comparisons do not depend on
    // directory order.
    const QStringList names = QDir(directory).entryList(QDir::Files, QDir::Name);
    for (const QString &name : names)
        files.insert(name, linesOf(QDir(directory).filePath(name)));
    return files;
}

// Collects warning and info lines, for counting the recorder's reports.
struct LogCapture
{
    // Static because a QtMessageHandler is a plain function pointer and cannot reach an instance.
    static QStringList lines;
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // Only warnings and info lines are kept, prefixed W or I; other message types are ignored.
        if (type == QtWarningMsg || type == QtInfoMsg)
            lines.append(QStringLiteral("%1 %2").arg(type == QtWarningMsg ? 'W' : 'I').arg(message));
    }
    // Installs the handler and clears lines from an earlier capture; the destructor puts back the
    // previous handler, so captures must not overlap.
    LogCapture() : previous(qInstallMessageHandler(&LogCapture::handler)) { lines.clear(); }
    ~LogCapture() { qInstallMessageHandler(previous); }
    QtMessageHandler previous;
};
QStringList LogCapture::lines;

} // namespace

class TestRecorder : public QObject
{
    Q_OBJECT

private slots:
    void rotation_data();
    void rotation();
    void secondRecorderAppends();
    void flushReachesDisk();
    void failureReportedOnce();
    void defaultDirectoryBesideExecutable();
};

void TestRecorder::rotation_data()
{
    QTest::addColumn<Times>("times");
    QTest::addColumn<Files>("files");

    // Message i is the stamp of its moment followed by the byte i, so lines show where each went.
    const auto line = [](const QDateTime &time, int i) {
        return QString::fromLatin1((RadarPacketBuilder::stamp(time) + char(i)).toHex());
    };

    const Times sameHour{at(5, 14, 10, 0), at(5, 14, 59, 59)};
    QTest::newRow("same hour, one file") << sameHour
        << Files{{fileNameOf(sameHour[0]), {line(sameHour[0], 0), line(sameHour[1], 1)}}};

    // 14:59:59 and 15:00:00 fall in different hours, so the second message opens a new file named
    // after its own time.
    const Times boundary{at(5, 14, 59, 59), at(5, 15, 0, 0), at(5, 15, 30, 0)};
    QTest::newRow("across an hour boundary") << boundary
        << Files{{fileNameOf(boundary[0]), {line(boundary[0], 0)}},
                 {fileNameOf(boundary[1]), {line(boundary[1], 1), line(boundary[2], 2)}}};

    const Times days{at(5, 14, 10, 0), at(6, 14, 10, 0)};
    QTest::newRow("same hour on two days") << days
        << Files{{fileNameOf(days[0]), {line(days[0], 0)}}, {fileNameOf(days[1]), {line(days[1], 1)}}};

    // Nothing is recorded at 10 o'clock, so only two files exist, and the first is named after
    // 09:00:01, its first message, not the start of the hour.
    const Times idleHour{at(5, 9, 0, 1), at(5, 11, 0, 0)};
    QTest::newRow("an hour without messages has no file") << idleHour
        << Files{{fileNameOf(idleHour[0]), {line(idleHour[0], 0)}}, {fileNameOf(idleHour[1]), {line(idleHour[1], 1)}}};
}

void TestRecorder::rotation()
{
    QFETCH(Times, times);
    QFETCH(Files, files);

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    {
        TessanDataRecorder recorder;
        // A records subdirectory that does not exist yet, so the recorder has to create it.
        recorder.setDirectory(directory.filePath(QStringLiteral("records")));
        QDateTime now;
        // The clock reads now by reference, so each message is recorded at its own time from the
        // row.
        recorder.setClock([&now] { return now; });
        for (int i = 0; i < times.size(); ++i) {
            now = times.at(i);
            recorder.recordData(RadarPacketBuilder::stamp(now) + char(i), nullptr);
        }
    }
    QCOMPARE(filesIn(directory.filePath(QStringLiteral("records"))), files);
}

void TestRecorder::secondRecorderAppends()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QDateTime now = at(5, 14, 7, 9);
    const QByteArray stampAnd1122 = RadarPacketBuilder::stamp(now) + QByteArray::fromHex("1122");

    // Two recorders, one after the other, at the same time; the second records an empty message
    // into the same file.
    for (const QByteArray &message : {stampAnd1122, QByteArray()}) {
        TessanDataRecorder recorder;
        recorder.setDirectory(directory.path());
        recorder.setClock([now] { return now; });
        recorder.recordData(message, nullptr);
    }

    // The line is a literal hex prefix, then the hex of stamp bytes 3 to 11, then 1122; the empty
    // second message adds an empty line after it.
    const QString expectedLine = QStringLiteral("234454") + QString::fromLatin1(stampAnd1122.mid(3, 9).toHex())
        + QStringLiteral("1122");
    QCOMPARE(filesIn(directory.path()),
             (Files{{QStringLiteral("tessan_record_2024-03-05_14-07-09.txt"), {expectedLine, QString()}}}));
}

void TestRecorder::flushReachesDisk()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    TessanDataRecorder recorder;
    recorder.setDirectory(directory.path());
    // No clock is set, so the file name is not known in advance; only the path the recorder
    // reports is used.
    recorder.recordData(QByteArray::fromHex("0a0b"), nullptr);
    const QString path = recorder.currentFilePath();
    QVERIFY(!path.isEmpty());

    // Flushing makes the buffered line readable while the recorder is still alive.
    recorder.doFlushFile();
    QCOMPARE(linesOf(path), QStringList{QStringLiteral("0a0b")});
}

void TestRecorder::failureReportedOnce()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    // A regular file where the directory should be: no directory can be made below it.
    const QString blocker = directory.filePath(QStringLiteral("blocker"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString recordsPath = blocker + QStringLiteral("/records");

    // Installed before the recorder is made, so its first report is caught.
    LogCapture capture;
    TessanDataRecorder recorder;
    recorder.setDirectory(recordsPath);
    // Five failed writes, yet exactly one warning, naming the directory that could not be used.
    for (int i = 0; i < 5; ++i)
        recorder.recordData("lost", nullptr);

    QCOMPARE(capture.lines.size(), 1);
    QVERIFY2(capture.lines.at(0).startsWith(QStringLiteral("W Unable to record raw data to")), qPrintable(capture.lines.at(0)));
    QVERIFY(capture.lines.at(0).contains(recordsPath));

    // With the blocking file gone the directory can be made; recovery is reported by two info
    // lines and then recording goes on quietly.
    QVERIFY(QFile::remove(blocker));
    recorder.recordData("kept", nullptr);
    recorder.recordData("kept too", nullptr);
    QCOMPARE(capture.lines.size(), 3);
    QVERIFY2(capture.lines.at(1).startsWith(QStringLiteral("I Recording raw data to file")), qPrintable(capture.lines.at(1)));
    QVERIFY2(capture.lines.at(2).startsWith(QStringLiteral("I Recording raw data to")), qPrintable(capture.lines.at(2)));
    QVERIFY(capture.lines.at(2).endsWith(QStringLiteral("works again.")));

    recorder.doFlushFile();
    // Only the two messages recorded after recovery are in the file; the lost ones are not.
    QCOMPARE(linesOf(recorder.currentFilePath()),
             (QStringList{QString::fromLatin1(QByteArray("kept").toHex()), QString::fromLatin1(QByteArray("kept too").toHex())}));
}

void TestRecorder::defaultDirectoryBesideExecutable()
{
    TessanDataRecorder recorder;
    QCOMPARE(recorder.directory(), QCoreApplication::applicationDirPath() + QStringLiteral("/records"));
}

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
