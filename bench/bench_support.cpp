/*
 * Small Linux helpers for the benchmarks: clocks read with clock_gettime, a loopback port probe,
 * per-process CPU ticks and resident memory parsed from /proc, and a wait that lets the Qt event
 * loop run instead of spinning.
 */
#include "bench_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <QTimer>

#include <ctime>
#include <unistd.h>

qint64 monoNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds from a fixed but arbitrary point; only differences between readings mean
    // anything.
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepMs(double ms)
{
    const qint64 ns = qint64(ms * 1e6);
    // Milliseconds are split into seconds and nanoseconds: 1500.5 ms gives 1 s and 500500000 ns.
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    ::nanosleep(&ts, nullptr);
}

quint16 freePort()
{
    QTcpServer probe;
    // The probe server closes on return, so the port was free but is not reserved.
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The command name sits in parentheses and may contain spaces, so the fields are split after
    // the last ')' and the space behind it.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // After the command name: state is field 0, utime field 11, stime field 12.
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

double processCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer wakeUp;
    wakeUp.setSingleShot(true);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // A coarse timer may fire a little early: armed again for what is left,
        // so the wait never blocks past the deadline.
        if (!wakeUp.isActive())
            wakeUp.start(int(qMax<qint64>(1, deadline.remainingTime())));
        // WaitForMoreEvents blocks until an event or the timer arrives, so the condition is
        // checked again after each event.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QString machineSummary()
{
    QString model = QStringLiteral("unknown processor");
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : cpuinfo.readAll().split('\n')) {
            if (line.startsWith("model name")) {
                model = QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
                break;
            }
        }
    }
    return QStringLiteral("%1, %2 online processors").arg(model).arg(::sysconf(_SC_NPROCESSORS_ONLN));
}
