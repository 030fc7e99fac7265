/*
 * Client of a port server reached over a websocket, which sends serial bytes as binary frames and
 * port commands as JSON text. A request runs in three steps. doArmCommand fills the single slot
 * made of m_pendingCommand, m_finishedCommand and m_finishedResult. The socket handlers then
 * record the outcome through doFinishCommand. Meanwhile doWaitForAsyncCommand spins the event loop
 * until the slot is finished or the time limit passes, and then clears it. Only successful answers
 * to get commands are kept in m_savedResponse for the caller. Two single-shot timers bound each
 * timed sendData: a line event stops the write timer and any binary frame stops the answer timer.
 */
#include "TarvoClient.h"
#include "DateTimeStamp.h"
#include "JsonText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

namespace {

// No request is waiting.
constexpr int s_noCommand = -1;
// The pseudo-command of a connection attempt.
constexpr int s_connectCommand = 0;

// Only the answers to these three commands carry data, so only they are saved in m_savedResponse.
bool isGetCommand(int command)
{
    return command == int(TarvoClient::TvppCommand::GetPortState)
        || command == int(TarvoClient::TvppCommand::GetHandlingParams)
        || command == int(TarvoClient::TvppCommand::GetUsageType);
}

// These are the only text messages accepted while no request waits; they report on bytes written
// to, or read from, the serial line.
bool isLineEvent(int command)
{
    return command == int(TarvoClient::TvppCommand::TxEvent) || command == int(TarvoClient::TvppCommand::RxEvent);
}

} // namespace

TarvoClient::TarvoClient(QObject *parent)
    : QObject(parent)
    , m_txTimer(new QTimer(this))
    , m_rxTimer(new QTimer(this))
{
    // Single shot: each timed sendData arms a timer once, and one expiry raises one TimedOut
    // error.
    m_txTimer->setSingleShot(true);
    m_rxTimer->setSingleShot(true);
    // Write and answer limits are the peer's time limits; they must not run out early.
    m_txTimer->setTimerType(Qt::PreciseTimer);
    m_rxTimer->setTimerType(Qt::PreciseTimer);
    connect(m_txTimer, &QTimer::timeout, this, &TarvoClient::onTxTimerTimeout);
    connect(m_rxTimer, &QTimer::timeout, this, &TarvoClient::onRxTimerTimeout);
}

TarvoClient::~TarvoClient()
{
    disconnectFromServer();
}

bool TarvoClient::connectToServer(const QUrl &url, TvppError *error, int timeout)
{
    // m_socket stays set until disconnectFromServer, so a second connect is refused even while the
    // first is still being opened.
    if (m_socket) {
        m_lastComment = errorText(TvppError::AlreadyConnected);
        return doReport(int(TvppError::AlreadyConnected), error);
    }
    const QString scheme = url.scheme();
    // Only ws and wss URLs are accepted; other schemes are refused before any socket is made.
    if (!url.isValid() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss"))) {
        m_lastComment = errorText(TvppError::InvalidUrl);
        return doReport(int(TvppError::InvalidUrl), error);
    }

    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    connect(m_socket, &QWebSocket::stateChanged, this, &TarvoClient::onSocketStateChanged);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &TarvoClient::onTvPortTextReceived);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &TarvoClient::onTvPortDataReceived);

    // The connect pseudo-command is armed before open, so a state change reported while opening
    // already finds the request waiting.
    doArmCommand(s_connectCommand, int(TvppError::TimedOut));
    m_socket->open(url);
    const int outcome = doWaitForAsyncCommand(timeout);

    // The comment follows m_connected, not the outcome, so a connection that is made after the
    // time limit still reads as connected.
    m_lastComment = m_connected ? QStringLiteral("Successfully connected to TVP server.")
                                : QStringLiteral("Unable to connect to TVP server.");
    return doReport(outcome, error);
}

void TarvoClient::disconnectFromServer()
{
    m_connected = false;
    m_txTimer->stop();
    m_rxTimer->stop();
    if (m_socket) {
        // The member is cleared and its signals cut before closing, so close or abort cannot
        // re-enter onSocketStateChanged.
        QWebSocket *socket = m_socket;
        m_socket = nullptr;
        disconnect(socket, nullptr, this, nullptr);
        // A connected socket gets a normal close handshake; one that is still connecting is
        // aborted; an unconnected one is only deleted.
        if (socket->state() == QAbstractSocket::ConnectedState) {
            socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
            socket->flush();
        } else if (socket->state() != QAbstractSocket::UnconnectedState) {
            socket->abort();
        }
        socket->deleteLater();
    }
    // An answer can no longer arrive over this connection.
    if (m_pendingCommand != s_noCommand)
        doFinishCommand(int(TvppError::NotConnected));
}

bool TarvoClient::isConnected() const
{
    return m_connected;
}

bool TarvoClient::getPortState(QJsonObject &state, TvppError *error, int timeout)
{
    if (!doRequest(TvppCommand::GetPortState, QJsonObject(), error, timeout))
        return false;
    // Without a saved answer, state is left as the caller passed it, yet true is still returned.
    // The copy is the whole answer object, including its command and result keys.
    if (m_savedResponse)
        state = *m_savedResponse;
    return true;
}

bool TarvoClient::openPort(const QJsonObject &params, TvppError *error, int timeout)
{
    return doRequest(TvppCommand::OpenPort, params, error, timeout);
}

bool TarvoClient::closePort(TvppError *error, int timeout)
{
    return doRequest(TvppCommand::ClosePort, QJsonObject(), error, timeout);
}

bool TarvoClient::getHandlingParams(QJsonObject &params, TvppError *error, int timeout)
{
    if (!doRequest(TvppCommand::GetHandlingParams, QJsonObject(), error, timeout))
        return false;
    if (m_savedResponse)
        params = *m_savedResponse;
    return true;
}

bool TarvoClient::setHandlingParams(const QJsonObject &params, TvppError *error, int timeout)
{
    return doRequest(TvppCommand::SetHandlingParams, params, error, timeout);
}

bool TarvoClient::getUsageType(TvppUsageType &type, TvppError *error, int timeout)
{
    if (!doRequest(TvppCommand::GetUsageType, QJsonObject(), error, timeout))
        return false;
    // A missing or non-integer usage key gives the value -1.
    type = TvppUsageType(m_savedResponse ? m_savedResponse->value(tvp::s_keyUsageType).toInt(-1) : -1);
    return true;
}

bool TarvoClient::setUsageType(TvppUsageType type, TvppError *error, int timeout)
{
    return doRequest(TvppCommand::SetUsageType, QJsonObject{{tvp::s_keyUsageType, int(type)}}, error, timeout);
}

QString TarvoClient::lastComment() const
{
    return m_lastComment;
}

QString TarvoClient::errorText(TvppError error)
{
    switch (error) {
    case TvppError::InvalidUrl: return QStringLiteral("Invalid URL.");
    case TvppError::AlreadyConnected: return QStringLiteral("Already connected to TVP server.");
    case TvppError::NotConnected: return QStringLiteral("Not connected to TVP server.");
    case TvppError::CommandNotSent: return QStringLiteral("Unable to send TVP command message.");
    case TvppError::DataNotSent: return QStringLiteral("Unable to send TVP data message.");
    case TvppError::WrongResponse: return QStringLiteral("Wrong response message received from TVP server.");
    case TvppError::TimedOut: return QStringLiteral("Timed out, TVP server is not responding.");
    default: return QString();
    }
}

QString TarvoClient::portInfoReadable(const QJsonObject &params)
{
    const QString name = params.value(tvp::s_keyPortName).toString();
    // A name containing a colon is returned unchanged, with no line settings. Example: name COM3,
    // baud 9600, data bits 8, parity 0, stop bits 1 gives "COM3 9600-8-N-1".
    if (name.contains(QLatin1Char(':')))
        return name;

    const int baudRate = params.value(tvp::s_keyBaudRate).toInt(0);
    const QJsonValue dataBits = params.value(tvp::s_keyDataBits);
    QString parity = QStringLiteral("?");
    // Parity codes 0, 2 and 3 map to N, E and O; any other code, or a missing one, shows as "?".
    switch (params.value(tvp::s_keyParity).toInt(-1)) {
    case 0: parity = QStringLiteral("N"); break;
    case 2: parity = QStringLiteral("E"); break;
    case 3: parity = QStringLiteral("O"); break;
    default: break;
    }
    QString stopBits = QStringLiteral("?");
    switch (params.value(tvp::s_keyStopBits).toInt(-1)) {
    case 1: stopBits = QStringLiteral("1"); break;
    case 2: stopBits = QStringLiteral("2"); break;
    case 3: stopBits = QStringLiteral("1.5"); break;
    default: break;
    }
    return QStringLiteral("%1 %2-%3-%4-%5")
        .arg(name, baudRate > 0 ? QString::number(baudRate) : QStringLiteral("?"),
             dataBits.isUndefined() ? QStringLiteral("?") : QString::number(dataBits.toInt()), parity, stopBits);
}

QString TarvoClient::handlingParamsReadable(const QJsonObject &params, const QString &separator)
{
    // The keys are held by reference, so they must outlive the loop; the tvp constants do. The
    // output order is fixed by the array.
    enum class Kind { Flag, Time, Number };
    struct Field
    {
        const QString &key;
        Kind kind;
    };
    const Field fields[] = {
        {tvp::s_keyAlwaysListen, Kind::Flag}, {tvp::s_keyDeleteZeros, Kind::Flag},
        {tvp::s_keySilenceTime, Kind::Time},  {tvp::s_keyTxTimeout, Kind::Time},
        {tvp::s_keyRxTimeout, Kind::Time},    {tvp::s_keyCutoffLength, Kind::Number},
        {tvp::s_keyMaxTxQueue, Kind::Number},
    };

    QStringList parts;
    for (const Field &field : fields) {
        const QString &key = field.key;
        const QJsonValue value = params.value(key);
        QString text;
        // A missing key shows as "not set". A time value of 50 shows as "50ms". A flag shows as
        // yes or no.
        if (value.isUndefined())
            text = QStringLiteral("not set");
        else if (field.kind == Kind::Flag)
            text = value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
        else if (field.kind == Kind::Time)
            text = QStringLiteral("%1ms").arg(value.toInt());
        else
            text = QString::number(value.toInt());
        parts.append(QStringLiteral("%1: %2").arg(key, text));
    }
    return parts.join(separator);
}

QString TarvoClient::usageTypeReadable(TvppUsageType type)
{
    switch (type) {
    case TvppUsageType::NoAccess: return QStringLiteral("no access (port occupied)");
    case TvppUsageType::Listener: return QStringLiteral("receiving only");
    case TvppUsageType::Sender: return QStringLiteral("sending and receiving");
    case TvppUsageType::Owner: return QStringLiteral("port owner");
    }
    // Values outside the four known types fall through to here.
    return QStringLiteral("unknown");
}

void TarvoClient::sendData(const QByteArray &data)
{
    // An untimed send, so no timer watches the peer.
    doSendBinary(data);
}

void TarvoClient::sendData(const QByteArray &data, int txTimeout, int rxTimeout)
{
    // Timers start only if the whole frame went out. Restarting them drops an earlier send's
    // limits.
    if (!doSendBinary(data))
        return;
    m_txTimer->start(txTimeout);
    m_rxTimer->start(rxTimeout);
}

void TarvoClient::onSocketStateChanged(QAbstractSocket::SocketState state)
{
    // Updated on every state change, whether or not a request waits.
    m_connected = state == QAbstractSocket::ConnectedState;
    // Nothing waits, or the outcome is already recorded; a later change must not overwrite it.
    if (m_pendingCommand == s_noCommand || m_finishedCommand == m_pendingCommand)
        return;
    // Reaching the connected state finishes only the connect pseudo-command; other requests wait
    // for their answer.
    if (m_pendingCommand == s_connectCommand && m_connected)
        doFinishCommand(int(TvppError::NoError));
    else if (state == QAbstractSocket::UnconnectedState)
        // A connection that ends cannot bring the answer any more.
        doFinishCommand(int(TvppError::NotConnected));
}

void TarvoClient::onTvPortTextReceived(const QString &text)
{
    const QJsonDocument document = JsonText::parse(text.toUtf8());
    const QJsonObject object = document.object();
    const bool waiting = m_pendingCommand != s_noCommand;

    // A message must be a JSON object with command and result keys. While a request waits, a
    // malformed message ends it with WrongResponse.
    if (!document.isObject() || !object.contains(tvp::s_keyCommand) || !object.contains(tvp::s_keyResult)) {
        m_lastComment = errorText(TvppError::WrongResponse);
        if (waiting)
            doFinishCommand(int(TvppError::WrongResponse));
        else
            emit errorOccured(int(TvppError::WrongResponse));
        return;
    }

    const int command = object.value(tvp::s_keyCommand).toInt(0);
    const int result = object.value(tvp::s_keyResult).toInt();

    // Unsolicited messages: a line event with a positive result is a count of bytes written and
    // ends the write limit. A result of 0 only updates the comment. A negative result is emitted
    // as the error code.
    if (!waiting) {
        if (!isLineEvent(command)) {
            m_lastComment = errorText(TvppError::WrongResponse);
            emit errorOccured(int(TvppError::WrongResponse));
        } else if (result > 0) {
            m_txTimer->stop();
            emit bytesWritten(result);
        } else {
            m_lastComment = object.value(tvp::s_keyComment).toString();
            if (result != 0)
                emit errorOccured(result);
        }
        return;
    }

    // While a request waits, answers to other commands and line events are dropped, and so is a
    // second answer to the same command.
    if (command != m_pendingCommand || m_finishedCommand == m_pendingCommand)
        return;
    m_lastComment = object.value(tvp::s_keyComment).toString();
    doFinishCommand(result);
    // Saved after doFinishCommand, which is still in time, because the wait loop reads the result
    // only once this handler returns.
    if (result == 0 && isGetCommand(command))
        m_savedResponse = std::make_unique<QJsonObject>(object);
}

void TarvoClient::onTvPortDataReceived(const QByteArray &data)
{
    m_rxTimer->stop();
    // A frame that already starts with a stamp is split at DateTimeStamp::s_size. Any other frame
    // gets the current UTC time as its stamp.
    if (DateTimeStamp::startsWithStamp(data))
        emit dataReceived(data.left(DateTimeStamp::s_size), data.mid(DateTimeStamp::s_size));
    else
        emit dataReceived(DateTimeStamp::encode(QDateTime::currentDateTimeUtc()), data);
}

void TarvoClient::onTxTimerTimeout()
{
    m_rxTimer->stop();
    m_lastComment = errorText(TvppError::TimedOut);
    emit errorOccured(int(TvppError::TimedOut));
}

void TarvoClient::onRxTimerTimeout()
{
    m_txTimer->stop();
    m_lastComment = errorText(TvppError::TimedOut);
    emit errorOccured(int(TvppError::TimedOut));
}

bool TarvoClient::doRequest(TvppCommand command, const QJsonObject &params, TvppError *error, int timeout)
{
    if (!m_connected || !m_socket) {
        m_lastComment = errorText(TvppError::NotConnected);
        return doReport(int(TvppError::NotConnected), error);
    }
    // There is one slot for a waiting request; a nested one could never be told apart.
    if (m_pendingCommand != s_noCommand) {
        m_lastComment = errorText(TvppError::CommandNotSent);
        return doReport(int(TvppError::CommandNotSent), error);
    }

    // A command key in the caller's params is replaced, so the message always names the requested
    // command.
    QJsonObject message = params;
    message.remove(tvp::s_keyCommand);
    message.insert(tvp::s_keyCommand, int(command));
    const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);

    doArmCommand(int(command), int(TvppError::TimedOut));
    // Compared with the UTF-8 byte count. On failure the slot is cleared, so the next request may
    // be armed.
    if (m_socket->sendTextMessage(QString::fromUtf8(text)) < text.size()) {
        m_pendingCommand = s_noCommand;
        m_lastComment = errorText(TvppError::CommandNotSent);
        return doReport(int(TvppError::CommandNotSent), error);
    }

    const int outcome = doWaitForAsyncCommand(timeout);
    // Outcomes from TimedOut to InvalidUrl are this client's own errors and get their text. Other
    // outcomes keep the comment taken from the server's answer.
    if (outcome <= int(TvppError::InvalidUrl) && outcome >= int(TvppError::TimedOut))
        m_lastComment = errorText(TvppError(outcome));
    return doReport(outcome, error);
}

void TarvoClient::doArmCommand(int command, int defaultError)
{
    // Cleared so that a get request can never return an earlier answer.
    m_savedResponse.reset();
    m_finishedResult = defaultError;
    m_pendingCommand = command;
    // Set apart from m_pendingCommand, which is 0 or a command number, so the wait loop runs until
    // an outcome is recorded.
    m_finishedCommand = s_noCommand;
}

int TarvoClient::doWaitForAsyncCommand(int timeout)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Handlers for socket messages, timers and other events run inside this loop. A limit of 0 or
    // below times out at once, without processing events. With the default of 10000, the request
    // ends as TimedOut after about ten seconds without an answer.
    while (m_finishedCommand != m_pendingCommand) {
        if (elapsed.elapsed() >= timeout) {
            doFinishCommand(int(TvppError::TimedOut));
            break;
        }
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    const int result = m_finishedResult;
    // The slot is cleared only after the result is read, which lets the next request arm it.
    m_pendingCommand = s_noCommand;
    m_finishedCommand = s_noCommand;
    return result;
}

void TarvoClient::doFinishCommand(int result)
{
    // A finished request is marked by copying the pending command. Later outcomes are then ignored
    // by the checks that compare the two.
    m_finishedCommand = m_pendingCommand;
    m_finishedResult = result;
}

bool TarvoClient::doSendBinary(const QByteArray &data)
{
    // Failures are reported through errorOccured as well as the return value, because the public
    // sendData slots return nothing.
    if (!m_connected || !m_socket) {
        m_lastComment = errorText(TvppError::NotConnected);
        emit errorOccured(int(TvppError::NotConnected));
        return false;
    }
    if (m_socket->sendBinaryMessage(data) < data.size()) {
        m_lastComment = errorText(TvppError::DataNotSent);
        emit errorOccured(int(TvppError::DataNotSent));
        return false;
    }
    return true;
}

bool TarvoClient::doReport(int outcome, TvppError *error)
{
    // The outcome may be a result code from the server, which is stored as a TvppError too. Only
    // NoError counts as success.
    if (error)
        *error = TvppError(outcome);
    return outcome == int(TvppError::NoError);
}
