#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// Starts one of the project's programs (from TESSAN_BIN_DIR, or any path) as a
// child process, collects its standard output and error, and stops it when
// destroyed, so a failing test never leaves a program running.
class ProgramProcess
{
public:
    explicit ProgramProcess(const QString &program);
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess &) = delete;
    ProgramProcess &operator=(const ProgramProcess &) = delete;

    // Path of a program in the build's bin directory.
    static QString binPath(const QString &program);
    // A TCP port that was free a moment ago on the loopback interface.
    static quint16 freeTcpPort();
    // A UDP port that was free a moment ago.
    static quint16 freeUdpPort();

    // With `withInput`, the program's standard input stays open for writeInput().
    bool start(const QStringList &arguments, const QString &workingDirectory = QString(), bool withInput = false);
    bool writeInput(const QByteArray &bytes);
    // Waits until the collected stdout + stderr contain `text`; false on timeout or exit.
    bool waitForOutput(const QString &text, int timeoutMs = 10000);
    // Waits for the process to end by itself; false on timeout.
    bool waitForExit(int timeoutMs = 10000);
    // Terminates (then kills) the process if it still runs.
    void stop();
    // Sends a signal such as SIGTERM or SIGINT; false when the process does not run.
    bool sendSignal(int signalNumber);
    // Resident memory of the running process in KiB (VmRSS), -1 when it does not run.
    qint64 residentKiB() const;

    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    QString standardOutput();
    QString standardError();
    QString allOutput();
    QProcess &process() { return m_process; }

private:
    void collect();

    QString m_program;
    QProcess m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
};
