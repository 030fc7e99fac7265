/*
 * Wraps a QProcess for one program. The constructor resolves the binary, start() launches it, and
 * the wait methods poll in 20 ms slices while processing Qt events, appending output to the two
 * buffers through collect(). Output is only ever appended, so text matched once by waitForOutput()
 * stays matched for later calls. The destructor calls stop().
 */
#include "ProgramProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>
#include <QUdpSocket>

#include <csignal>

// A name containing a slash is used as a path as it stands; a bare name is looked up with
// binPath().
ProgramProcess::ProgramProcess(const QString &program)
    : m_program(program.contains(QLatin1Char('/')) ? program : binPath(program))
{
}

ProgramProcess::~ProgramProcess()
{
    stop();
}

QString ProgramProcess::binPath(const QString &program)
{
    QString dir = qEnvironmentVariable("TESSAN_BIN_DIR");
    // Without TESSAN_BIN_DIR, the bin directory next to the test executable's directory is used.
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin");
    return QDir(dir).absoluteFilePath(program);
}

quint16 ProgramProcess::freeTcpPort()
{
    QTcpServer probe;
    // Port 0 lets the system choose one; the probe closes when it goes out of scope, freeing the
    // port for the caller, and 0 is returned when listening fails.
    if (!probe.listen(QHostAddress::Any, 0))
        return 0;
    return probe.serverPort();
}

quint16 ProgramProcess::freeUdpPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::Any), 0))
        return 0;
    return probe.localPort();
}

bool ProgramProcess::start(const QStringList &arguments, const QString &workingDirectory, bool withInput)
{
    if (!workingDirectory.isEmpty())
        m_process.setWorkingDirectory(workingDirectory);
    m_process.setProgram(m_program);
    m_process.setArguments(arguments);
    // With ReadOnly, QProcess closes the child's standard input; ReadWrite keeps it open for
    // writeInput().
    m_process.start(withInput ? QIODevice::ReadWrite : QIODevice::ReadOnly);
    return m_process.waitForStarted(10000);
}

bool ProgramProcess::writeInput(const QByteArray &bytes)
{
    return m_process.write(bytes) == bytes.size() && m_process.waitForBytesWritten(5000);
}

void ProgramProcess::collect()
{
    m_stdout += m_process.readAllStandardOutput();
    m_stderr += m_process.readAllStandardError();
}

bool ProgramProcess::waitForOutput(const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        collect();
        // Checked before the exit test, so a program that printed the text and then ended still
        // counts as a match.
        if (allOutput().contains(text))
            return true;
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
            return false;
        m_process.waitForReadyRead(20);
        QCoreApplication::processEvents();
    }
}

bool ProgramProcess::waitForExit(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired())
            return false;
        m_process.waitForFinished(20);
        collect();
        QCoreApplication::processEvents();
    }
    // A last collect picks up output written just before the process ended.
    collect();
    return true;
}

void ProgramProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // Up to 5 s for a clean end after terminate(), then kill() and another 5 s.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    collect();
}

bool ProgramProcess::sendSignal(int signalNumber)
{
    const qint64 pid = m_process.processId();
    return pid > 0 && ::kill(pid_t(pid), signalNumber) == 0;
}

qint64 ProgramProcess::residentKiB() const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
    // VmRSS is read from the Linux proc status file; a missing process, file or line gives -1.
    if (m_process.processId() <= 0 || !status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression rss(QStringLiteral("^VmRSS:\\s+(\\d+) kB"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = rss.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

QString ProgramProcess::standardOutput()
{
    collect();
    return QString::fromUtf8(m_stdout);
}

QString ProgramProcess::standardError()
{
    collect();
    return QString::fromUtf8(m_stderr);
}

QString ProgramProcess::allOutput()
{
    collect();
    return QString::fromUtf8(m_stdout) + QString::fromUtf8(m_stderr);
}
