/*
 * Accepts TCP connections itself, screens them and hands the admitted ones to a QWebSocketServer.
 * startListening() opens the port, turns Qt's own accepting off and watches the descriptor with a
 * notifier. onAcceptReady() accepts in batches and passes each socket to doAdmit(), which checks
 * the allow list and the connection limit, tracks the socket until it disconnects or is destroyed,
 * and aborts it if its handshake stalls. When accepting fails for lack of resources, the notifier
 * is disabled and a single-shot timer turns it back on. Warnings go through doMayReport(), which
 * limits each kind of warning, and for some kinds each peer, to one line per interval.
 */
#include "LowDelayListener.h"
#include "log.h"

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Accepted in one go before the event loop gets a turn again.
constexpr int s_acceptBatch = 32;
// Peers remembered for the once-a-minute reports; beyond, further peers go unreported.
constexpr int s_maxReportKeys = 256;

} // namespace

LowDelayListener::LowDelayListener(QWebSocketServer *server, QObject *parent)
    : QTcpServer(parent)
    , m_server(server)
    , m_resumeTimer(new QTimer(this))
    , m_maxConnectionsName(QStringLiteral("the connection limit"))
    , m_allowedName(QStringLiteral("the allowed clients"))
{
    // One-shot, so each resource failure starts exactly one pause. The lambda re-enables the
    // notifier only if it still exists, since stopListening() deletes it.
    m_resumeTimer->setSingleShot(true);
    m_resumeTimer->setInterval(s_acceptPauseMs);
    connect(m_resumeTimer, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
    });
    // m_clock is the time base for the report intervals in doMayReport().
    m_clock.start();
}

LowDelayListener::~LowDelayListener()
{
    stopListening();
}

void LowDelayListener::setMaxConnections(int count, const QString &settingName)
{
    m_maxConnections = count;
    m_maxConnectionsName = settingName;
}

void LowDelayListener::setAllowedClients(const AddressAllowList &allowed, const QString &settingName)
{
    m_allowed = allowed;
    m_allowedName = settingName;
}

bool LowDelayListener::startListening(const QHostAddress &address, quint16 port)
{
    // Starting again while already listening fails without touching the open port.
    if (m_notifier || !listen(address, port))
        return false;
    // Qt 5 keeps the first error of a listening socket for good: once an EAGAIN
    // has ended a round of accepts, EMFILE counts as temporary and is retried
    // in a tight loop; had EMFILE come first, accepting would stop for good. So
    // Qt's accepting stays off, and this class accepts by itself.
    pauseAccepting();
    // The notifier watches the listening descriptor Qt opened, so read readiness means a
    // connection is waiting.
    m_notifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LowDelayListener::onAcceptReady);
    return true;
}

void LowDelayListener::stopListening()
{
    // Stopping the timer first means no pending pause outlives the stop; the notifier is deleted
    // before close() so it never watches a closed descriptor.
    m_resumeTimer->stop();
    delete m_notifier;
    m_notifier = nullptr;
    close();
}

void LowDelayListener::onAcceptReady()
{
    // At most 32 accepts per wake-up keep other events running. The loop also ends as soon as
    // doPauseAccepting() has disabled the notifier.
    for (int i = 0; i < s_acceptBatch && m_notifier && m_notifier->isEnabled(); ++i) {
        // SOCK_CLOEXEC keeps the descriptor out of child processes. The peer address is read later
        // from the socket, so none is requested here.
        const int descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0) {
            const int error = errno;
            // The queue is empty; the notifier fires again when a new connection arrives.
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            // Errors of one pending connection, which is gone: take the next.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM || error == ENETDOWN
                || error == ENETUNREACH || error == EHOSTDOWN || error == EHOSTUNREACH || error == ENONET
                || error == ENOPROTOOPT || error == EOPNOTSUPP)
                continue;
            // No descriptor or memory left (EMFILE, ENFILE, ENOBUFS, ENOMEM), or worse.
            doPauseAccepting(error);
            return;
        }
        auto *socket = new QTcpSocket(this);
        // On failure the descriptor is closed by hand and the socket deleted, and accepting goes
        // on with the next connection.
        if (!socket->setSocketDescriptor(descriptor)) {
            logWarning(QStringLiteral("Unable to take an accepted connection: %1.").arg(socket->errorString()));
            ::close(descriptor);
            delete socket;
            continue;
        }
        doAdmit(socket);
    }
}

void LowDelayListener::doAdmit(QTcpSocket *socket)
{
    const QHostAddress peer = socket->peerAddress();
    // Allow-list refusals are reported once per interval for each address, keyed by the address
    // text.
    if (!m_allowed.allows(peer)) {
        if (doMayReport(QStringLiteral("allow ") + peer.toString()))
            logWarning(QStringLiteral("Refusing client (%1): its address is not in %2 (%3). Further attempts from "
                                      "this address are refused without a word for a minute.")
                           .arg(doDescribePeer(socket), m_allowedName, m_allowed.entries().join(QStringLiteral(", "))));
        doRefuse(socket);
        return;
    }
    // m_open counts sockets from admission until they disconnect or are destroyed, handshake
    // included.
    if (m_open.size() >= m_maxConnections) {
        // Refusals are counted whether or not a line is written; the count is printed and reset
        // only when a line is.
        ++m_refusedSinceReport;
        if (doMayReport(QStringLiteral("limit"))) {
            logWarning(QStringLiteral("Refusing client (%1): %2 connections are open, the limit of %3; %4 refused "
                                      "since the last such line, the next one follows in a minute at the earliest.")
                           .arg(doDescribePeer(socket), highlight(m_open.size()), m_maxConnectionsName,
                                highlight(m_refusedSinceReport)));
            m_refusedSinceReport = 0;
        }
        doRefuse(socket);
        return;
    }

    m_open.insert(socket);
    m_inHandshake.insert(socket);
    // The forget lambdas keep only a QObject pointer, because by the time destroyed fires the
    // socket is no longer a QTcpSocket.
    const QObject *key = socket;
    connect(socket, &QAbstractSocket::disconnected, this, [this, key] { doForget(key); });
    connect(socket, &QObject::destroyed, this, [this, key] { doForget(key); });
    // The WebSocket server writes nothing before its answer to the upgrade request.
    connect(socket, &QIODevice::bytesWritten, this, [this, socket] {
        m_inHandshake.remove(socket);
        disconnect(socket, &QIODevice::bytesWritten, this, nullptr);
    });
    // The socket is the timer's context, so the check never runs after the socket is destroyed.
    QTimer::singleShot(m_handshakeTimeoutMs, socket, [this, socket] {
        if (!m_inHandshake.contains(socket))
            return;
        if (doMayReport(QStringLiteral("handshake ") + socket->peerAddress().toString()))
            logInfo(QStringLiteral("Client (%1) did not finish its WebSocket handshake within %2 ms. Disconnecting...")
                        .arg(doDescribePeer(socket), highlight(m_handshakeTimeoutMs)));
        socket->abort();
    });

    // LowDelayOption sets TCP_NODELAY, so small frames go out without waiting to be coalesced.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The WebSocket server takes the socket over, handshake and all.
    m_server->handleConnection(socket);
}

void LowDelayListener::doRefuse(QTcpSocket *socket)
{
    // Refused sockets never enter m_open or reach the WebSocket server, so nothing else tracks
    // them.
    socket->abort();
    socket->deleteLater();
}

void LowDelayListener::doPauseAccepting(int error)
{
    // The listening socket stays open; pending connections wait in the kernel queue until the
    // timer re-enables the notifier.
    m_notifier->setEnabled(false);
    m_resumeTimer->start();
    if (doMayReport(QStringLiteral("accept")))
        logWarning(QStringLiteral("Unable to accept a connection: %1 (%2 connections open). Accepting again in %3 ms; "
                                  "this is reported once a minute at most.")
                       .arg(highlight(qt_error_string(error)), highlight(m_open.size()), highlight(s_acceptPauseMs)));
}

void LowDelayListener::doForget(const QObject *socket)
{
    m_open.remove(socket);
    m_inHandshake.remove(socket);
}

bool LowDelayListener::doMayReport(const QString &key)
{
    // Example with a one-minute interval: a key reported at 10,000 ms stays silent until 70,000
    // ms, when it is reported again and its time reset.
    const qint64 now = m_clock.elapsed();
    auto it = m_lastReports.find(key);
    if (it != m_lastReports.end()) {
        if (now - it.value() < s_reportIntervalMs)
            return false;
        it.value() = now;
        return true;
    }
    // The table is capped at 256 keys. When it is full, only expired keys are dropped; if every
    // entry is still fresh, a new key finds no room and goes unreported.
    if (m_lastReports.size() >= s_maxReportKeys) {
        for (auto old = m_lastReports.begin(); old != m_lastReports.end();) {
            if (now - old.value() >= s_reportIntervalMs)
                old = m_lastReports.erase(old);
            else
                ++old;
        }
        if (m_lastReports.size() >= s_maxReportKeys)
            return false;
    }
    // A key seen for the first time is reported at once.
    m_lastReports.insert(key, now);
    return true;
}

QString LowDelayListener::doDescribePeer(const QTcpSocket *socket)
{
    return highlight(QStringLiteral("address %1, port %2").arg(socket->peerAddress().toString()).arg(socket->peerPort()));
}
