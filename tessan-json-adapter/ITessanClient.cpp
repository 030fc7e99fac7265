/*
 * Maintains one WebSocket connection to the radar server and turns its traffic into radar state,
 * road objects and command results. The socket is opened under an open timeout, reopened by the
 * reconnect timer after each loss while a reconnect interval is set, and checked by one-byte ping
 * counters. Each binary message restarts the offline timer and goes, stripped of an optional
 * timestamp, to the doHandleRadarDataMessage hook, whose decoded state is debounced before
 * radarStateChanged. Radar commands wait in one queue and go out one at a time under the timeout
 * timer, with retries after the send timer's delay.
 */
#include "ITessanClient.h"
#include "DateTimeStamp.h"
#include "JsonText.h"
#include "RtvpProtocol.h"
#include "log.h"

#include <QJsonDocument>
#include <QSignalBlocker>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

ITessanClient::ITessanClient(QObject *parent)
    : QObject(parent)
    , m_pingTimer(new QTimer(this))
    , m_offlineTimer(new QTimer(this))
    , m_reconnectTimer(new QTimer(this))
    , m_openTimer(new QTimer(this))
    , m_commandSendTimer(new QTimer(this))
    , m_commandTimeoutTimer(new QTimer(this))
{
    // These limits are visible to the peers; a default timer may fire up to 5 % early.
    for (QTimer *timer : {m_pingTimer, m_offlineTimer, m_openTimer, m_commandSendTimer, m_commandTimeoutTimer})
        timer->setTimerType(Qt::PreciseTimer);

    // The ping timer repeats: each tick first checks that the previous ping was answered, so a
    // lost pong is noticed one interval after its ping.
    m_pingTimer->setInterval(s_pingIntervalMs);
    connect(m_pingTimer, &QTimer::timeout, this, &ITessanClient::doPingServer);

    m_offlineTimer->setInterval(s_offlineTimeoutMs);
    m_offlineTimer->setSingleShot(true);
    connect(m_offlineTimer, &QTimer::timeout, this, &ITessanClient::doMarkRadarOffline);

    // The reconnect timer keeps the default timer type and gets its interval at each start, from
    // the value passed to connectToServer.
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, &ITessanClient::doOpenSocket);

    m_openTimer->setInterval(s_openTimeoutMs);
    m_openTimer->setSingleShot(true);
    // Acts only while an attempt is still pending; a socket that connected in time, or was
    // released, is left alone.
    connect(m_openTimer, &QTimer::timeout, this, [this] {
        if (!m_socket || m_connected)
            return;
        logWarning(QStringLiteral("Connection to %1 not established within %2 ms; giving up this attempt.")
                       .arg(m_url.toString(), QString::number(m_openTimer->interval())));
        m_socket->abort();
    });

    m_commandSendTimer->setInterval(s_commandRetryDelayMs);
    m_commandSendTimer->setSingleShot(true);
    // The send timer fires the next send from the queue, for a retry as well as for the next
    // command.
    connect(m_commandSendTimer, &QTimer::timeout, this, &ITessanClient::doSendNextRadarCommand);

    m_commandTimeoutTimer->setInterval(s_commandTimeoutMs);
    m_commandTimeoutTimer->setSingleShot(true);
    connect(m_commandTimeoutTimer, &QTimer::timeout, this, &ITessanClient::doMarkRadarCommandTimedOut);
}

ITessanClient::~ITessanClient()
{
    // Receivers must not be called back by an object that is being destroyed.
    const QSignalBlocker blocker(this);
    // During destruction the virtual hooks run as the base versions, so cancelling the queued
    // commands here reaches no subclass override.
    disconnectFromServer();
}

bool ITessanClient::isOnline(int state)
{
    return state == Busy || state == Working;
}

bool ITessanClient::isWorking(int state)
{
    return state == Working;
}

// Protocol values are millionths: 1500000 becomes 1.5.
double ITessanClient::protocolToDouble(int value)
{
    return value / 1000000.0;
}

int ITessanClient::doubleToProtocol(double value)
{
    // NaN gives 0; other values are rounded to millionths and clamped to int, so 1.5 gives 1500000
    // and 5000.0 gives the int maximum 2147483647, as 5e9 is out of range.
    if (std::isnan(value))
        return 0;
    const double scaled = std::round(value * 1000000.0);
    if (scaled >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (scaled <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(scaled);
}

void ITessanClient::setEmitStatsEnabled(bool enabled)
{
    m_emitStatsEnabled = enabled;
}

void ITessanClient::setEmitObjectsEnabled(bool enabled)
{
    m_emitObjectsEnabled = enabled;
}

void ITessanClient::setPingInterval(int ms)
{
    m_pingTimer->setInterval(ms);
}

void ITessanClient::setOfflineTimeout(int ms)
{
    m_offlineTimer->setInterval(ms);
}

void ITessanClient::setOpenTimeout(int ms)
{
    m_openTimer->setInterval(ms);
}

void ITessanClient::setCommandTimeout(int ms)
{
    m_commandTimeoutTimer->setInterval(ms);
}

void ITessanClient::setCommandRetryDelay(int ms)
{
    // This interval is the pause before every queued send after the first, retries included.
    m_commandSendTimer->setInterval(ms);
}

int ITessanClient::lastRadarCommand() const
{
    return m_radarCommands.isEmpty() ? 0 : m_radarCommands.first().command;
}

bool ITessanClient::isRadarCommandQueued(int command) const
{
    return std::any_of(m_radarCommands.cbegin(), m_radarCommands.cend(),
                       [command](const RadarCommand &entry) { return entry.command == command; });
}

// Returns true once opening has begun, not when the connection stands; -2 means a socket already
// exists, so disconnectFromServer must come first, and -1 an invalid URL.
bool ITessanClient::connectToServer(const QUrl &url, int reconnectTimeoutMs, int *error)
{
    if (m_socket) {
        if (error)
            *error = -2;
        return false;
    }
    if (!url.isValid()) {
        if (error)
            *error = -1;
        return false;
    }
    m_url = url;
    m_reconnectTimeoutMs = reconnectTimeoutMs;
    // Counters start equal, so the first ping tick does not take the new connection for
    // unresponsive.
    m_pingCounter = 0;
    m_pongCounter = 0;

    m_socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    // Radar messages are small; a peer sending huge ones must not exhaust memory.
    m_socket->setMaxAllowedIncomingMessageSize(s_maxIncomingMessageSize);
    m_socket->setMaxAllowedIncomingFrameSize(s_maxIncomingMessageSize);
    connect(m_socket, &QWebSocket::stateChanged, this, &ITessanClient::onSocketStateChanged);
    connect(m_socket, &QWebSocket::pong, this, &ITessanClient::onServerPongReceived);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &ITessanClient::onServerTextReceived);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &ITessanClient::onServerDataReceived);
    // A reconnect interval of 0 or less makes this a single attempt: a failure is reported but not
    // retried.
    doOpenSocket();
    return true;
}

void ITessanClient::disconnectFromServer()
{
    // Marking offline clears objects and commands only when the radar was not already offline, so
    // they are cleared again below.
    doMarkRadarOffline();
    doDeleteObjects();
    doDeleteRadarCommands();
    m_reconnectTimeoutMs = 0;
    m_reconnectTimer->stop();
    m_pingTimer->stop();
    m_offlineTimer->stop();
    doReleaseSocket();
}

// Takes the socket out of m_socket and drops its signal connections before closing it, so the
// state changes of the close reach no handler here; the end of the connection is reported by this
// method itself instead.
void ITessanClient::doReleaseSocket()
{
    if (!m_socket)
        return;
    QWebSocket *socket = m_socket;
    m_socket = nullptr;
    const QAbstractSocket::SocketState state = socket->state();
    disconnect(socket, nullptr, this, nullptr);
    if (state == QAbstractSocket::ConnectedState) {
        socket->close(QWebSocketProtocol::CloseCodeNormal);
        // Out before the deferred deletion drops the connection.
        socket->flush();
    } else {
        socket->abort();
    }
    // Deletion is deferred, so releasing the socket from within one of its own signals does not
    // destroy it under the caller.
    socket->deleteLater();

    const bool wasConnected = m_connected;
    m_connected = false;
    // disconnected follows a standing connection, notconnected an attempt still pending, and an
    // already unconnected socket emits neither.
    if (wasConnected)
        emit disconnected();
    else if (state != QAbstractSocket::UnconnectedState)
        emit notconnected();
}

void ITessanClient::forceServerToChangeProtocol(int protocol)
{
    QJsonObject args;
    args.insert(rtvp::s_keyRadarProtocol, protocol);
    doSendCommandToServer(rtvp::ChangeRadarProtocol, args);
}

void ITessanClient::sendDataToRadar(const QByteArray &data)
{
    if (!m_connected || !m_socket)
        return;
    const qint64 sent = m_socket->sendBinaryMessage(data);
    // sendBinaryMessage returns the bytes it sent, so a short count is logged; nothing is resent.
    if (sent != data.size()) {
        logWarning(QStringLiteral("Unable to send %1 bytes to Tessan server (sent %2).")
                       .arg(highlight(data.size()), highlight(sent)));
    }
}

void ITessanClient::sendJsonToServer(const QJsonObject &obj)
{
    if (!m_connected || !m_socket)
        return;
    const QString text = QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact));
    const qint64 sent = m_socket->sendTextMessage(text);
    if (sent <= 0) {
        logWarning(QStringLiteral("Unable to send the text message %1 to Tessan server.").arg(highlight(text)));
    }
}

void ITessanClient::doSendCommandToServer(rtvp::RtvpCommand command, const QJsonObject &args)
{
    QJsonObject obj = args;
    obj.remove(rtvp::s_keyCommand);
    obj.insert(rtvp::s_keyCommand, int(command));
    sendJsonToServer(obj);
}

void ITessanClient::resetStatistics()
{
    m_totalFrames = 0;
    m_validFrames = 0;
}

// Codes not listed are ignored without any message.
void ITessanClient::sendAnyCmdWithNoArgs(int command)
{
    switch (command) {
    case 1: sendCmdGetHardwareInfo(); break;
    case 2: sendCmdGetFirmwareInfo(); break;
    case 3: sendCmdSelfDiagnostics(); break;
    case 5: sendCmdGetImitatorMode(); break;
    case 7: sendCmdGetFakeTargetsMode(); break;
    case 8: sendCmdSaveToFlash(); break;
    case 9: sendCmdRestart(); break;
    case 23: sendCmdGetRadarSensitivity(); break;
    case 25: sendCmdGetFrequencyIndex(); break;
    case 27: sendCmdGetPolygonUsage(); break;
    case 34: sendCmdReinitPolygons(); break;
    case 36: sendCmdGetCalibrationCommand(); break;
    case 37: sendCmdGetCalibrationState(); break;
    case 41: sendCmdResetCalibrationParams(); break;
    case 42: sendCmdApplyCalibrationParams(); break;
    default: break;
    }
}

void ITessanClient::sendAnySwitchCmd(int command, quint8 mode)
{
    switch (command) {
    case 4: sendCmdSetImitatorMode(mode); break;
    case 6: sendCmdSetFakeTargetsMode(mode != 0); break;
    case 26: sendCmdSetPolygonUsage(mode); break;
    default: break;
    }
}

int ITessanClient::doHandleRadarDataMessage(const QDateTime &dateTime, const QByteArray &data)
{
    Q_UNUSED(dateTime)
    Q_UNUSED(data)
    return 0;
}

void ITessanClient::doHandleRadarCommandState(int command, CommandState state, int error)
{
    Q_UNUSED(command)
    Q_UNUSED(state)
    Q_UNUSED(error)
}

void ITessanClient::onSocketStateChanged(QAbstractSocket::SocketState state)
{
    const bool wasConnected = m_connected;
    m_connected = state == QAbstractSocket::ConnectedState;
    // The open timer is stopped once the attempt ends either way; the intermediate states leave it
    // running.
    if (state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState)
        m_openTimer->stop();

    switch (state) {
    case QAbstractSocket::ConnectingState:
        emit connecting();
        break;
    case QAbstractSocket::ConnectedState:
        // A ping left unanswered by a lost connection must not count against the new one.
        m_pingCounter = 0;
        m_pongCounter = 0;
        emit connected();
        break;
    case QAbstractSocket::UnconnectedState:
        if (wasConnected)
            emit disconnected();
        else
            emit notconnected();
        // A reconnect is scheduled only while an interval is set and the socket is still owned; a
        // released socket's signals are already cut.
        if (m_reconnectTimeoutMs > 0 && m_socket)
            m_reconnectTimer->start(m_reconnectTimeoutMs);
        break;
    default:
        break;
    }

    // Only a standing connection pings; start restarts the interval, so the first ping follows a
    // full interval after connecting.
    if (m_connected)
        m_pingTimer->start();
    else
        m_pingTimer->stop();
}

void ITessanClient::onServerPongReceived(quint64 elapsedTime, const QByteArray &payload)
{
    if (!m_connected || !m_socket || payload.size() != 1)
        return;
    // The counter is taken even from a stale pong; latency is emitted only for the answer to the
    // latest ping, and doPingServer closes the connection on a mismatch.
    m_pongCounter = quint8(payload.at(0));
    if (m_pongCounter == m_pingCounter)
        emit pingLatency(elapsedTime);
}

void ITessanClient::onServerTextReceived(const QString &text)
{
    const QJsonObject obj = JsonText::parse(text.toUtf8()).object();
    // A reply needs both a command and a result; anything else is reported as a failed wrong
    // format under the unknown command, logging at most 200 characters.
    if (!obj.contains(rtvp::s_keyCommand) || !obj.contains(rtvp::s_keyResult)) {
        if (isDebugLogEnabled())
            logDebug(QStringLiteral("Wrong text message from Tessan server: %1.").arg(highlight(text.left(200))));
        emit serverCommandResult(rtvp::s_unknownCommand, false, rtvp::WrongMessageFormat,
                                 QStringLiteral("Wrong response message received from Tessan server."));
        return;
    }
    const int command = obj.value(rtvp::s_keyCommand).toInt(rtvp::s_unknownCommand);
    const int result = obj.value(rtvp::s_keyResult).toInt(rtvp::Success);
    const QString comment = obj.value(rtvp::s_keyComment).toString();
    emit serverCommandResult(command, result == rtvp::Success, result, comment);

    if (command == rtvp::GetServerState) {
        // The server state, its serial server URL and port name come only with GetServerState
        // replies; a missing state reads as Sleeping.
        emit serverStateChanged(obj.value(rtvp::s_keyServerState).toInt(rtvp::Sleeping),
                                obj.value(rtvp::s_keyTvpServerUrl).toString(),
                                obj.value(rtvp::s_keyPortName).toString());
    } else if (command == rtvp::ChangeRadarProtocol) {
        emit usedProtocolChanged(obj.value(rtvp::s_keyRadarProtocol).toInt(-1));
    }
}

void ITessanClient::onServerDataReceived(const QByteArray &data)
{
    doReceiveServerData(data);
}

void ITessanClient::doReceiveServerData(const QByteArray &data)
{
    // Reception time is used unless the message carries a valid stamp, which then replaces it.
    QDateTime messageTime = QDateTime::currentDateTimeUtc();
    QByteArray payload = data;
    // A message of the stamp alone has no payload and is not taken as stamped.
    if (data.size() > DateTimeStamp::s_size && DateTimeStamp::startsWithStamp(data)) {
        const QDateTime headerTime = DateTimeStamp::decode(data);
        if (headerTime.isValid())
            messageTime = headerTime;
        payload = data.mid(DateTimeStamp::s_size);
    }

    // Every message counts as a frame and keeps the radar from going offline, even one the hook
    // does not decode.
    ++m_totalFrames;
    m_offlineTimer->start();

    const int decodedState = doHandleRadarDataMessage(messageTime, payload);

    // A new state takes effect with the third message in a row that shows it.
    if (decodedState != m_reportedState) {
        // With the radar Working, a run Busy, Busy, Busy goes: the first sets m_reportedState to
        // Busy with countdown 2 and returns, the second counts down to 1 and returns, the third
        // reaches 0 and emits Busy; one Working in between starts the count again.
        m_reportedState = decodedState;
        m_stateConfirmCountdown = 2;
        return;
    }
    if (m_stateConfirmCountdown > 0) {
        --m_stateConfirmCountdown;
        if (m_stateConfirmCountdown > 0)
            return;
    }
    if (decodedState == Offline) {
        doMarkRadarOffline();
    } else if (decodedState != m_radarState) {
        m_radarState = decodedState;
        emit radarStateChanged(m_radarState);
    }
}

void ITessanClient::doMarkRadarOffline()
{
    // Confirmation starts over, so after going offline a state counts only from its third message
    // in a row.
    const bool wasOffline = m_radarState == Offline;
    m_radarState = Offline;
    m_reportedState = Offline;
    m_stateConfirmCountdown = 2;
    m_offlineTimer->stop();
    // Objects and commands are dropped and the change emitted only on the transition, so repeated
    // calls emit once.
    if (!wasOffline) {
        doDeleteObjects();
        doDeleteRadarCommands();
        emit radarStateChanged(Offline);
    }
}

void ITessanClient::doPingServer()
{
    if (!m_connected || !m_socket)
        return;
    // The previous ping is still unanswered after a full interval, so the connection counts as
    // lost.
    if (m_pongCounter != m_pingCounter) {
        logWarning(QStringLiteral("Tessan server (%1) did not answer the last ping; closing the connection.")
                       .arg(highlight(m_url.toString())));
        m_pongCounter = m_pingCounter;
        doCloseSocket();
        return;
    }
    // The counter wraps within one byte: after 255 the next ping carries 0.
    m_pingCounter = quint8(m_pongCounter + 1);
    m_socket->ping(QByteArray(1, char(m_pingCounter)));
}

void ITessanClient::doOpenSocket()
{
    if (!m_socket)
        return;
    m_openTimer->start();
    m_socket->open(m_url);
}

void ITessanClient::doCloseSocket()
{
    // Closing normally goes through the unconnected state, which reports the loss and schedules
    // the reconnect when one is set.
    if (m_socket)
        m_socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void ITessanClient::doAddObject(quint8 id, double xSpeed, double ySpeed, double xRange, double yRange, double length,
                                const QDateTime &lastDetected)
{
    // Objects are keyed by their one-byte id, so a new detection with an id in use replaces the
    // old object.
    RoadObject &object = m_objects[id];
    object.id = id;
    object.xSpeed = xSpeed;
    object.ySpeed = ySpeed;
    object.xRange = xRange;
    object.yRange = yRange;
    object.length = length;
    object.lastDetected = lastDetected;
}

void ITessanClient::doUpdateObjects(const QDateTime &now)
{
    // An object "seen" more than the maximum age after `now` is dropped as well:
    // after the radar server's clock steps back it would otherwise be reported
    // as current until the clock caught up.
    for (auto it = m_objects.begin(); it != m_objects.end();) {
        if (qAbs(it->second.lastDetected.msecsTo(now)) > s_objectMaxAgeMs)
            it = m_objects.erase(it);
        else
            ++it;
    }
}

void ITessanClient::doEmitObjects()
{
    if (!m_emitObjectsEnabled || !isOnline(m_radarState))
        return;
    // A copy, because a receiver may clear the objects (by disconnecting, for instance).
    const std::map<quint8, RoadObject> objects = m_objects;
    for (const auto &entry : objects) {
        const RoadObject &object = entry.second;
        emit objectData(object.id, object.xSpeed, object.ySpeed, object.xRange, object.yRange, object.length,
                        object.lastDetected);
    }
}

void ITessanClient::doDeleteObjects()
{
    m_objects.clear();
}

void ITessanClient::doStatValidFrame()
{
    ++m_validFrames;
}

void ITessanClient::doEmitFrameStats()
{
    if (m_emitStatsEnabled)
        emit frameStats(m_totalFrames, m_validFrames);
}

void ITessanClient::doQueueRadarCommand(int command, const QByteArray &data, int retries)
{
    // While settling, new commands are refused as Cancelled and never reach the queue.
    if (m_settling) {
        doHandleRadarCommandState(command, Cancelled, s_errorBusy);
        return;
    }
    if (m_radarCommands.size() >= s_maxQueuedCommands) {
        logWarning(QStringLiteral("Radar command queue is full (%1 commands); command %2 refused.")
                       .arg(highlight(m_radarCommands.size()), highlight(command)));
        doHandleRadarCommandState(command, Failed, s_errorBusy);
        return;
    }
    const bool wasEmpty = m_radarCommands.isEmpty();
    RadarCommand entry;
    entry.retries = retries;
    entry.command = command;
    entry.data = data;
    entry.serial = m_nextCommandSerial++;
    m_radarCommands.append(entry);
    doHandleRadarCommandState(command, Queued, s_errorNone);
    // Only a command that found the queue empty, and is still its head after the hook, is sent at
    // once; others wait for the send timer.
    if (wasEmpty && !m_radarCommands.isEmpty() && m_radarCommands.first().serial == entry.serial)
        doSendNextRadarCommand();
}

void ITessanClient::doSendNextRadarCommand()
{
    // A direct call supersedes a scheduled one, so a command never goes out twice for one attempt.
    m_commandSendTimer->stop();
    if (m_radarCommands.isEmpty())
        return;
    // Without a connection the head fails at once, which consumes one retry and schedules the next
    // attempt after the send delay.
    if (!m_connected || !m_socket) {
        doFinishRadarCommand(Failed, s_errorNotConnected);
        return;
    }
    const RadarCommand head = m_radarCommands.first();
    // The timeout starts before sending, so the wait for the outcome covers the send itself.
    m_commandTimeoutTimer->start();
    if (isDebugLogEnabled()) {
        logDebug(QStringLiteral("Sending radar command %1: %2.")
                     .arg(highlight(head.command), highlight(QString::fromLatin1(head.data.toHex(' ')))));
    }
    sendDataToRadar(head.data);
    doHandleRadarCommandState(head.command, Sent, s_errorNone);
}

void ITessanClient::doMarkRadarCommandTimedOut()
{
    doFinishRadarCommand(Failed, s_errorTimedOut);
}

void ITessanClient::doFinishRadarCommand(CommandState state, int error)
{
    m_commandTimeoutTimer->stop();
    if (m_radarCommands.isEmpty())
        return;

    RadarCommand &head = m_radarCommands.first();
    const int command = head.command;
    const quint64 serial = head.serial;
    CommandState reported = state;
    bool remove = false;
    // retries counts attempts in all: with retries 3 the first two failures leave 2 and 1 and are
    // reported as Sent for a resend, and the third leaves 0 and is reported as Failed and removed.
    if (state == Failed) {
        --head.retries;
        // While settling, a failure ends the command at once, whatever retries are left.
        if (head.retries > 0 && !m_settling)
            reported = Sent;
        else
            remove = true;
    } else {
        // States other than Failed and Succeeded keep the head in the queue with its timeout
        // stopped, so it is sent again after the delay.
        remove = state == Succeeded;
    }

    // The hook may queue or cancel commands; the head is removed only if it is still there.
    doHandleRadarCommandState(command, reported, error);
    if (remove && !m_radarCommands.isEmpty() && m_radarCommands.first().serial == serial)
        m_radarCommands.removeFirst();

    if (!m_radarCommands.isEmpty())
        m_commandSendTimer->start();
    doCheckSettled();
}

void ITessanClient::doDeleteRadarCommands()
{
    // Timers of the cancelled commands must not act on commands queued later.
    m_commandSendTimer->stop();
    m_commandTimeoutTimer->stop();
    // The queue is emptied before any hook runs, so a command a hook queues meanwhile stays queued
    // and is not reported as cancelled.
    const QList<RadarCommand> cancelled = std::exchange(m_radarCommands, {});
    for (const RadarCommand &entry : cancelled)
        doHandleRadarCommandState(entry.command, Cancelled, s_errorBusy);
    doCheckSettled();
}

void ITessanClient::settleRadarCommands()
{
    // From here on every new command is refused and every failure ends its command.
    m_settling = true;
    // Sent and waiting for its acknowledgement; one between attempts is not sent again.
    const bool inFlight = !m_radarCommands.isEmpty() && m_commandTimeoutTimer->isActive();
    m_commandSendTimer->stop();
    QList<RadarCommand> cancelled = std::exchange(m_radarCommands, {});
    // A command in flight keeps its place and its timeout, so its outcome still arrives through
    // doFinishRadarCommand; all others are cancelled.
    if (inFlight)
        m_radarCommands.append(cancelled.takeFirst());
    else
        m_commandTimeoutTimer->stop();
    for (const RadarCommand &entry : qAsConst(cancelled))
        doHandleRadarCommandState(entry.command, Cancelled, s_errorBusy);
    // With nothing in flight the settled signal is emitted here at once; otherwise it follows when
    // the kept command finishes.
    doCheckSettled();
}

void ITessanClient::doCheckSettled()
{
    // Emitted each time the queue is found empty while settling, so it may come more than once.
    if (m_settling && m_radarCommands.isEmpty())
        emit radarCommandsSettled();
}
