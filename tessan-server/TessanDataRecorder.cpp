/*
 * Writes each recorded message as one hex line into a file whose name comes from the clock, and
 * opens a new file when the hour or the date changes. Every recordData call goes through
 * doOpenFile, which closes the old file on a new hour and opens the file when none is open. A
 * repeating timer flushes the buffered writes, and close() flushes the file as well. One m_failing
 * flag, shared by doReportFailure and doReportSuccess, makes a run of failed writes log one
 * warning and one recovery message.
 */
#include "TessanDataRecorder.h"
#include "log.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

namespace {

// Default clock, and the fallback setClock uses when it is given an empty function, so m_clock can
// always be called.
QDateTime localNow()
{
    return QDateTime::currentDateTime();
}

} // namespace

TessanDataRecorder::TessanDataRecorder(QObject *parent)
    : QObject(parent)
    , m_fileTime(QDate(1, 1, 1), QTime(0, 0))
    , m_flushTimer(new QTimer(this))
    , m_directory(defaultDirectory())
    , m_clock(&localNow)
{
    connect(m_flushTimer, &QTimer::timeout, this, &TessanDataRecorder::doFlushFile);
    // Runs from construction whether or not a file is open; doFlushFile does nothing while the
    // file is closed.
    m_flushTimer->start(s_flushIntervalMs);
}

TessanDataRecorder::~TessanDataRecorder()
{
    m_flushTimer->stop();
    if (m_file.isOpen())
        m_file.close();
}

QString TessanDataRecorder::defaultDirectory()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("records"));
}

QString TessanDataRecorder::directory() const
{
    return m_directory;
}

void TessanDataRecorder::setDirectory(const QString &path)
{
    m_directory = path;
}

void TessanDataRecorder::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(&localNow);
}

QString TessanDataRecorder::currentFilePath() const
{
    return m_file.isOpen() ? m_file.fileName() : QString();
}

void TessanDataRecorder::close()
{
    if (!m_file.isOpen())
        return;
    const QString path = m_file.fileName();
    // Flushes through doFlushFile first, so a flush that fails during close is reported the same
    // way as a timed flush.
    doFlushFile();
    m_file.close();
    logInfo(QStringLiteral("Record file (%1) closed.").arg(highlight(path)));
}

void TessanDataRecorder::recordData(const QByteArray &data, void *clientId)
{
    Q_UNUSED(clientId)
    if (!doOpenFile())
        return;
    // Each byte becomes two lower-case hex digits, so the bytes 0x01 0xab 0xff are written as the
    // 7 characters "01abff" and a newline.
    const QByteArray line = data.toHex() + '\n';
    // A short write counts as a failure: the message is lost, but the file stays open for the next
    // message.
    if (m_file.write(line) != line.size()) {
        doReportFailure(m_file.fileName(), m_file.errorString());
        return;
    }
    // Only the first good write after a failure logs anything; it clears m_failing.
    doReportSuccess(m_file.fileName());
}

void TessanDataRecorder::doFlushFile()
{
    if (m_file.isOpen() && !m_file.flush())
        doReportFailure(m_file.fileName(), m_file.errorString());
}

bool TessanDataRecorder::doOpenFile()
{
    const QDateTime now = m_clock();
    // Example: if the file time is 10:59:58, a message at 10:59:59 on the same day goes to the
    // same file, and one at 11:00:01 opens a file named 11-00-01, not 11-00-00.
    if (now.date() != m_fileTime.date() || now.time().hour() != m_fileTime.time().hour()) {
        m_fileTime = now;
        if (m_file.isOpen())
            m_file.close();
    }
    if (m_file.isOpen())
        return true;

    QDir directory(m_directory);
    // Creates the directory and any parents it needs. On failure the message is dropped, and the
    // next message tries again.
    if (!directory.mkpath(QStringLiteral("."))) {
        doReportFailure(m_directory, QStringLiteral("the directory cannot be created"));
        return false;
    }
    const QString name = QStringLiteral("tessan_record_%1.txt")
                             .arg(m_fileTime.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));
    m_file.setFileName(directory.filePath(name));
    // Append keeps the contents when the same name is opened again within the hour, for example
    // after close(), because m_fileTime has not changed.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        doReportFailure(m_file.fileName(), m_file.errorString());
        return false;
    }
    logInfo(QStringLiteral("Recording raw data to file (%1).").arg(highlight(m_file.fileName())));
    return true;
}

// One warning when recording starts failing, not one per dropped message.
void TessanDataRecorder::doReportFailure(const QString &path, const QString &reason)
{
    if (m_failing)
        return;
    m_failing = true;
    logWarning(QStringLiteral("Unable to record raw data to (%1): %2. "
                              "Messages are not recorded until this is resolved.")
                   .arg(highlight(path), reason));
}

void TessanDataRecorder::doReportSuccess(const QString &path)
{
    if (!m_failing)
        return;
    m_failing = false;
    logInfo(QStringLiteral("Recording raw data to (%1) works again.").arg(highlight(path)));
}
