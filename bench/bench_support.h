#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

// Helpers shared by the benchmarks: ports, process figures from /proc, waiting.

// Monotonic clock in nanoseconds.
qint64 monoNs();

// Sleeps the calling thread, no event processing.
void sleepMs(double ms);

// A TCP port on the loopback interface that was free a moment ago; 0 if none.
quint16 freePort();

// User plus system CPU time of a process in clock ticks (sysconf(_SC_CLK_TCK)); -1 if unknown.
qint64 cpuTicks(qint64 pid);

// Resident set size of a process in KiB; -1 if unknown.
qint64 residentKiB(qint64 pid);

// CPU time used by this process so far, in seconds.
double processCpuSeconds();

// Sleeps in the event loop (no busy waiting, so the benchmark does not steal
// the measured processes' CPU) until the condition holds or the time is up.
bool waitFor(const std::function<bool()> &condition, int timeoutMs);

// "model name" of the first processor and the number of online processors.
QString machineSummary();
