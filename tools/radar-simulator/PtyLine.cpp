/*
 * Creates a raw pseudo-terminal with a non-blocking master, forwards whatever arrives on the
 * master through dataReceived, and writes outgoing bytes in one of two ways. By default it drops
 * what nobody has read; when lossless, it keeps unwritten bytes in m_pending until a write
 * notifier reports room. An optional symbolic link names the slave side; it is replaced atomically
 * and removed only while it still points here. A failure during open closes both descriptors,
 * leaving the line closed with the reason in lastComment.
 */
#include "PtyLine.h"
#include "log.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool setFlag(int fd, int getCommand, int setCommand, int flag)
{
    const int flags = ::fcntl(fd, getCommand);
    return flags >= 0 && ::fcntl(fd, setCommand, flags | flag) == 0;
}

} // namespace

PtyLine::PtyLine(QObject *parent)
    : IRadarLine(parent)
{
}

PtyLine::~PtyLine()
{
    removeLink();
    doClose();
}

bool PtyLine::open()
{
    if (isOpen())
        return doFail(QStringLiteral("The line is already open."));

    char name[256] = {};
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return doFail(QStringLiteral("Unable to create a pseudo-terminal: %1.").arg(errnoText(errno)));
    // Stored before any later step, so failOpen's doClose can release both descriptors.
    m_master = master;
    m_slave = slave;
    m_slaveName = QString::fromLocal8Bit(name);

    const auto failOpen = [this](const QString &what) {
        // The message is built before doClose, whose close calls may change errno.
        const QString comment = QStringLiteral("%1: %2.").arg(what, errnoText(errno));
        doClose();
        return doFail(comment);
    };
    // Raw line: no echo, no line editing, no character translation, like a serial port.
    termios tio{};
    if (::tcgetattr(m_slave, &tio) != 0)
        return failOpen(QStringLiteral("Unable to read the line settings"));
    ::cfmakeraw(&tio);
    if (::tcsetattr(m_slave, TCSANOW, &tio) != 0)
        return failOpen(QStringLiteral("Unable to make the line raw"));
    if (!setFlag(m_master, F_GETFL, F_SETFL, O_NONBLOCK))
        return failOpen(QStringLiteral("Unable to make the line non-blocking"));
    if (!setFlag(m_master, F_GETFD, F_SETFD, FD_CLOEXEC) || !setFlag(m_slave, F_GETFD, F_SETFD, FD_CLOEXEC))
        return failOpen(QStringLiteral("Unable to keep the line from child processes"));

    m_notifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &PtyLine::onMasterReadable);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    // Kept off until a lossless write is refused for lack of room, since a writable master would
    // otherwise fire it continually.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] {
        // There is no caller to report to here, so the failure is logged; doWritePending has
        // already discarded the waiting bytes.
        if (!doWritePending())
            logError(QStringLiteral("%1 Bytes waiting for the line are lost.").arg(lastComment()));
    });
    return true;
}

bool PtyLine::createLink(const QString &path)
{
    if (!isOpen())
        return doFail(QStringLiteral("The line is not open."));
    const QByteArray target = QFile::encodeName(m_slaveName);
    const QByteArray link = QFile::encodeName(path);
    struct stat status {};
    // lstat examines the link itself rather than its target, so an old link to a vanished
    // pseudo-terminal is still recognised and replaced.
    if (::lstat(link.constData(), &status) == 0) {
        if (!S_ISLNK(status.st_mode))
            return doFail(QStringLiteral("\"%1\" exists and is not a symbolic link; it is left alone.").arg(path));
    } else if (errno != ENOENT) {
        return doFail(QStringLiteral("Unable to inspect \"%1\": %2.").arg(path, errnoText(errno)));
    }

    // Replace an old link atomically: make the new one beside it, then rename it over.
    const QByteArray temporary = link + ".new-" + QByteArray::number(qint64(::getpid()));
    ::unlink(temporary.constData());
    // The temporary name carries the process id, so separate processes linking the same path do
    // not collide; any leftover of that name is unlinked first.
    if (::symlink(target.constData(), temporary.constData()) != 0)
        return doFail(QStringLiteral("Unable to create the link \"%1\": %2.").arg(path, errnoText(errno)));
    // rename replaces an existing link in one step, so the path is never missing; on failure errno
    // is saved before the temporary link is removed.
    if (::rename(temporary.constData(), link.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return doFail(QStringLiteral("Unable to create the link \"%1\": %2.").arg(path, errnoText(error)));
    }
    m_linkPath = path;
    return true;
}

void PtyLine::removeLink()
{
    if (m_linkPath.isEmpty())
        return;
    const QString path = m_linkPath;
    // Cleared before any check, so removal is tried only once even when it fails.
    m_linkPath.clear();
    const QByteArray link = QFile::encodeName(path);
    char target[4096] = {};
    const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
    // A failed readlink (link gone, or not a link) is treated like a link to another path. The
    // returned length bounds the text, which is why the buffer keeps one byte spare.
    if (length < 0 || QFile::decodeName(QByteArray(target, int(length))) != m_slaveName) {
        logWarning(QStringLiteral("Link %1 no longer points to this line; it is left alone.").arg(highlight(path)));
        return;
    }
    if (::unlink(link.constData()) != 0) {
        logWarning(QStringLiteral("Unable to remove the link %1: %2.").arg(highlight(path), errnoText(errno)));
        return;
    }
    logInfo(QStringLiteral("Link %1 removed.").arg(highlight(path)));
}

bool PtyLine::write(const QByteArray &bytes)
{
    if (!isOpen())
        return doFail(QStringLiteral("The line is not open."));

    if (m_lossless) {
        m_pending.append(bytes);
        return doWritePending();
    }

    int unread = 0;
    // FIONREAD on the slave counts bytes written here that the other program has not yet read; at
    // s_maxUnreadBytes or more they are discarded before writing.
    if (::ioctl(m_slave, FIONREAD, &unread) == 0 && unread >= s_maxUnreadBytes)
        doDropUnread();

    // At most two tries. A partial write counts as a refusal: the dropped bytes include its head,
    // and the packet is written again whole.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t written = -1;
        do {
            written = ::write(m_master, bytes.constData(), size_t(bytes.size()));
        } while (written < 0 && errno == EINTR);
        if (written == bytes.size())
            return true;
        if (written < 0 && errno != EAGAIN)
            return doFail(QStringLiteral("Unable to write to the line: %1.").arg(errnoText(errno)));
        // The line is full, so nobody reads it: drop what waits (with any part of
        // these bytes that got in) and write them again, whole.
        doDropUnread();
    }
    return doFail(QStringLiteral("The line does not take %1 bytes.").arg(bytes.size()));
}

// The count is not used; more bytes are taken only once no lossless bytes wait.
bool PtyLine::canTake(int) const
{
    // The kernel's count of unread bytes lags behind the writes, so only a refused
    // write tells that the line is full.
    return isOpen() && m_pending.isEmpty();
}

bool PtyLine::doWritePending()
{
    while (!m_pending.isEmpty()) {
        // Removes each written part and goes on until everything is out or the master reports it
        // is full.
        const ssize_t written = ::write(m_master, m_pending.constData(), size_t(m_pending.size()));
        if (written > 0) {
            m_pending.remove(0, int(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // Full: the bytes stay in m_pending, the write notifier resumes once there is room, and
        // this counts as success.
        if (written == 0 || errno == EAGAIN) {
            m_writeNotifier->setEnabled(true);
            return true;
        }
        const int error = errno;
        m_pending.clear();
        m_writeNotifier->setEnabled(false);
        return doFail(QStringLiteral("Unable to write to the line: %1.").arg(errnoText(error)));
    }
    m_writeNotifier->setEnabled(false);
    return true;
}

void PtyLine::onMasterReadable()
{
    QByteArray data;
    char buffer[4096];
    // Reads until the master has no more (EAGAIN, as it is non-blocking), so a single signal
    // carries everything that arrived.
    for (;;) {
        const ssize_t count = ::read(m_master, buffer, sizeof buffer);
        if (count > 0) {
            data.append(buffer, int(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN) {
            const int error = errno;
            // Without this the notifier would fire again at once, for ever.
            m_notifier->setEnabled(false);
            logError(QStringLiteral("Reading the line failed: %1. Commands are no longer received.").arg(errnoText(error)));
        }
        break;
    }
    if (!data.isEmpty())
        emit dataReceived(data);
}

void PtyLine::doDropUnread()
{
    // TCIFLUSH on the slave discards bytes written to the master that the slave side has not yet
    // read.
    if (::tcflush(m_slave, TCIFLUSH) != 0) {
        logWarning(QStringLiteral("Unable to drop unread line bytes: %1.").arg(errnoText(errno)));
        return;
    }
    if (!m_dropReported) {
        m_dropReported = true;
        logInfo(QStringLiteral("Nobody reads the line: bytes not read in time are dropped, "
                               "as on a serial line without a listener."));
    }
}

void PtyLine::doClose()
{
    // The notifiers are deleted before their descriptors are closed; resetting both to -1 makes
    // isOpen false and a repeated call harmless.
    delete m_notifier;
    m_notifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    m_master = -1;
    m_slave = -1;
}
