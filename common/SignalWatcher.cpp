/*
 * Turns chosen signals into a Qt signal on the event loop. The handler writes the signal number as
 * one byte into a non-blocking pipe, and a socket notifier on the pipe's read end wakes the loop,
 * where onPipeReadable drains the pipe and emits terminationRequested. The pipe ends and the
 * received flag are file-level state shared by the handler and the instance, so install refuses a
 * second call while the pipe is open. After a successful install, the destructor restores the
 * default actions and closes the pipe.
 */
#include "SignalWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int s_pipe[2] = {-1, -1};
volatile sig_atomic_t s_received = 0;

void onSignal(int signalNumber)
{
    // A second signal finds the flag set by the first, so the default action is restored and the
    // signal is raised again, which ends the process.
    if (s_received) {
        // Blocked while this handler runs, so it strikes as soon as the handler returns.
        ::signal(signalNumber, SIG_DFL);
        ::raise(signalNumber);
        return;
    }
    s_received = 1;
    // The write may change errno, and the interrupted code may still be reading its own errno.
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(s_pipe[1], &byte, 1);
    errno = savedErrno;
}

QString errorText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
}

SignalWatcher::~SignalWatcher()
{
    if (m_signals.isEmpty())
        return;
    for (const int signalNumber : qAsConst(m_signals))
        ::signal(signalNumber, SIG_DFL);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(s_pipe[0]);
    ::close(s_pipe[1]);
    s_pipe[0] = -1;
    s_pipe[1] = -1;
    s_received = 0;
}

bool SignalWatcher::install(const QList<int> &signalNumbers)
{
    if (s_pipe[0] >= 0) {
        m_lastComment = QStringLiteral("Signal handlers are already installed.");
        return false;
    }
    // Non-blocking, so the handler's write never blocks on a full pipe and the drain loop ends
    // when the pipe is empty.
    if (::pipe2(s_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        m_lastComment = QStringLiteral("Unable to create the signal pipe: %1.").arg(errorText());
        return false;
    }
    m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::onPipeReadable);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : signalNumbers) {
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            m_lastComment = QStringLiteral("Unable to install the handler of %1: %2.")
                                .arg(signalName(signalNumber), errorText());
            return false;
        }
        m_signals.append(signalNumber);
    }
    return true;
}

QString SignalWatcher::signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: return QString::number(signalNumber);
    }
}

void SignalWatcher::onPipeReadable()
{
    char byte = 0;
    // Each byte is one signal number: a byte of 15 emits terminationRequested(15).
    while (::read(s_pipe[0], &byte, 1) == 1)
        emit terminationRequested(int(byte));
}
