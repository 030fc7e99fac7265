/*
 * Turns SIGINT, SIGTERM and SIGHUP into the Qt signal terminationRequested through a self-pipe.
 * The handler only writes the signal number as one byte into a non-blocking pipe, and a socket
 * notifier on the read end runs onPipeReadable from the event loop. The pipe is static and shared
 * by the process, so install refuses while it is open. The destructor restores the default
 * handlers and closes both ends of the pipe.
 */
#include "SignalWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int s_pipe[2] = {-1, -1};
constexpr int s_signals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int signalNumber)
{
    // write can change errno, and the code the signal interrupted may still be about to read it.
    const int savedErrno = errno;
    // The signal numbers watched here fit in one char, which onPipeReadable turns back into an
    // int.
    const char byte = char(signalNumber);
    // Nothing to do if the pipe is full: a termination is pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(s_pipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
}

SignalWatcher::~SignalWatcher()
{
    if (s_pipe[0] < 0)
        return;
    delete m_notifier;
    m_notifier = nullptr;
    for (const int signalNumber : s_signals)
        std::signal(signalNumber, SIG_DFL);
    ::close(s_pipe[0]);
    ::close(s_pipe[1]);
    s_pipe[0] = -1;
    s_pipe[1] = -1;
}

bool SignalWatcher::install()
{
    if (s_pipe[0] >= 0) {
        m_lastComment = QStringLiteral("Signal handlers are already installed.");
        return false;
    }
    // Non-blocking, so neither the handler nor the read loop can hang; O_CLOEXEC keeps the pipe
    // out of programs started with exec.
    if (::pipe2(s_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        m_lastComment = QStringLiteral("Unable to create the signal pipe: %1.").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::onPipeReadable);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls that the signal interrupts are restarted instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : s_signals) {
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            m_lastComment =
                QStringLiteral("Unable to install the signal handlers: %1.").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    return true;
}

void SignalWatcher::onPipeReadable()
{
    char byte = 0;
    // Reads until the pipe is empty, which a non-blocking read reports by failing, and emits once
    // per byte, so two signals give two emissions.
    while (::read(s_pipe[0], &byte, 1) == 1)
        emit terminationRequested(int(byte));
}
