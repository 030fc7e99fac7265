#include "ConsoleInput.h"
#include "log.h"

#include <QSocketNotifier>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

ConsoleInput::ConsoleInput(QObject *parent)
    : QObject(parent)
{
}

bool ConsoleInput::start()
{
    if (m_notifier)
        return true;
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0)
        return false;
    m_interactive = ::isatty(STDIN_FILENO) == 1;
    // A background job that reads its terminal would be stopped; ignoring SIGTTIN
    // turns that into a read error, after which input is simply not watched.
    std::signal(SIGTTIN, SIG_IGN);
    m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ConsoleInput::onReadable);
    return true;
}

void ConsoleInput::onReadable()
{
    // One read per notification: standard input stays blocking, as it is shared with the shell.
    char buffer[1024];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return;
        logDebug(QStringLiteral("Standard input is not readable (%1); console commands are off.")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
        doStop();
        return;
    }
    if (count == 0) {
        doStop();
        if (!m_pending.isEmpty())
            emit lineReceived(QString::fromUtf8(m_pending));
        m_pending.clear();
        emit endOfInput();
        return;
    }
    m_pending.append(buffer, int(count));
    int end = -1;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        emit lineReceived(QString::fromUtf8(line));
    }
    // A line without end that grows without bound is not a command.
    if (m_pending.size() > 4096)
        m_pending.clear();
}

void ConsoleInput::doStop()
{
    if (m_notifier)
        m_notifier->setEnabled(false);
}
