/*
 * Checks the serial interface configuration and then runs a timer-driven state machine that
 * connects m_client to the port server, picks a port from the allowed list, configures and opens
 * it, and watches whether radar data is seen. Each doUpdate tick runs one state through
 * doRunState, which returns a Step with the next state, the next timer interval and whether to
 * report a pause. Requests to m_client can wait inside a tick, and finish(), a new start() or a
 * deletion may happen during that wait. The m_run counter, checked by isCurrentRun, and the
 * deferred deletion in event() make such a tick end without touching state that no longer applies.
 * The single-shot online timer clears m_online when it runs out, and markOnline restarts it.
 */
#include "TessanSerialHandler.h"
#include "TvpProtocol.h"
#include "config_check.h"
#include "log.h"

#include <QEvent>
#include <QJsonArray>
#include <QTimer>
#include <QUrl>

namespace {

const QString s_keyTvpServerUrl = QStringLiteral("tvp_server_url");
const QString s_keyAllowedPorts = QStringLiteral("allowed_ports");
const QString s_keySerialPort = QStringLiteral("serial_port");
const QString s_keyHandlingParams = QStringLiteral("handling_params");
const QString s_keyCheckTimeout = QStringLiteral("check_timeout");

// Message paths put the interface name in front of the key; checkFields passes "group.key", so
// path("serial_port") gives "serial_interface.serial_port".
QString path(const QString &key)
{
    return QStringLiteral("serial_interface.") + key;
}

// What tarvo-server takes for a port or handling field. It reads a value of
// another type as 0 (false) and refuses one out of range, so a slip here shows
// only later as a port that never opens; it is named at start instead.
struct FieldRule
{
    QString key;
    QString expected;
    bool isBool;
    // minimum and maximum bound the value only when allowed is empty; rules that have an allowed
    // list leave them at 0.
    int minimum;
    int maximum;
    QList<int> allowed; // when not empty, the only values taken
};

// Keys that are absent are skipped. Booleans are checked only for their type, and numbers must be
// whole before their value is checked. Each problem goes to config_check::tolerate, and nothing is
// returned, so none of these fields can make checkConfiguration return false.
void checkFields(const QString &group, const QJsonObject &fields, const QList<FieldRule> &rules, const QString &refusal)
{
    for (const FieldRule &rule : rules) {
        const QJsonValue value = fields.value(rule.key);
        if (value.isUndefined())
            continue;
        const QString fieldPath = path(group + QLatin1Char('.') + rule.key);
        if (rule.isBool) {
            if (!value.isBool())
                config_check::tolerate(fieldPath, value, rule.expected, QStringLiteral("tarvo-server reads it as false"));
            continue;
        }
        // A value that is not a whole number skips the value check, since its converted value
        // would say nothing.
        if (!config_check::isWholeNumber(value)) {
            config_check::tolerate(fieldPath, value, rule.expected, QStringLiteral("tarvo-server reads it as 0"));
            continue;
        }
        const int number = value.toInt();
        // Example: parity 1 is refused because the allowed list is {0, 2, 3}, and 4 data bits are
        // refused because they fall outside 5 to 8.
        const bool valid = rule.allowed.isEmpty() ? number >= rule.minimum && number <= rule.maximum
                                                  : rule.allowed.contains(number);
        if (!valid)
            config_check::tolerate(fieldPath, value, rule.expected, refusal);
    }
}

void checkPortAndHandling(const QJsonObject &configuration)
{
    // The largest int as the maximum leaves these ranges open at the top.
    constexpr int any = std::numeric_limits<int>::max();
    // Both rule lists are static, so they are built once, on the first call.
    static const QList<FieldRule> portRules = {
        {tvp::s_keyBaudRate, QStringLiteral("one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"), false, 0, 0,
         {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}},
        {tvp::s_keyDataBits, QStringLiteral("5 to 8"), false, 5, 8, {}},
        {tvp::s_keyParity, QStringLiteral("0 (none), 2 (even) or 3 (odd)"), false, 0, 0, {0, 2, 3}},
        {tvp::s_keyStopBits, QStringLiteral("1, 2 or 3 (one and a half)"), false, 1, 3, {}},
        {tvp::s_keyFlowControl, QStringLiteral("0 (none), 1 (hardware) or 2 (software)"), false, 0, 2, {}},
    };
    static const QList<FieldRule> handlingRules = {
        {tvp::s_keyAlwaysListen, QStringLiteral("true or false"), true, 0, 0, {}},
        {tvp::s_keyDeleteZeros, QStringLiteral("true or false"), true, 0, 0, {}},
        {tvp::s_keySilenceTime, QStringLiteral("milliseconds, 0 or more"), false, 0, any, {}},
        {tvp::s_keyTxTimeout, QStringLiteral("milliseconds, 0 or more"), false, 0, any, {}},
        {tvp::s_keyRxTimeout, QStringLiteral("milliseconds, 0 or more"), false, 0, any, {}},
        {tvp::s_keyCutoffLength, QStringLiteral("bytes, 0 or more"), false, 0, any, {}},
        {tvp::s_keyMaxTxQueue, QStringLiteral("a whole number, 1 or more"), false, 1, any, {}},
    };
    checkFields(s_keySerialPort, configuration.value(s_keySerialPort).toObject(), portRules,
                QStringLiteral("tarvo-server will refuse to open the port"));
    checkFields(s_keyHandlingParams, configuration.value(s_keyHandlingParams).toObject(), handlingRules,
                QStringLiteral("tarvo-server will refuse the handling parameters"));
}

// Names every required key that is missing or of a shape the handler cannot use.
void nameMissingKeys(const QJsonObject &configuration)
{
    // Called only when checkConfiguration finds the object incomplete, so that every problem is
    // named at once, not only the first one.
    const QJsonValue allowedPorts = configuration.value(s_keyAllowedPorts);
    if (!allowedPorts.isArray() || allowedPorts.toArray().isEmpty())
        config_check::refuse(path(s_keyAllowedPorts), allowedPorts, QStringLiteral("a list of serial port names, at least one"));
    if (!configuration.contains(s_keyTvpServerUrl))
        config_check::refuse(path(s_keyTvpServerUrl), {QJsonValue::Undefined}, QStringLiteral("the ws:// URL of tarvo-server"));
    if (!configuration.contains(tvp::s_keyUsageType))
        config_check::refuse(path(tvp::s_keyUsageType), {QJsonValue::Undefined},
                             QStringLiteral("1 (listener), 2 (sender) or 3 (owner)"));
    for (const QString &key : {s_keySerialPort, s_keyHandlingParams}) {
        if (!configuration.value(key).isObject())
            config_check::refuse(path(key), configuration.value(key), QStringLiteral("an object"));
    }
}

} // namespace

TessanSerialHandler::TessanSerialHandler(QObject *parent)
    : ITessanHandler(parent)
    , m_updateTimer(new QTimer(this))
    , m_onlineTimer(new QTimer(this))
{
    // The tick interval changes with each Step; this is only the interval until the first tick.
    m_updateTimer->setInterval(s_shortIntervalMs);
    m_onlineTimer->setSingleShot(true);
    // The check time-out decides whether the radar counts as present; it must not run out early.
    m_onlineTimer->setTimerType(Qt::PreciseTimer);
    // Holds until start() sets the interval from the checked configuration.
    m_onlineTimer->setInterval(s_defaultCheckTimeoutMs);

    connect(&m_client, &TarvoClient::bytesWritten, this, &TessanSerialHandler::onPortBytesWritten);
    connect(&m_client, &TarvoClient::dataReceived, this, &TessanSerialHandler::onPortDataReceived);
    connect(&m_client, &TarvoClient::errorOccured, this, &TessanSerialHandler::onPortErrorOccured);
    connect(m_updateTimer, &QTimer::timeout, this, &TessanSerialHandler::doUpdate);
    connect(m_onlineTimer, &QTimer::timeout, this, &TessanSerialHandler::markOffline);
}

TessanSerialHandler::~TessanSerialHandler()
{
    finish();
}

bool TessanSerialHandler::checkConfiguration(const QJsonObject &configuration, QJsonObject *effective)
{
    const QJsonValue allowedPorts = configuration.value(s_keyAllowedPorts);
    // The keys must be present and of a usable shape. A missing or wrong one stops start() because
    // the state machine reads them without checking them again.
    const bool complete = !configuration.isEmpty() && configuration.contains(s_keyAllowedPorts)
        && configuration.contains(s_keyTvpServerUrl) && configuration.contains(tvp::s_keyUsageType)
        && configuration.contains(s_keySerialPort) && configuration.contains(s_keyHandlingParams)
        && allowedPorts.isArray() && configuration.value(s_keySerialPort).isObject()
        && configuration.value(s_keyHandlingParams).isObject() && !allowedPorts.toArray().isEmpty();
    if (!complete) {
        // An empty object is a missing serial_interface, which the server names.
        if (!configuration.isEmpty())
            nameMissingKeys(configuration);
        logCritical(QStringLiteral("Serial Interface Handler's configuration is wrong or incomplete. Aborting."));
        return false;
    }

    const QJsonValue url = configuration.value(s_keyTvpServerUrl);
    // A URL that is invalid or not ws/wss is only reported. start() still succeeds, and the
    // connect state then keeps failing and retrying after the error interval.
    const QUrl parsedUrl(url.toString(), QUrl::StrictMode);
    if (!url.isString() || !parsedUrl.isValid()
        || (parsedUrl.scheme() != QLatin1String("ws") && parsedUrl.scheme() != QLatin1String("wss"))) {
        config_check::tolerate(path(s_keyTvpServerUrl), url, QStringLiteral("the ws:// URL of tarvo-server"),
                               QStringLiteral("tarvo-server will not be reached"));
    }
    const QJsonArray ports = allowedPorts.toArray();
    for (int i = 0; i < ports.size(); ++i) {
        // A bad entry is only reported, as a path such as "allowed_ports[2]"; doSelectPortName
        // later skips it, leaving the previous port name in place.
        if (!ports.at(i).isString() || ports.at(i).toString().isEmpty())
            config_check::tolerate(path(QStringLiteral("%1[%2]").arg(s_keyAllowedPorts).arg(i)), ports.at(i),
                                   QStringLiteral("a serial port name"), QStringLiteral("that entry never opens"));
    }
    // No access is not a role one can request: tarvo-server will refuse it and
    // the handler will keep retrying, so say so at once.
    const int usageType = configuration.value(tvp::s_keyUsageType).toInt(0);
    // Only logged: a usage type that is missing, not a number (read as 0) or outside 1 to 3 does
    // not stop start().
    if (usageType < tvp::Listener || usageType > tvp::Owner) {
        logError(QStringLiteral("Usage type (%1) is not one of 1 (listener), 2 (sender), 3 (owner); "
                                "the serial port server will refuse it.")
                     .arg(highlight(configuration.value(tvp::s_keyUsageType).toVariant().toString())));
    }
    checkPortAndHandling(configuration);

    const QJsonValue checkTimeoutValue = configuration.value(s_keyCheckTimeout);
    if (!checkTimeoutValue.isUndefined() && !config_check::isWholeNumber(checkTimeoutValue)) {
        config_check::tolerate(path(s_keyCheckTimeout), checkTimeoutValue, QStringLiteral("milliseconds"),
                               QStringLiteral("using %1 ms").arg(s_defaultCheckTimeoutMs));
    }
    // A missing or non-number value (read as 0), or 0 or less, falls back to the default, so -5
    // becomes the default and 1500 stays 1500.
    int checkTimeout = checkTimeoutValue.toInt(0);
    if (checkTimeout < 1)
        checkTimeout = s_defaultCheckTimeoutMs;
    // The test and working waits last twice the check time-out, and a timer interval is an int.
    if (checkTimeout > s_maxCheckTimeoutMs) {
        logWarning(QStringLiteral("Check timeout (%1 ms) is too long, using %2 ms.")
                       .arg(highlight(checkTimeout), highlight(s_maxCheckTimeoutMs)));
        checkTimeout = s_maxCheckTimeoutMs;
    }

    if (effective) {
        *effective = configuration;
        effective->insert(s_keyCheckTimeout, checkTimeout);
    }
    return true;
}

bool TessanSerialHandler::start(const QJsonObject &configuration)
{
    // A second start() is refused until finish() has cleared the configuration.
    if (m_configuration)
        return false;

    QJsonObject effective;
    if (!checkConfiguration(configuration, &effective))
        return false;

    // The handler keeps its own copy because doSelectPortName writes the chosen port name into it.
    m_configuration = std::make_unique<QJsonObject>(configuration);
    // A new run number makes any tick still waiting from an earlier run see that it is no longer
    // current.
    ++m_run;
    // Starts at -1 so that the first selection takes entry 0.
    m_portIndex = -1;
    m_state = rtvp::ConnectingToTvps;
    m_onlineTimer->setInterval(effective.value(s_keyCheckTimeout).toInt());

    m_updateTimer->start(s_shortIntervalMs);
    return true;
}

void TessanSerialHandler::finish()
{
    // A tick that waits inside a request compares this number when the request returns.
    ++m_run;
    m_client.disconnectFromServer();
    // Stopping the online timer would otherwise leave m_online set, so it is cleared here
    // directly.
    markOffline();
    m_updateTimer->stop();
    m_onlineTimer->stop();
    m_state = rtvp::Sleeping;
    // With no configuration, doUpdate returns at once and isCurrentRun is false.
    m_configuration.reset();
}

bool TessanSerialHandler::isStarted() const
{
    return m_configuration != nullptr;
}

int TessanSerialHandler::state() const
{
    return m_state;
}

bool TessanSerialHandler::isOnline() const
{
    return m_online;
}

int TessanSerialHandler::checkTimeout() const
{
    return m_onlineTimer->interval();
}

int TessanSerialHandler::updateInterval() const
{
    return m_updateTimer->interval();
}

bool TessanSerialHandler::event(QEvent *event)
{
    // Released while a tick waits inside a request: the tick's frames still use
    // this object, so the deletion is carried out when the tick has ended.
    if (event->type() == QEvent::DeferredDelete && m_tickRunning) {
        m_deleteAfterTick = true;
        return true;
    }
    return ITessanHandler::event(event);
}

void TessanSerialHandler::handleDataFromClient(const QByteArray &message)
{
    m_client.sendData(message);
}

void TessanSerialHandler::markOnline()
{
    // Stopping and starting again restarts the single-shot countdown. With a 3000 ms timeout,
    // calls at 0 ms and 2000 ms keep the handler online until 5000 ms.
    m_online = true;
    m_onlineTimer->stop();
    m_onlineTimer->start();
}

void TessanSerialHandler::markOffline()
{
    m_online = false;
}

void TessanSerialHandler::onPortBytesWritten(qint64 bytesWritten)
{
    Q_UNUSED(bytesWritten)
}

void TessanSerialHandler::onPortDataReceived(const QByteArray &dateTimeStamp, const QByteArray &data)
{
    emit sendDataToClient(dateTimeStamp, data);
}

void TessanSerialHandler::onPortErrorOccured(int error)
{
    Q_UNUSED(error)
}

void TessanSerialHandler::doUpdate()
{
    // A tick that is waiting inside a request can let the timer fire again; the flag stops a
    // second tick from running over the first.
    if (m_tickRunning || !m_configuration)
        return;
    m_tickRunning = true;
    m_tickRun = m_run;

    // The state reported below is the one that just ran, not the next one.
    const int state = m_state;
    const Step step = doRunState(state);
    // If the handler was finished or restarted while the step waited, the tick ends without
    // signals, state changes or timer changes.
    if (!isCurrentRun()) {
        doEndTick();
        return;
    }

    const QString url = m_configuration->value(s_keyTvpServerUrl).toString();
    const QString portName = m_configuration->value(s_keySerialPort).toObject().value(tvp::s_keyPortName).toString();
    emit serverStateChanged(state, url, portName);
    if (step.pause) {
        // Whole seconds by integer division, so an interval of 1500 ms is logged as 1.
        logInfo(QStringLiteral("Sleeping for %1 second(s).").arg(step.nextInterval / 1000));
        emit serverStateChanged(rtvp::SleepingAfterError, QString(), QString());
    }
    // A receiver of the signals above may have finished the handler, so the run is checked again.
    if (!isCurrentRun()) {
        doEndTick();
        return;
    }

    // The timer is restarted only when the interval changes, so an unchanged schedule keeps its
    // rhythm.
    if (m_updateTimer->interval() != step.nextInterval) {
        m_updateTimer->stop();
        m_updateTimer->start(step.nextInterval);
    }
    m_state = step.nextState;
    doEndTick();
}

TessanSerialHandler::Step TessanSerialHandler::doRunState(int state)
{
    // Twice the online time-out, so a gap in data that is longer than the time-out clears m_online
    // before the next check. With 3000 ms, Working checks run every 6000 ms.
    const int checkWait = 2 * checkTimeout();
    switch (state) {
    case rtvp::ConnectingToTvps: {
        TvppError error = TvppError::NoError;
        if (doConnectToPort(error))
            return {rtvp::SelectingPort, s_shortIntervalMs, false};
        // A failed connection is dropped, unless the run ended meanwhile, and the connect is tried
        // again after the error interval.
        if (isCurrentRun())
            doDisconnectFromPort();
        return {rtvp::ConnectingToTvps, s_errorIntervalMs, true};
    }
    case rtvp::SelectingPort:
        doSelectPortName();
        return {rtvp::OpeningPort, s_shortIntervalMs, false};
    case rtvp::OpeningPort: {
        TvppError error = TvppError::NoError;
        if (doPreparePort(error))
            return {rtvp::TestingPort, s_shortIntervalMs, false};
        // A port that will not open moves on to the next allowed port, because SelectingPort
        // advances the index.
        if (error == TvppError::UnableToOpenPort)
            return {rtvp::SelectingPort, s_portFailedIntervalMs, true};
        // An ownership or usage conflict retries the same port.
        if (error == TvppError::NotPortOwner || error == TvppError::UsageConflict)
            return {rtvp::OpeningPort, s_errorIntervalMs, true};
        // Any other error drops the connection and starts again from connecting.
        if (isCurrentRun())
            doDisconnectFromPort();
        return {rtvp::ConnectingToTvps, s_errorIntervalMs, true};
    }
    case rtvp::TestingPort:
        doStartTestingPort();
        // Testing only logs; ConfirmingPort reads m_online after waiting twice the check time-out.
        return {rtvp::ConfirmingPort, checkWait, false};
    case rtvp::ConfirmingPort:
        if (doConfirmPort())
            return {rtvp::Working, s_shortIntervalMs, false};
        // A port with no data seen goes back to selection, which takes the next allowed port.
        return {rtvp::SelectingPort, s_shortIntervalMs, false};
    case rtvp::Working:
        if (doCheckWorking())
            return {rtvp::Working, checkWait, false};
        return {rtvp::SelectingPort, s_shortIntervalMs, false};
    default:
        // States without a step here, Sleeping among them, stay unchanged and are polled at the
        // short interval.
        return {state, s_shortIntervalMs, false};
    }
}

bool TessanSerialHandler::doConnectToPort(TvppError &error)
{
    const QString url = m_configuration->value(s_keyTvpServerUrl).toString();
    logInfo(QStringLiteral("Connecting to TVP server (%1)...").arg(highlight(url)));
    error = TvppError::NoError;
    const bool connected = m_client.connectToServer(QUrl(url), &error, s_requestTimeoutMs);
    // The connect can wait up to the request time-out, during which finish() may have run; a stale
    // run reports failure without logging.
    if (!isCurrentRun())
        return false;
    if (!connected) {
        logError(m_client.lastComment());
        return false;
    }
    logInfo(QStringLiteral("Done."));
    return true;
}

void TessanSerialHandler::doDisconnectFromPort()
{
    m_client.disconnectFromServer();
}

void TessanSerialHandler::doSelectPortName()
{
    const QJsonArray allowedPorts = m_configuration->value(s_keyAllowedPorts).toArray();
    // Goes round the list: with three ports the index runs 0, 1, 2, 0.
    ++m_portIndex;
    if (m_portIndex >= allowedPorts.size())
        m_portIndex = 0;

    const QString portName = allowedPorts.at(m_portIndex).toString();
    if (portName.isEmpty())
        return;
    QJsonObject serialPort = m_configuration->value(s_keySerialPort).toObject();
    serialPort.insert(tvp::s_keyPortName, portName);
    // Stored so that doPreparePort opens this port and doUpdate reports its name.
    m_configuration->insert(s_keySerialPort, serialPort);
    logInfo(QStringLiteral("Selected remote port (%1).").arg(highlight(portName)));
}

bool TessanSerialHandler::doPreparePort(TvppError &error)
{
    const auto usageType = tvp::TvppUsageType(m_configuration->value(tvp::s_keyUsageType).toInt(0));
    const QJsonObject handlingParams = m_configuration->value(s_keyHandlingParams).toObject();
    const QJsonObject serialPort = m_configuration->value(s_keySerialPort).toObject();

    // After each request the handler may have been finished meanwhile.
    const auto failed = [this](bool done) {
        // Returning true means stop. The sequence ends at the first failed or stale request, and
        // error is left for doRunState to pick the next state.
        if (!isCurrentRun())
            return true;
        if (!done) {
            logError(m_client.lastComment());
            return true;
        }
        logInfo(QStringLiteral("Done."));
        return false;
    };

    logInfo(QStringLiteral("Requesting TVP's usage type (%1)...").arg(TarvoClient::usageTypeReadable(usageType)));
    if (failed(m_client.setUsageType(usageType, &error, s_requestTimeoutMs)))
        return false;

    logInfo(QStringLiteral("Closing port, if opened."));
    if (failed(m_client.closePort(&error, s_requestTimeoutMs)))
        return false;

    logInfo(QStringLiteral("Setting TVP's handling parameters..."));
    // The readable form of the parameters is built only when debug logging is on.
    if (isDebugLogEnabled())
        logDebug(QStringLiteral("TVP handling parameters: %1.").arg(TarvoClient::handlingParamsReadable(handlingParams)));
    if (failed(m_client.setHandlingParams(handlingParams, &error, s_requestTimeoutMs)))
        return false;

    logInfo(QStringLiteral("Opening serial port (%1)...").arg(highlight(TarvoClient::portInfoReadable(serialPort))));
    return !failed(m_client.openPort(serialPort, &error, s_requestTimeoutMs));
}

void TessanSerialHandler::doStartTestingPort()
{
    logInfo(QStringLiteral("Testing port to detect if radar connected."));
}

bool TessanSerialHandler::doConfirmPort()
{
    // Green when data was seen and yellow when it was not; the result decides between Working and
    // a new port selection.
    const QString colour = m_online ? colored_debug::green : colored_debug::yellow;
    const QString negation = m_online ? QString() : QStringLiteral("not ");
    logInfo(QStringLiteral("Radar messages are %1. Port is %2.")
                .arg(highlight(negation + QStringLiteral("detected"), colour),
                     highlight(negation + QStringLiteral("confirmed"), colour)));
    return m_online;
}

bool TessanSerialHandler::doCheckWorking()
{
    if (!m_online)
        logWarning(QStringLiteral("No radar messages received recently."));
    return m_online;
}

bool TessanSerialHandler::isCurrentRun() const
{
    // False after finish() (no configuration) and after finish() followed by start() (a higher
    // m_run), so a tick started in either earlier run stops.
    return m_configuration && m_tickRun == m_run;
}

void TessanSerialHandler::doEndTick()
{
    m_tickRunning = false;
    // A deletion deferred by event() while the tick ran is requested again now that the tick's
    // frames no longer use this object.
    if (m_deleteAfterTick)
        deleteLater();
}
