/*
 * Runs a WebSocket server that lets clients share one line (a serial device, or TCP or UDP
 * standing in for one) driven by a SerialPort worker on its own thread. Clients send JSON text
 * commands to open or close the line, read or set its handling parameters, and claim owner, sender
 * or listener roles; binary frames from the sender are written to the line. Each message read from
 * the line gets a UTC timestamp and is fanned out through a BoundedSender, and confirmations go
 * back to the worker in batches so reading pauses while every entitled client is full. Opening and
 * closing run under a watchdog, stop() closes the line and then the clients, and numbered ping
 * rounds disconnect clients that stop answering.
 */
#include "TarvoServer.h"
#include "BoundedSender.h"
#include "DateTimeStamp.h"
#include "ListenAddress.h"
#include "LowDelayListener.h"
#include "TvpProtocol.h"
#include "config_check.h"
#include "log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <utility>

using namespace tvp;

namespace {

// Two configurations name the same line when the fields that pick the line match: host and port
// for TCP, plus the local port for UDP, and the device name with its line settings for a serial
// device; timeouts and the reconnect flag are ignored, so an open request that differs only in
// those is answered as already open.
bool samePort(const SerialPort::PortCfg &a, const SerialPort::PortCfg &b)
{
    if (a.type != b.type)
        return false;
    switch (a.type) {
    case SerialPort::TcpType:
        return a.host == b.host && a.port == b.port;
    case SerialPort::UdpType:
        return a.host == b.host && a.port == b.port && a.localPort == b.localPort;
    default:
        return a.name == b.name && a.baudRate == b.baudRate && a.dataBits == b.dataBits && a.parity == b.parity
               && a.stopBits == b.stopBits && a.flowControl == b.flowControl;
    }
}

} // namespace

// Each time the fan-out reports a drained socket, held line data is confirmed again, so a worker
// paused at its read-ahead limit resumes. Clients are pinged every 5000 ms unless
// setPingInterval() changes it; the single-shot watchdog is started on every open or close and
// stopped when that step ends.
TarvoServer::TarvoServer(QObject *parent)
    : QObject(parent)
    , m_maxConnections(LowDelayListener::s_defaultMaxConnections)
    , m_pingTimer(new QTimer(this))
    , m_fanOut(new BoundedSender(this))
    , m_stuckTimer(new QTimer(this))
{
    connect(m_fanOut, &BoundedSender::drained, this, &TarvoServer::doReleaseHeldLineData);
    m_pingTimer->setInterval(5000);
    connect(m_pingTimer, &QTimer::timeout, this, &TarvoServer::doPingAllClients);
    m_stuckTimer->setSingleShot(true);
    m_stuckTimer->setInterval(20000);
    connect(m_stuckTimer, &QTimer::timeout, this, &TarvoServer::doExitIfStuck);
}

TarvoServer::~TarvoServer()
{
    // finish() emits finishPort, so the worker begins closing before this waits for its thread.
    finish();
    // The worker's thread is normally deleted through the event loop; when the
    // server goes away first, wait for the thread here so nothing outlives us.
    if (m_portThread) {
        QThread *thread = m_portThread;
        // Drops the thread's connections to this server, so its destruction no longer calls
        // onPortFinished() on an object being destroyed.
        thread->disconnect(this);
        // A line driver that is stuck for good (the watchdog's case) must not
        // keep the program from ending: leave such a thread to the process exit.
        if (!thread->wait(m_portAbandoned ? 0 : s_threadExitTimeoutMs)) {
            logCritical(QStringLiteral("Serial port worker did not stop in time; leaving it behind."));
            return;
        }
        // The thread has finished, so it is deleted here instead of through its deleteLater.
        delete thread;
    }
}

void TarvoServer::setPrintDebugEnabled(bool enabled)
{
    m_printDebug = enabled;
}

bool TarvoServer::isPrintDebugEnabled() const
{
    return m_printDebug;
}

void TarvoServer::setPingInterval(int ms)
{
    m_pingTimer->setInterval(ms);
}

void TarvoServer::setStuckTimeout(int ms)
{
    m_stuckTimer->setInterval(ms);
}

// Checks all three options before returning, so one run reports every wrong option and not just
// the first. An empty listen address keeps the default, and an empty connection count keeps
// s_defaultMaxConnections.
bool TarvoServer::configureAccess(const QString &listenAddress, const QStringList &allowedClients,
                                  const QString &maxConnections)
{
    bool usable = true;
    if (!listenAddress.isEmpty() && !listen_address::parse(listenAddress, &m_listenAddress)) {
        config_check::refuseOption(QStringLiteral("--listen"), listenAddress,
                                   QStringLiteral("an IP address of this machine, such as 127.0.0.1, or :: for all"));
        usable = false;
    }
    // Each --allow may hold several entries separated by commas.
    QStringList entries;
    for (const QString &option : allowedClients) {
        for (const QString &entry : option.split(QLatin1Char(','))) {
            // Each entry is parsed alone into a throwaway list so the refusal can name the one
            // entry that failed.
            AddressAllowList probe;
            if (entry.trimmed().isEmpty() || !probe.parse({entry})) {
                config_check::refuseOption(QStringLiteral("--allow"), entry,
                                           QStringLiteral("an IP address or a network such as 10.0.0.0/8"));
                usable = false;
            }
            entries << entry.trimmed();
        }
    }
    // The allow list is replaced only when every option passed; otherwise it keeps its previous
    // entries.
    if (usable)
        m_allowedClients.parse(entries);
    if (!maxConnections.isEmpty()) {
        bool ok = false;
        const int count = maxConnections.toInt(&ok);
        // For example "0", "-3" or "ten" are refused, as is any count above s_maxMaxConnections.
        if (!ok || count < 1 || count > LowDelayListener::s_maxMaxConnections) {
            config_check::refuseOption(QStringLiteral("--max-connections"), maxConnections,
                                       QStringLiteral("a whole number from 1 to %1").arg(LowDelayListener::s_maxMaxConnections));
            usable = false;
        } else {
            m_maxConnections = count;
        }
    }
    if (!usable)
        logCritical(QStringLiteral("Command line is wrong. Aborting."));
    return usable;
}

bool TarvoServer::start(quint16 port)
{
    // A second start() while a server exists is refused and changes nothing.
    if (m_server)
        return false;
    if (port == 0) {
        logNotice(QStringLiteral("Websocket port is not specified, setting to default value %1.").arg(s_defaultPort));
        port = s_defaultPort;
    }

    m_server = new QWebSocketServer(QStringLiteral("VELK_TVPS_%1").arg(port), QWebSocketServer::NonSecureMode, this);
    connect(m_server, &QWebSocketServer::newConnection, this, &TarvoServer::onNewConnection);
    m_listener = new LowDelayListener(m_server, this);
    m_listener->setMaxConnections(m_maxConnections, QStringLiteral("--max-connections"));
    m_listener->setAllowedClients(m_allowedClients, QStringLiteral("--allow"));
    // Listening that succeeds on a port other than the one asked for also counts as a failure.
    if (m_listener->startListening(m_listenAddress, port) && m_listener->serverPort() == port) {
        m_pingTimer->start();
        logInfo(QStringLiteral("VELK TVP Server started listening on port %1.").arg(port));
        logInfo(QStringLiteral("Clients: listening on %1, allowed %2, at most %3 connections.")
                    .arg(highlight(listen_address::describe(m_listenAddress)),
                         highlight(m_allowedClients.isEmpty() ? QStringLiteral("all")
                                                              : m_allowedClients.entries().join(QLatin1Char(','))),
                         highlight(m_maxConnections)));
        return true;
    }

    logWarning(QStringLiteral("Unable to listen on websocket port %1: %2.")
                   .arg(highlight(port), m_listener->errorString()));
    logCritical(QStringLiteral("Websocket port is occupied or general failure."));
    // Both objects are deleted and the pointers cleared, so a later start() may try again.
    delete m_listener;
    m_listener = nullptr;
    delete m_server;
    m_server = nullptr;
    return false;
}

// Tears everything down at once, without close handshakes; stop() is the graceful path that ends
// here. Calling it twice is harmless: the second call finds no port and no server.
void TarvoServer::finish()
{
    m_pingTimer->stop();
    m_stuckTimer->stop();
    // Disconnected first, so the aborts below do not reach onSocketDisconnected() and start
    // another close of the line or another stop step.
    for (QWebSocket *socket : qAsConst(m_clients))
        socket->disconnect(this);
    // Runs before the server check, so any worker is told to close even when no server is
    // listening.
    doFinishPort();
    if (!m_server)
        return;
    // A copy, because m_clients is cleared before the sockets are released.
    const QList<QWebSocket *> clients = m_clients;
    m_clients.clear();
    m_pongStates.clear();
    m_missedPings.clear();
    m_owner = nullptr;
    m_sender = nullptr;
    for (QWebSocket *socket : clients) {
        m_fanOut->removeClient(socket);
        socket->abort();
        socket->deleteLater();
    }
    m_listener->stopListening();
    m_listener->deleteLater();
    m_listener = nullptr;
    m_server->close();
    m_server->deleteLater();
    m_server = nullptr;
    logInfo(QStringLiteral("VELK TVP Server stopped."));
}

// Runs once: later calls return while any stop step is under way. No new connections are accepted,
// and the clients' text and binary slots are cut so no command can reopen the line or write to it;
// pongs and disconnects stay connected so clients are still tracked until they leave. The timer
// bounds how long the close of the line may take.
void TarvoServer::stop()
{
    if (m_stopStep != Running)
        return;
    m_stopStep = ClosingLine;
    m_pingTimer->stop();
    if (m_listener)
        m_listener->close();
    for (QWebSocket *socket : qAsConst(m_clients)) {
        disconnect(socket, &QWebSocket::textMessageReceived, this, nullptr);
        disconnect(socket, &QWebSocket::binaryMessageReceived, this, nullptr);
    }
    m_stopTimer = new QTimer(this);
    m_stopTimer->setSingleShot(true);
    connect(m_stopTimer, &QTimer::timeout, this, &TarvoServer::onStopTimedOut);
    m_stopTimer->start(s_stopTimeoutMs);
    doFinishPort();
    // Called at once for the case where no worker thread exists, so the stop goes straight to the
    // clients.
    doContinueStop();
}

// Each step of a stop waits for the one before: the worker's thread gone, then the clients.
void TarvoServer::doContinueStop()
{
    // Does nothing while no stop is running, so the calls from onPortFinished() and
    // onSocketDisconnected() are harmless in normal operation. The same timer is restarted with
    // the client timeout for the second step.
    if (m_stopStep == ClosingLine && !m_portThread) {
        m_stopStep = ClosingClients;
        m_stopTimer->start(s_clientCloseTimeoutMs);
        const QList<QWebSocket *> clients = m_clients;
        for (QWebSocket *socket : clients) {
            // Sockets that are not connected cannot take a close handshake, so they are aborted.
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Server is stopping."));
            else
                socket->abort();
        }
    }
    // Reached on each client disconnect while stopping; the stop ends when the last client is
    // gone, or at once when there were none.
    if (m_stopStep == ClosingClients && m_clients.isEmpty())
        doFinishStop(true);
}

void TarvoServer::onStopTimedOut()
{
    // The line did not close in time: it is marked abandoned so the destructor will not wait for
    // its thread, and stopped(false) reports that the line was left open.
    if (m_stopStep == ClosingLine) {
        logCritical(QStringLiteral("Serial port %1 did not close within %2 ms; stopping without it.")
                        .arg(highlight(m_requestedPort.name), highlight(s_stopTimeoutMs)));
        m_portAbandoned = true;
        doFinishStop(false);
    } else if (m_stopStep == ClosingClients) {
        // Clients that did not finish their close handshake in time are aborted by finish().
        doFinishStop(true);
    }
}

void TarvoServer::doFinishStop(bool lineClosed)
{
    m_stopStep = Stopped;
    // The timer is stopped before finish(), so no timeout can arrive for a stop that has already
    // ended.
    m_stopTimer->stop();
    finish();
    emit stopped(lineClosed);
}

void TarvoServer::onNewConnection()
{
    // Drains every pending connection in one call, since one signal may stand for several of them.
    while (m_server && m_server->hasPendingConnections()) {
        QWebSocket *socket = m_server->nextPendingConnection();
        if (!socket || m_clients.contains(socket))
            continue;
        // A handshake that was under way when a stop began: no new client now.
        if (m_stopStep != Running) {
            // The close frame is flushed before the socket is deleted, so the peer still learns
            // why it was refused.
            socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Server is stopping."));
            socket->flush();
            socket->deleteLater();
            continue;
        }
        // Parented to the server, so the sockets are destroyed with it.
        socket->setParent(this);
        // Line writes are small; a client must not make the server buffer without bound.
        socket->setMaxAllowedIncomingMessageSize(s_maxClientMessageSize);
        socket->setMaxAllowedIncomingFrameSize(s_maxClientMessageSize);
        connect(socket, &QWebSocket::disconnected, this, &TarvoServer::onSocketDisconnected);
        connect(socket, &QWebSocket::pong, this, &TarvoServer::onClientPongReceived);
        connect(socket, &QWebSocket::textMessageReceived, this, &TarvoServer::onClientTextReceived);
        connect(socket, &QWebSocket::binaryMessageReceived, this, &TarvoServer::onClientDataReceived);
        m_fanOut->addClient(socket);
        m_clients.append(socket);
        // A newcomer counts as having answered: its first round cannot miss.
        m_pongStates.insert(socket, PongAnswered);
        m_missedPings.insert(socket, 0);
        logInfo(QStringLiteral("New client (%1) connected.").arg(doDescribeClient(socket)));
    }
}

void TarvoServer::onSocketDisconnected()
{
    auto *socket = qobject_cast<QWebSocket *>(sender());
    // Sockets already released, for example by finish(), are ignored.
    if (!socket || !m_clients.contains(socket))
        return;
    logInfo(QStringLiteral("Client (%1) disconnected.").arg(doDescribeClient(socket)));
    doReleaseClient(socket);
    // While stopping, a departure only moves the stop forward; the line is closed by the stop
    // itself.
    if (m_stopStep != Running) {
        doContinueStop();
        return;
    }
    // Only an open line is closed here; a line still opening is closed by onPortStarted() when it
    // finds no clients left.
    if (m_clients.isEmpty() && m_portState == PortOpen) {
        logInfo(QStringLiteral("The last client has left."));
        doFinishPort();
    }
}

void TarvoServer::doReleaseClient(QWebSocket *socket)
{
    // An owner that also held the sender role loses both; a sender that is not the owner loses
    // only that.
    if (m_owner == socket) {
        m_owner = nullptr;
        if (m_sender == socket)
            m_sender = nullptr;
    } else if (m_sender == socket) {
        m_sender = nullptr;
    }
    m_clients.removeAll(socket);
    m_pongStates.remove(socket);
    m_missedPings.remove(socket);
    // Cut from the server before the deferred delete, so no further slot runs for a socket already
    // removed from the lists.
    socket->disconnect(this);
    socket->deleteLater();
    m_fanOut->removeClient(socket);
}

void TarvoServer::onClientPongReceived(quint64 elapsedTime, const QByteArray &payload)
{
    Q_UNUSED(elapsedTime)
    auto *socket = qobject_cast<QWebSocket *>(sender());
    // A valid answer carries exactly the one byte that the ping carried.
    if (!socket || !m_clients.contains(socket) || payload.size() != 1)
        return;
    // Only an answer to the ping of this round counts, and the first pong after
    // the ping decides: a pong sent ahead of its ping, or a burst of pongs that
    // holds every payload, keeps no client alive that does not read. Pongs while
    // no ping waits (a heartbeat) and late answers to the ping before are ignored.
    auto state = m_pongStates.find(socket);
    if (state == m_pongStates.end() || state.value() != PongAwaited)
        return;
    // With the counter at 7, a pong of 7 marks the client answered, 6 is a late answer to the
    // round before and leaves it awaited, and any other value marks it wrong, which this round can
    // no longer undo.
    const quint8 value = quint8(payload.at(0));
    if (value == m_pingCounter)
        state.value() = PongAnswered;
    else if (value != quint8(m_pingCounter - 1))
        state.value() = PongWrong;
}

bool TarvoServer::doCheckClient(QWebSocket *socket, bool ownerOnly) const
{
    // Fails for a socket that is unknown, closing or gone. With ownerOnly, a client passes only
    // when there is no owner or it is the owner, which decides who gets line data.
    if (!socket || !m_clients.contains(socket) || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    return !ownerOnly || !m_owner || m_owner == socket;
}

bool TarvoServer::doSendJsonToClient(QWebSocket *socket, const QJsonObject &object)
{
    if (!doCheckClient(socket, false))
        return false;
    // Compact JSON text; returns false when the client is not eligible or the fan-out refuses the
    // frame.
    return m_fanOut->sendText(socket, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void TarvoServer::doFillBasicResponse(QJsonObject &object, int command, int result, const QString &comment)
{
    object.insert(s_keyCommand, command);
    object.insert(s_keyResult, result);
    // The comment key is left out when there is no comment.
    if (!comment.isEmpty())
        object.insert(s_keyComment, comment);
}

bool TarvoServer::doSendBasicResponse(QWebSocket *socket, int command, int result, const QString &comment)
{
    QJsonObject response;
    doFillBasicResponse(response, command, result, comment);
    return doSendJsonToClient(socket, response);
}

void TarvoServer::doSendBasicResponseToAll(int command, int result, const QString &comment)
{
    // Iterates over a copy, so the loop is unaffected if the list changes while frames are sent.
    const QList<QWebSocket *> clients = m_clients;
    for (QWebSocket *socket : clients)
        doSendBasicResponse(socket, command, result, comment);
}

bool TarvoServer::doSendDataToClient(QWebSocket *socket, const QByteArray &data)
{
    // An empty payload is never sent; with an owner, only the owner receives line data.
    if (data.isEmpty() || !doCheckClient(socket, true))
        return false;
    return m_fanOut->sendBinary(socket, data);
}

void TarvoServer::doSendDataToAll(const QByteArray &data)
{
    const QList<QWebSocket *> clients = m_clients;
    for (QWebSocket *socket : clients)
        doSendDataToClient(socket, data);
}

void TarvoServer::doSendPingToClient(QWebSocket *socket)
{
    // The one-byte payload is the round's counter, which onClientPongReceived() matches.
    if (doCheckClient(socket, false))
        socket->ping(QByteArray(1, char(m_pingCounter)));
}

void TarvoServer::onClientTextReceived(const QString &text)
{
    auto *socket = qobject_cast<QWebSocket *>(sender());
    if (!doCheckClient(socket, false))
        return;

    const TvpRequest request(text);
    // Text that is not a valid request is answered with command -1, since no command could be
    // read.
    if (!request.isValid()) {
        doHandleWrongJsonCmd(socket);
        return;
    }
    const int command = request.command();
    // While the line is opening, closing or failed, every command is refused as busy, so no
    // command can start a second worker or change one in transition.
    if (m_portState != PortClosed && m_portState != PortOpen) {
        doHandleServerIsBusy(socket, command);
        return;
    }

    switch (command) {
    case GetPortState: doHandleGetPortStateCmd(socket); break;
    case OpenPort: doHandleOpenPortCmd(socket, request); break;
    case ClosePort: doHandleClosePortCmd(socket); break;
    case GetHandlingParams: doHandleGetHandlingParamsCmd(socket); break;
    case SetHandlingParams: doHandleSetHandlingParamsCmd(socket, request); break;
    case GetUsageType: doHandleGetUsageTypeCmd(socket); break;
    case SetUsageType: doHandleSetUsageTypeCmd(socket, request); break;
    default: doSendBasicResponse(socket, command, UnknownCommand, QStringLiteral("Unknown command.")); break;
    }
}

void TarvoServer::doHandleWrongJsonCmd(QWebSocket *socket)
{
    doSendBasicResponse(socket, -1, WrongMessageFormat, QStringLiteral("Wrong message format."));
}

void TarvoServer::doHandleServerIsBusy(QWebSocket *socket, int command)
{
    doSendBasicResponse(socket, command, ServerBusy, QStringLiteral("Server is busy."));
}

void TarvoServer::doHandleGetPortStateCmd(QWebSocket *socket)
{
    QJsonObject response;
    doFillBasicResponse(response, GetPortState, 0, QString());
    response.insert(s_keyIsOpened, m_portState == PortOpen);
    response.insert(s_keyPortName, m_requestedPort.name);
    response.insert(s_keyBaudRate, m_requestedPort.baudRate);
    response.insert(s_keyDataBits, m_requestedPort.dataBits);
    response.insert(s_keyParity, m_requestedPort.parity);
    response.insert(s_keyStopBits, m_requestedPort.stopBits);
    response.insert(s_keyFlowControl, m_requestedPort.flowControl);
    doSendJsonToClient(socket, response);
}

void TarvoServer::doHandleOpenPortCmd(QWebSocket *socket, const TvpRequest &request)
{
    auto refuse = [this, socket](int result, const QString &comment) {
        doSendBasicResponse(socket, OpenPort, result, comment);
    };

    // A client that is not the owner may open the line only while it is the sole client.
    if (m_owner != socket && m_clients.size() > 1) {
        refuse(NotPortOwner, QStringLiteral("You are not an owner of this port."));
        return;
    }
    SerialPort::PortCfg cfg;
    QString comment;
    const int result = request.readPortCfg(&cfg, &comment);
    if (result != 0) {
        refuse(result, comment);
        return;
    }

    // A request for the line already open succeeds with result 0; any other line is refused, since
    // only one line is open at a time.
    if (m_portState == PortOpen) {
        if (samePort(cfg, m_requestedPort))
            refuse(0, QStringLiteral("Port is already opened."));
        else
            refuse(AnotherPortOpened, QStringLiteral("Another port is already opened."));
        return;
    }

    // Stored before opening, so log lines and state reports name the requested line; the open
    // result reaches every client from onPortStarted() or onPortErrorStarting().
    m_requestedPort = cfg;
    logInfo(QStringLiteral("Opening port %1...").arg(highlight(cfg.name)));
    doStartPort(cfg);
}

void TarvoServer::doHandleClosePortCmd(QWebSocket *socket)
{
    // Busy states were refused before this, so past this check the line is open.
    if (m_portState == PortClosed) {
        doSendBasicResponse(socket, ClosePort, 0, QStringLiteral("Port is already closed."));
        return;
    }
    if (m_owner != socket && m_clients.size() > 1) {
        doSendBasicResponse(socket, ClosePort, NotPortOwner, QStringLiteral("You are not an owner of this port."));
        return;
    }
    // The success answer goes to every client later, from onPortFinished().
    doFinishPort();
}

void TarvoServer::doHandleGetHandlingParamsCmd(QWebSocket *socket)
{
    QJsonObject response;
    doFillBasicResponse(response, GetHandlingParams, 0, QString());
    response.insert(s_keyAlwaysListen, m_handling.alwaysListen);
    response.insert(s_keyDeleteZeros, m_handling.deleteZeros);
    response.insert(s_keySilenceTime, m_handling.silenceTime);
    response.insert(s_keyTxTimeout, m_handling.txTimeout);
    response.insert(s_keyRxTimeout, m_handling.rxTimeout);
    response.insert(s_keyCutoffLength, m_handling.cutoffLength);
    response.insert(s_keyMaxTxQueue, m_handling.maxTxQueue);
    doSendJsonToClient(socket, response);
}

void TarvoServer::doHandleSetHandlingParamsCmd(QWebSocket *socket, const TvpRequest &request)
{
    QString comment;
    // Parameters are kept in m_handling even while the line is closed, and doStartPort() hands
    // them to the next worker.
    const int result = request.applyHandlingParams(&m_handling, &comment);
    if (result != 0) {
        doSendBasicResponse(socket, SetHandlingParams, result, comment);
        return;
    }
    if (m_portState == PortOpen)
        doSetHandlingParams();
    doSendBasicResponse(socket, SetHandlingParams, 0, QStringLiteral("Handling params successfully set."));
}

void TarvoServer::doHandleGetUsageTypeCmd(QWebSocket *socket)
{
    // While there is an owner, every other client sees no access; without one, the sender sees its
    // role and everyone else is a listener.
    int usage = Listener;
    if (m_owner)
        usage = m_owner == socket ? Owner : NoAccess;
    else if (m_sender == socket)
        usage = Sender;
    QJsonObject response;
    doFillBasicResponse(response, GetUsageType, 0, QString());
    response.insert(s_keyUsageType, usage);
    doSendJsonToClient(socket, response);
}

void TarvoServer::doHandleSetUsageTypeCmd(QWebSocket *socket, const TvpRequest &request)
{
    auto answer = [this, socket](int result, const QString &comment) {
        doSendBasicResponse(socket, SetUsageType, result, comment);
    };
    int usage = NoAccess;
    if (!request.readUsageType(&usage)) {
        answer(WrongParameter, QStringLiteral("Not enough parameters."));
        return;
    }
    switch (usage) {
    case Owner:
        // Becoming owner also makes the client the sender, replacing any other client that held
        // that role.
        if (!m_owner) {
            m_owner = socket;
            m_sender = socket;
            answer(0, QStringLiteral("You are a port owner now."));
        } else if (m_owner == socket) {
            answer(0, QStringLiteral("You are already a port owner."));
        } else {
            answer(UsageConflict, QStringLiteral("Port already has an owner."));
        }
        break;
    case Sender:
        if (!m_sender) {
            m_sender = socket;
            answer(0, QStringLiteral("You are a port sender now."));
        } else if (m_owner == socket) {
            m_owner = nullptr;
            answer(0, QStringLiteral("You have downgraded to a port sender."));
        } else if (m_sender == socket) {
            answer(0, QStringLiteral("You are already a port sender."));
        } else {
            answer(UsageConflict, QStringLiteral("Port already has a sender."));
        }
        break;
    case Listener:
        // With no sender there is no role to give up, so the client is a listener already.
        if (!m_sender) {
            answer(0, QStringLiteral("You are already a port listener."));
        } else if (m_sender == socket || m_owner == socket) {
            if (m_owner == socket)
                m_owner = nullptr;
            m_sender = nullptr;
            answer(0, QStringLiteral("You have downgraded to a port listener."));
        } else if (m_owner) {
            answer(UsageConflict, QStringLiteral("Port has an owner."));
        } else {
            answer(0, QStringLiteral("You are already a port listener."));
        }
        break;
    default:
        // No access (0) is a state the server reports, not a role to take.
        answer(WrongParameter, QStringLiteral("Wrong usage type."));
        break;
    }
}

void TarvoServer::onClientDataReceived(const QByteArray &data)
{
    auto *socket = qobject_cast<QWebSocket *>(sender());
    if (!doCheckClient(socket, false))
        return;
    // Only the sender may write, and only while the line is open; every refusal is answered as a
    // TxEvent.
    if (m_portState != PortOpen) {
        doSendBasicResponse(socket, TxEvent, PortNotOpened, QStringLiteral("Port is not opened."));
        return;
    }
    if (m_sender != socket) {
        doSendBasicResponse(socket, TxEvent, UsageConflict, QStringLiteral("You may not send data to port."));
        return;
    }
    if (m_printDebug)
        logDebug(QStringLiteral("MESSAGE RECV %1").arg(QString::fromLatin1(data.toHex())));
    // reserveWrite() counts the write against the bound before it is queued to the worker, so a
    // line that cannot keep up refuses writes here at once instead of piling them up between the
    // threads.
    if (!m_port || !m_port->reserveWrite(data.size())) {
        if (m_printDebug)
            logWarning(QStringLiteral("TX QUEUE FULL: the line has not taken the writes before."));
        doSendBasicResponse(socket, TxEvent, TxQueueFull, QStringLiteral("Tx queue is full."));
        return;
    }
    emit sendData(data);
    // With a reply timeout and no constant listening, each write also asks the worker to listen
    // for the answer.
    if (m_handling.rxTimeout > 0 && !m_handling.alwaysListen)
        emit recvData();
}

void TarvoServer::doStartPort(const SerialPort::PortCfg &cfg)
{
    // Only one worker at a time; m_port stays set until doFinishPort().
    if (m_port)
        return;
    auto *thread = new QThread;
    auto *port = new SerialPort;
    // The worker has no parent so it can move to its thread; the connections below delete it and
    // its thread.
    port->moveToThread(thread);
    m_port = port;
    m_portThread = thread;

    // The setters store under the worker's lock, so the values are in place when the thread starts
    // and the worker takes them over.
    port->configurePort(cfg);
    port->setPrintDebugEnabled(m_printDebug);
    port->setReadAheadLimit(s_portReadAheadBytes);
    port->setReadAheadMessages(s_portReadAheadMessages);
    // A new worker has nothing unconfirmed, so counts left from the previous line are dropped.
    m_heldLineBytes = 0;
    m_heldLineMessages = 0;
    doSetHandlingParams();

    connect(this, &TarvoServer::startPort, thread, [thread] { thread->start(); });
    connect(thread, &QThread::started, port, &SerialPort::start);
    connect(port, &SerialPort::started, this, &TarvoServer::onPortStarted);
    connect(port, &SerialPort::errorStarting, this, &TarvoServer::onPortErrorStarting);
    // Teardown runs as a chain: finishPort, the worker's finish(), its finished signal and
    // deferred delete, the thread's quit, the thread's own deferred delete, and finally
    // onPortFinished().
    connect(this, &TarvoServer::finishPort, port, &SerialPort::finish);
    connect(port, &SerialPort::finished, port, &QObject::deleteLater);
    // Direct: the thread must be able to end while this thread waits for it.
    connect(port, &QObject::destroyed, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &QObject::destroyed, this, &TarvoServer::onPortFinished);
    connect(this, &TarvoServer::sendData, port, &SerialPort::writeReservedData);
    connect(this, &TarvoServer::recvData, port, &SerialPort::readData);
    connect(port, &SerialPort::bytesWritten, this, &TarvoServer::onPortDataSent);
    connect(port, &SerialPort::dataRead, this, &TarvoServer::onPortDataRead);
    connect(this, &TarvoServer::portDataTaken, port, &SerialPort::confirmDataRead);
    connect(port, &SerialPort::errorTxQueueFull, this, &TarvoServer::onPortErrorTxQueueFull);
    connect(port, &SerialPort::errorTxTimeout, this, &TarvoServer::onPortErrorTxTimeout);
    connect(port, &SerialPort::errorRxTimeout, this, &TarvoServer::onPortErrorRxTimeout);
    connect(port, &SerialPort::errorDeviceLost, this, &TarvoServer::onPortDeviceLost);
    connect(this, &TarvoServer::killPort, thread, &QThread::terminate);

    // Commands are refused as busy until the worker reports started or an error, and the watchdog
    // ends the process if neither comes in time.
    m_portState = PortOpening;
    m_stuckTimer->start();
    emit startPort();
}

void TarvoServer::doSetHandlingParams()
{
    // Used both at open and when a client sets parameters on an open line.
    if (!m_port)
        return;
    m_port->setAlwaysListening(m_handling.alwaysListen);
    m_port->setLeadingZeroDeleting(m_handling.deleteZeros);
    m_port->setSilenceTime(m_handling.silenceTime);
    m_port->setTxTimeout(m_handling.txTimeout);
    m_port->setRxTimeout(m_handling.rxTimeout);
    m_port->setCutOffLength(m_handling.cutoffLength);
    m_port->setMaxTxQueue(m_handling.maxTxQueue);
}

void TarvoServer::doFinishPort()
{
    if (!m_port)
        return;
    // Remembers whether the close should be announced; a close after a failed open is not.
    m_closingOpenPort = m_portState == PortOpen;
    if (m_closingOpenPort)
        logInfo(QStringLiteral("Closing port %1...").arg(highlight(m_requestedPort.name)));
    m_portState = PortClosing;
    // Cleared at once, so further calls do nothing and binary writes are refused; the worker is
    // reached only through finishPort from here on.
    m_port = nullptr;
    m_stuckTimer->start();
    emit finishPort();
}

void TarvoServer::onPortStarted()
{
    // Stopped while opening: the close is on its way already.
    if (m_stopStep != Running)
        return;
    m_portState = PortOpen;
    m_stuckTimer->stop();
    logInfo(QStringLiteral("Done."));
    doSendBasicResponseToAll(OpenPort, 0, QStringLiteral("Port successfully opened."));
    // All clients left while the line was opening, so it is closed right away.
    if (m_clients.isEmpty()) {
        logInfo(QStringLiteral("No client is left."));
        doFinishPort();
    }
}

void TarvoServer::onPortErrorStarting(const QString &error)
{
    // doFinishPort() below moves the state on to closing; clients are told the worker's reason.
    m_portState = PortFailed;
    m_stuckTimer->stop();
    logWarning(QStringLiteral("Unable to open port %1: %2.").arg(highlight(m_requestedPort.name), error));
    doSendBasicResponseToAll(OpenPort, UnableToOpenPort, QStringLiteral("Unable to open port. %1.").arg(error));
    doFinishPort();
}

void TarvoServer::onPortFinished()
{
    m_portState = PortClosed;
    m_stuckTimer->stop();
    // A lost device also arrives here after onPortDeviceLost(): the line was open, so every client
    // is told the port closed.
    if (m_closingOpenPort) {
        m_closingOpenPort = false;
        logInfo(QStringLiteral("Done."));
        doSendBasicResponseToAll(ClosePort, 0, QStringLiteral("Port successfully closed."));
    }
    // Moves a stop waiting for the line on to its clients.
    doContinueStop();
}

void TarvoServer::onPortDeviceLost(const QString &error)
{
    logWarning(QStringLiteral("Port %1 was lost: %2.").arg(highlight(m_requestedPort.name), error));
    doFinishPort();
}

void TarvoServer::onPortErrorTxQueueFull()
{
    // Worker errors and write counts go only to the sender, as TxEvent or RxEvent answers.
    if (m_sender)
        doSendBasicResponse(m_sender, TxEvent, TxQueueFull, QStringLiteral("Tx queue is full."));
}

void TarvoServer::onPortErrorTxTimeout()
{
    if (m_sender)
        doSendBasicResponse(m_sender, TxEvent, TxTimedOut, QStringLiteral("Tx timed out."));
}

void TarvoServer::onPortErrorRxTimeout()
{
    if (m_sender)
        doSendBasicResponse(m_sender, RxEvent, RxTimedOut, QStringLiteral("Rx timed out."));
}

void TarvoServer::onPortDataSent(qint64 bytesWritten)
{
    // The result field carries the number of bytes written.
    if (m_sender)
        doSendBasicResponse(m_sender, TxEvent, int(bytesWritten));
}

void TarvoServer::onPortDataRead(const QByteArray &data)
{
    // One frame for all clients; each socket copies it into its own buffer.
    QByteArray message;
    // The frame is the UTC timestamp of DateTimeStamp::s_size bytes followed by the line data.
    message.reserve(DateTimeStamp::s_size + data.size());
    message.append(DateTimeStamp::encode(QDateTime::currentDateTimeUtc()));
    message.append(data);
    if (m_printDebug)
        logDebug(QStringLiteral("MESSAGE SENT %1").arg(QString::fromLatin1(message.toHex())));
    doSendDataToAll(message);

    // Counts what the worker handed on and what has not yet been confirmed back to it.
    m_heldLineBytes += data.size();
    ++m_heldLineMessages;
    // Confirmed in batches of a quarter of the read-ahead: one queued call back
    // per message would double the queued calls between the threads.
    if (m_heldLineMessages >= s_portReadAheadMessages / 4 || m_heldLineBytes >= s_portReadAheadBytes / 4)
        doReleaseHeldLineData();
}

// True while every client entitled to line data has a full socket: reading on
// would only pile the line's bytes up in this process.
bool TarvoServer::doLineDataCongested() const
{
    // Returns false as soon as one entitled client has room, and also when no client is entitled,
    // so line data is never held back for nobody.
    bool anyRecipient = false;
    for (QWebSocket *socket : m_clients) {
        if (!doCheckClient(socket, true))
            continue;
        if (m_fanOut->isDrained(socket))
            return false;
        anyRecipient = true;
    }
    return anyRecipient;
}

void TarvoServer::doReleaseHeldLineData()
{
    // Nothing held means no empty confirmation is sent.
    if ((m_heldLineBytes == 0 && m_heldLineMessages == 0) || doLineDataCongested())
        return;
    const qint64 bytes = std::exchange(m_heldLineBytes, 0);
    const int messages = std::exchange(m_heldLineMessages, 0);
    emit portDataTaken(bytes, messages);
}

void TarvoServer::doPingAllClients()
{
    const QList<QWebSocket *> clients = m_clients;
    for (QWebSocket *socket : clients) {
        // operator[] inserts a zero count for a client that has none yet.
        int &missed = m_missedPings[socket];
        // An answered round clears the misses; an awaited or wrong pong counts as one more miss.
        // At a 5000 ms interval a silent client reaches three misses about 15 s after its last
        // answer and is asked to close, and is aborted on the next round if it is still listed.
        if (m_pongStates.value(socket, PongAnswered) == PongAnswered) {
            missed = 0;
            continue;
        }
        ++missed;
        if (missed == 3) {
            logInfo(QStringLiteral("Client (%1) isn't responding to ping messages. Disconnecting...")
                        .arg(doDescribeClient(socket)));
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
            else
                socket->abort();
        } else if (missed > 3) {
            // A peer that is gone does not answer the close handshake either.
            socket->abort();
        }
    }
    // The counter moves on before the new pings, so answers to the previous round read as late
    // ones.
    ++m_pingCounter;
    // A client that is not sent the ping (one that is closing) cannot answer it either.
    for (QWebSocket *socket : clients) {
        if (!m_clients.contains(socket))
            continue; // closed in the loop above
        m_pongStates.insert(socket, PongAwaited);
        doSendPingToClient(socket);
    }
}

void TarvoServer::doExitIfStuck()
{
    // Reached only when an open or close of the line did not finish before the watchdog interval;
    // ending the event loop lets the process exit, and the destructor waits only a bounded time
    // for the worker's thread.
    logCritical(QStringLiteral("%1 serial port is taking too long. Probably deadlock occured.")
                    .arg(m_portState == PortOpening ? QStringLiteral("Opening") : QStringLiteral("Closing")));
    logCritical(QStringLiteral("VELK Tarvo Server will shut down."));
    QCoreApplication::exit(11);
}

QString TarvoServer::doDescribeClient(const QWebSocket *socket)
{
    // One arg() call: an IPv6 scope such as "%2" in the address must stay text.
    return highlight(QStringLiteral("address %1, port %2")
                         .arg(socket->peerAddress().toString(), QString::number(socket->peerPort())));
}
