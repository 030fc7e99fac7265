/*
 * Connects the radar client, the Kelm JSON converter and the outputs (a UDP sender, and optionally
 * an MQTT sender and a web view) into one adapter, and validates the configuration that selects
 * them. start() reads the configuration and builds the components in the order
 * checkConfiguration() checks them. It then wires their signals and connects the client to the
 * server; a failure at any step tears down what was built through doDeleteFields(). Radar data
 * flows from client signals through the converter to every output. Command documents flow from the
 * outputs into the converter, which drives the client, and the client's command-state reports are
 * folded here into per-command results for the converter. stop() cuts off command input, lets
 * queued radar commands settle within a time limit, then disconnects, deletes the components and
 * emits stopped.
 */
#include "TessanJsonAdapter.h"
#include "ITessanSerialConnectionClient.h"
#include "MqttJsonSender.h"
#include "RtvpProtocol.h"
#include "TessanKelmFormatJsonConverter.h"
#include "TessanSerialKelmProtocolClient.h"
#include "TessanSerialVelkProtocolClient.h"
#include "UdpJsonSender.h"
#include "WebViewServer.h"
#include "config_check.h"
#include "log.h"

#include <QTimer>
#include <QUrl>

namespace {

// Top-level configuration keys; doReadConfiguration requires the first four.
const QString s_keyServerUrl = QStringLiteral("server_url");
const QString s_keySenderType = QStringLiteral("sender_type");
const QString s_keyJsonFormat = QStringLiteral("json_format");
const QString s_keyRadarProtocol = QStringLiteral("radar_protocol");
const QString s_keyUdpSender = QStringLiteral("udp_sender");
const QString s_keyWebView = QStringLiteral("web_view");
const QString s_keyMqtt = QStringLiteral("mqtt");

const QString s_expectedServerUrl = QStringLiteral("the ws:// URL of tessan-server");
const QString s_configurationWrong = QStringLiteral("Configuration is wrong or incomplete. Aborting.");
const QString s_webViewFailed = QStringLiteral("Unable to start the web view. Aborting.");
const QString s_mqttFailed = QStringLiteral("Unable to start MQTT output. Aborting.");

// TolerantMode lets QUrl correct some common slips instead of rejecting them; callers still test
// isValid() on the result.
QUrl serverUrlOf(const QString &text)
{
    return QUrl(text, QUrl::TolerantMode);
}

// Used by both checkConfiguration and start, and in neither case does it stop the program.
void logInvalidServerUrl(const QString &serverUrl)
{
    logError(QStringLiteral("The server URL %1 is not valid; no connection to VELK Tessan Server will be made.")
                 .arg(highlight(serverUrl)));
}

// Radar command identifiers (their low twelve bits) whose outcome becomes a client result.
enum RadarCommandCode : int {
    SetImitatorMode = 4,
    SetFakeTargetsMode = 6,
    SaveToFlash = 8,
    Restart = 9,
    SetHeight = 10,
    SetXOffset = 12,
    SetYOffset = 14,
    SetAzimuth = 16,
    SetAltitude = 18,
    SetRoll = 20,
    SetRadarSensitivity = 22,
    SetFrequencyIndex = 24,
    SetPolygonUsage = 26,
    SetPolygonTreatParam = 28,
    SetPolygonSpeedParam = 30,
    SetPolygonPointParam = 32,
    ReinitPolygons = 34,
    FreeCommand = 2048,
};

// The document as text for a trace line: up to the first zero byte, one Latin-1 character a byte.
// Datagrams come from anyone on the network, so control characters are shown escaped: they
// can neither break the line into forged log lines nor drive the terminal.
QString traceText(const QByteArray &message)
{
    // The trace stops at the first zero byte, e.g. "{}\0junk" is traced as "{}".
    const int end = message.indexOf('\0');
    const QByteArray text = end < 0 ? message : message.left(end);
    QString trace;
    trace.reserve(text.size());
    for (const char c : text) {
        // The cast makes bytes of 0x80 and above compare as 128–255 rather than as negative chars.
        const auto byte = quint8(c);
        // C0 controls, DEL and the C1 range 0x7F–0x9F become \xNN (e.g. 0x1B gives "\x1b"). Every
        // other byte maps to the Latin-1 character of the same value.
        if (byte == '\n')
            trace += QLatin1String("\\n");
        else if (byte == '\r')
            trace += QLatin1String("\\r");
        else if (byte == '\t')
            trace += QLatin1String("\\t");
        else if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0))
            trace += QStringLiteral("\\x%1").arg(uint(byte), 2, 16, QLatin1Char('0'));
        else
            trace += QChar(byte);
    }
    return trace;
}

} // namespace

TessanJsonAdapter::TessanJsonAdapter(QObject *parent)
    : QObject(parent)
{
}

TessanJsonAdapter::~TessanJsonAdapter()
{
    // Schedules each component for deferred deletion and clears the pointers, as finish() and
    // every failed start() also do.
    doDeleteFields();
}

void TessanJsonAdapter::setPrintDebugEnabled(bool enabled)
{
    m_printDebugEnabled = enabled;
}

// A dry run of start(): the same checks in the same order, without creating anything, plus the
// effective settings for display. An invalid server URL is only logged here, as start() also runs
// on without it.
bool TessanJsonAdapter::checkConfiguration(const QByteArray &jsonConfig, QJsonObject *effective)
{
    QJsonObject config;
    if (!doReadConfiguration(jsonConfig, &config)) {
        logCritical(s_configurationWrong);
        return false;
    }
    const QString serverUrl = config.value(s_keyServerUrl).toString();
    if (!serverUrlOf(serverUrl).isValid())
        logInvalidServerUrl(serverUrl);
    QJsonObject udpSender;
    if (!UdpJsonSender::checkConfiguration(config.value(s_keyUdpSender).toObject(), &udpSender)) {
        logCritical(QStringLiteral("Unable to start UDP Sender. Aborting."));
        return false;
    }
    QJsonObject webView;
    if (!WebViewServer::checkConfiguration(config.value(s_keyWebView), &webView)) {
        logCritical(s_webViewFailed);
        return false;
    }
    QJsonObject mqtt;
    // The MQTT section is checked only when present; absent, it is also left out of *effective.
    if (config.contains(s_keyMqtt) && !MqttJsonSender::checkConfiguration(config.value(s_keyMqtt).toObject(), &mqtt)) {
        logCritical(s_mqttFailed);
        return false;
    }
    *effective = QJsonObject{
        {s_keyServerUrl, serverUrl},
        {s_keySenderType, config.value(s_keySenderType).toInt()},
        {s_keyJsonFormat, config.value(s_keyJsonFormat).toInt()},
        {s_keyRadarProtocol, config.value(s_keyRadarProtocol).toInt()},
        {s_keyUdpSender, udpSender},
    };
    if (!webView.isEmpty())
        effective->insert(s_keyWebView, webView);
    if (config.contains(s_keyMqtt))
        effective->insert(s_keyMqtt, mqtt);
    return true;
}

bool TessanJsonAdapter::start(const QByteArray &jsonConfig)
{
    // m_client is set only after every output has started, so this rejects a second start while
    // one is running. Every failed start clears it again, so a later start can retry.
    if (m_client)
        return false;

    QJsonObject config;
    if (!doReadConfiguration(jsonConfig, &config)) {
        logCritical(s_configurationWrong);
        return false;
    }
    m_serverUrl = config.value(s_keyServerUrl).toString();
    // doReadConfiguration has already refused any value other than Velk or Kelm, so anything that
    // is not Kelm below means Velk.
    const int protocol = config.value(s_keyRadarProtocol).toInt(-1);

    auto *sender = new UdpJsonSender(this);
    // Stored before start() so that doDeleteFields frees it if start() fails.
    m_sender = sender;
    if (!sender->start(config.value(s_keyUdpSender).toObject())) {
        doDeleteFields();
        logCritical(QStringLiteral("Unable to start UDP Sender. Aborting."));
        return false;
    }
    // Checked in the order of --check-config, so that both name the same faults.
    QJsonObject webView;
    // Only checked here; the web view itself is started after the components are connected, since
    // it needs the converter and the UDP sender's allow list.
    if (!WebViewServer::checkConfiguration(config.value(s_keyWebView), &webView)) {
        doDeleteFields();
        logCritical(s_webViewFailed);
        return false;
    }
    if (config.contains(s_keyMqtt)) {
        m_mqttSender = new MqttJsonSender(this);
        if (!m_mqttSender->start(config.value(s_keyMqtt).toObject())) {
            doDeleteFields();
            logCritical(s_mqttFailed);
            return false;
        }
    }

    m_converter = new TessanKelmFormatJsonConverter(this);
    if (protocol == rtvp::KelmProtocol)
        m_client = new TessanSerialKelmProtocolClient(this);
    else
        m_client = new TessanSerialVelkProtocolClient(this);

    // Slots on one signal run in the order they were connected, so the UDP sender gets each
    // document before the MQTT sender and the web view connected later.
    doConnectComponents();
    if (!webView.isEmpty() && !doStartWebView(webView, sender->allowedClients())) {
        doDeleteFields();
        logCritical(s_webViewFailed);
        return false;
    }

    // Filled by connectToServer but not read afterwards.
    int error = 0;
    // The program runs on without a server connection and reports the radar offline.
    if (!m_client->connectToServer(serverUrlOf(m_serverUrl), s_reconnectTimeoutMs, &error))
        logInvalidServerUrl(m_serverUrl);
    return true;
}

void TessanJsonAdapter::finish()
{
    doDeleteFields();
}

void TessanJsonAdapter::stop()
{
    // Repeated stop calls are ignored once stopping has begun.
    if (m_stopping)
        return;
    m_stopping = true;
    if (!m_client) {
        // Not started: stopped is still emitted, but from the event loop after stop() returns, as
        // in the normal path.
        QTimer::singleShot(0, this, &TessanJsonAdapter::stopped);
        return;
    }
    // No command document is taken any more, from any of the inputs.
    disconnect(m_sender, &IJsonSender::sendDataToDevice, nullptr, nullptr);
    if (m_mqttSender)
        disconnect(m_mqttSender, &IJsonSender::sendDataToDevice, nullptr, nullptr);
    if (m_webView)
        disconnect(m_webView, &WebViewServer::commandReceived, nullptr, nullptr);
    // Taken before settling, so the difference afterwards counts the commands that settling
    // cancelled.
    const int queued = m_client->queuedCommandCount();
    connect(m_client, &ITessanClient::radarCommandsSettled, this, &TessanJsonAdapter::doFinishStop);
    // The settled signal and the time limit both lead to doFinishStop; whichever comes second
    // finds m_client null and does nothing.
    QTimer::singleShot(s_stopTimeoutMs, this, &TessanJsonAdapter::doFinishStop);
    m_client->settleRadarCommands();
    // settleRadarCommands may emit radarCommandsSettled synchronously, in which case doFinishStop
    // has already run and cleared m_client.
    if (!m_client)
        return; // settled at once
    // For example 5 queued before and 2 left after gives 3 cancelled; commands still queued are
    // left to finish or to the time limit.
    const int cancelled = queued - m_client->queuedCommandCount();
    if (cancelled > 0)
        logInfo(QStringLiteral("%1 queued radar commands cancelled.").arg(highlight(cancelled)));
}

void TessanJsonAdapter::doFinishStop()
{
    if (!m_client)
        return;
    // A local copy, because doDeleteFields clears m_client while the client is still being used
    // here.
    ITessanSerialConnectionClient *client = m_client;
    // Its farewell is no connection problem to report.
    disconnect(client, &ITessanClient::radarCommandsSettled, this, nullptr);
    disconnect(client, &ITessanClient::disconnected, this, nullptr);
    disconnect(client, &ITessanClient::notconnected, this, nullptr);
    // A command still waiting for the radar (the time limit came first) is
    // cancelled here, and its client answered that it failed.
    client->disconnectFromServer();
    // Everything else from the client to this object is cut only after the farewell, so its
    // cancellations still reach handleCommandState and become failed results.
    disconnect(client, nullptr, this, nullptr);
    // The answers above reach the broker before its goodbye.
    if (m_mqttSender)
        m_mqttSender->finish();
    doDeleteFields();
    // Deferred like the early return in stop(), so stopped always arrives through the event loop.
    QTimer::singleShot(0, this, &TessanJsonAdapter::stopped);
}

void TessanJsonAdapter::doConnectComponents()
{
    ITessanSerialConnectionClient *client = m_client;
    ITessanJsonConverter *converter = m_converter;
    IJsonSender *sender = m_sender;

    connect(client, &ITessanClient::connecting, this, &TessanJsonAdapter::onClientConnecting);
    connect(client, &ITessanClient::connected, this, &TessanJsonAdapter::onClientConnected);
    connect(client, &ITessanClient::notconnected, this, &TessanJsonAdapter::onClientNotConnected);
    connect(client, &ITessanClient::disconnected, this, &TessanJsonAdapter::onClientDisconnected);
    // The state is logged before the converter reports it.
    connect(client, &ITessanClient::radarStateChanged, this, &TessanJsonAdapter::onRadarStateChanged);
    // Connected after the logging slot above, which relies on slots running in connection order.
    connect(client, &ITessanClient::radarStateChanged, converter, &ITessanJsonConverter::setRadarState);
    connect(client, &ITessanClient::hardwareInfo, converter, &ITessanJsonConverter::setHardwareInfo);
    connect(client, &ITessanClient::frameStarted, converter, &ITessanJsonConverter::startFilling);
    connect(client, &ITessanClient::frameDateTimeUtc, converter, &ITessanJsonConverter::setFrameDateTimeUtc);
    connect(client, &ITessanClient::cycleNumber, converter, &ITessanJsonConverter::setCycleNumber);
    connect(client, &ITessanClient::objectData, converter, &ITessanJsonConverter::addObject);
    connect(client, &ITessanClient::frameFinished, converter, &ITessanJsonConverter::finishFilling);
    connect(client, &ITessanClient::radarCommandStateChanged, this, &TessanJsonAdapter::handleCommandState);

    connect(converter, &ITessanJsonConverter::sendDataToClient, sender, &IJsonSender::handleDataFromDevice);
    // m_printDebugEnabled is read only when the components are connected, so setPrintDebugEnabled
    // takes effect only if called before start.
    if (m_printDebugEnabled)
        connect(converter, &ITessanJsonConverter::sendDataToClient, this, &TessanJsonAdapter::doPrintJsonFromDevice);
    connect(sender, &IJsonSender::sendDataToDevice, converter, &ITessanJsonConverter::handleDataFromClient);
    if (m_printDebugEnabled)
        connect(sender, &IJsonSender::sendDataToDevice, this, &TessanJsonAdapter::doPrintJsonFromClient);
    // The MQTT output takes what the UDP listeners get, and its commands go the same way.
    if (m_mqttSender) {
        connect(converter, &ITessanJsonConverter::sendDataToClient, m_mqttSender, &IJsonSender::handleDataFromDevice);
        connect(m_mqttSender, &IJsonSender::sendDataToDevice, converter, &ITessanJsonConverter::handleDataFromClient);
        if (m_printDebugEnabled)
            connect(m_mqttSender, &IJsonSender::sendDataToDevice, this, &TessanJsonAdapter::doPrintJsonFromClient);
    }

    connect(converter, &ITessanJsonConverter::getHardwareInfo, this, &TessanJsonAdapter::onHardwareInfoRequested);
    // Most command signals go straight to the client; only hardware info, position and limitations
    // pass through this object first.
    connect(converter, &ITessanJsonConverter::setImitatorMode, client, &ITessanClient::sendCmdSetImitatorMode);
    connect(converter, &ITessanJsonConverter::setFakeTargetsMode, client, &ITessanClient::sendCmdSetFakeTargetsMode);
    // The accumulators are reset before the commands they count are queued.
    connect(converter, &ITessanJsonConverter::setPositionRequest, this, &TessanJsonAdapter::onSetPositionRequested);
    connect(converter, &ITessanJsonConverter::setPosition, client, &ITessanClient::sendCmdSetPosition);
    connect(converter, &ITessanJsonConverter::setRadarSensitivity, client, &ITessanClient::sendCmdSetRadarSensitivity);
    connect(converter, &ITessanJsonConverter::setRadarFrequencyIndex, client, &ITessanClient::sendCmdSetFrequencyIndex);
    connect(converter, &ITessanJsonConverter::setLimitationsRequest, this,
            &TessanJsonAdapter::onSetLimitationsRequested);
    connect(converter, &ITessanJsonConverter::setPolygonUsage, client, &ITessanClient::sendCmdSetPolygonUsage);
    connect(converter, &ITessanJsonConverter::setPolygonTreatParam, client, &ITessanClient::sendCmdSetPolygonTreatParam);
    connect(converter, &ITessanJsonConverter::setPolygonSpeedParam, client, &ITessanClient::sendCmdSetPolygonSpeedParam);
    connect(converter, &ITessanJsonConverter::setPolygonPointParam, client, &ITessanClient::sendCmdSetPolygonPointParam);
    connect(converter, &ITessanJsonConverter::reinitPolygons, client, &ITessanClient::sendCmdReinitPolygons);
    connect(converter, &ITessanJsonConverter::runFreeCommand, client, &ITessanClient::sendCmdFreeCommand);
    connect(converter, &ITessanJsonConverter::saveToFlash, client, &ITessanClient::sendCmdSaveToFlash);
    connect(converter, &ITessanJsonConverter::restartRadar, client, &ITessanClient::sendCmdRestart);

    // handleCommandState emits these results, and the converter turns them into answers for the
    // client that sent the command.
    connect(this, &TessanJsonAdapter::setImitatorModeResult, converter, &ITessanJsonConverter::handleSetImitatorModeResult);
    connect(this, &TessanJsonAdapter::setFakeTargetsModeResult, converter,
            &ITessanJsonConverter::handleSetFakeTargetsModeResult);
    connect(this, &TessanJsonAdapter::setPositionResult, converter, &ITessanJsonConverter::handleSetPositionResult);
    connect(this, &TessanJsonAdapter::setSensitivityResult, converter, &ITessanJsonConverter::handleSetSensitivityResult);
    connect(this, &TessanJsonAdapter::setFrequencyIndexResult, converter,
            &ITessanJsonConverter::handleSetFrequencyIndexResult);
    connect(this, &TessanJsonAdapter::setLimitationsResult, converter, &ITessanJsonConverter::handleSetLimitationsResult);
    connect(this, &TessanJsonAdapter::freeCommandResult, converter, &ITessanJsonConverter::handleFreeCommandResult);
    connect(this, &TessanJsonAdapter::restartRadarResult, converter, &ITessanJsonConverter::handleRestartRadarResult);
}

// The web view is one more client of the converter: it gets every document the
// UDP listeners get, and hands browsers' commands in as the UDP port does.
bool TessanJsonAdapter::doStartWebView(const QJsonObject &settings, const AddressAllowList &allowedClients)
{
    m_webView = new WebViewServer(this);
    // The web view uses the UDP sender's allow list, so both inputs take commands from the same
    // addresses.
    m_webView->setAllowedClients(allowedClients);
    // On failure m_webView stays set; the caller's doDeleteFields then deletes it.
    if (!m_webView->start(settings))
        return false;
    // Connected after doConnectComponents, so browsers get each document after the UDP and MQTT
    // outputs.
    connect(m_converter, &ITessanJsonConverter::sendDataToClient, m_webView, &WebViewServer::sendDocument);
    connect(m_webView, &WebViewServer::commandReceived, m_converter, &ITessanJsonConverter::handleDataFromClient);
    if (m_printDebugEnabled)
        connect(m_webView, &WebViewServer::commandReceived, this, &TessanJsonAdapter::doPrintJsonFromClient);
    return true;
}

void TessanJsonAdapter::doDeleteFields()
{
    // Deferred deletion with each pointer cleared at once and each one tested first, so calling
    // this twice, or from a slot one of these objects invoked, does no harm.
    if (m_webView) {
        m_webView->deleteLater();
        m_webView = nullptr;
    }
    if (m_client) {
        m_client->deleteLater();
        m_client = nullptr;
    }
    if (m_converter) {
        m_converter->deleteLater();
        m_converter = nullptr;
    }
    if (m_sender) {
        m_sender->deleteLater();
        m_sender = nullptr;
    }
    if (m_mqttSender) {
        m_mqttSender->deleteLater();
        m_mqttSender = nullptr;
    }
}

bool TessanJsonAdapter::doReadConfiguration(const QByteArray &jsonConfig, QJsonObject *config)
{
    bool isObject = false;
    *config = config_check::parseObject(jsonConfig, &isObject);
    const std::pair<QString, QString> required[] = {
        {s_keySenderType, QStringLiteral("0 (UDP)")},
        {s_keyJsonFormat, QStringLiteral("1 (Kelm JSON)")},
        {s_keyRadarProtocol, QStringLiteral("0 (Velk) or 1 (Kelm)")},
        {s_keyServerUrl, s_expectedServerUrl},
    };
    // An empty object is incomplete, even though the loop alone would also fail it.
    bool complete = !config->isEmpty();
    for (const auto &[key, expected] : required) {
        if (config->contains(key))
            continue;
        if (isObject)
            config_check::refuse(key, {QJsonValue::Undefined}, expected);
        complete = false;
    }
    if (!complete)
        return false;

    const QJsonValue serverUrl = config->value(s_keyServerUrl);
    // A non-string server_url converts to an empty string, so it is refused here along with an
    // empty one.
    if (serverUrl.toString().isEmpty()) {
        config_check::refuse(s_keyServerUrl, serverUrl, s_expectedServerUrl);
        return false;
    }
    // Short-circuits, so only the first of these three faults is reported in one run.
    if (!doCheckSenderType(config->value(s_keySenderType)) || !doCheckJsonFormat(config->value(s_keyJsonFormat))
        || !doCheckProtocol(config->value(s_keyRadarProtocol))) {
        return false;
    }

    // Slips the adapter runs with all the same.
    const QUrl url = serverUrlOf(serverUrl.toString());
    // An unparsable URL passes here, and only a valid one with a scheme other than ws or wss gets
    // a Warning.
    if (url.isValid() && url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))
        config_check::tolerate(s_keyServerUrl, serverUrl, s_expectedServerUrl, QStringLiteral("the connection will fail"));
    const QJsonValue udpSender = config->value(s_keyUdpSender);
    // A udp_sender that is not an object is only a Warning: toObject() then gives an empty object,
    // which the UDP sender starts with. A malformed mqtt section, by contrast, stops the run.
    if (!udpSender.isUndefined() && !udpSender.isObject())
        config_check::tolerate(s_keyUdpSender, udpSender, QStringLiteral("an object with binding_port and listeners"),
                               QStringLiteral("no listeners, and a port the system chooses"));
    const QJsonValue mqtt = config->value(s_keyMqtt);
    if (!mqtt.isUndefined() && !mqtt.isObject()) {
        config_check::refuse(s_keyMqtt, mqtt, QStringLiteral("an object with the broker's host, port and topic_prefix"));
        return false;
    }
    return true;
}

bool TessanJsonAdapter::doCheckSenderType(const QJsonValue &type)
{
    // toInt(-1) turns a non-integer or absent value into -1, which never matches, so the value is
    // refused.
    if (type.toInt(-1) == UdpSender)
        return true;
    config_check::refuse(s_keySenderType, type, QStringLiteral("0 (UDP)"));
    logError(QStringLiteral("Unknown sender type."));
    return false;
}

bool TessanJsonAdapter::doCheckJsonFormat(const QJsonValue &format)
{
    if (format.toInt(-1) == KelmJsonFormat)
        return true;
    config_check::refuse(s_keyJsonFormat, format, QStringLiteral("1 (Kelm JSON)"));
    logError(QStringLiteral("Unknown JSON format."));
    return false;
}

bool TessanJsonAdapter::doCheckProtocol(const QJsonValue &version)
{
    const int number = version.toInt(-1);
    if (number == rtvp::VelkProtocol || number == rtvp::KelmProtocol)
        return true;
    config_check::refuse(s_keyRadarProtocol, version, QStringLiteral("0 (Velk) or 1 (Kelm)"));
    logError(QStringLiteral("Unknown protocol version."));
    return false;
}

void TessanJsonAdapter::onClientConnecting()
{
    logInfo(QStringLiteral("Connecting to VELK Tessan Server (%1).").arg(highlight(m_serverUrl)));
}

void TessanJsonAdapter::onClientConnected()
{
    logInfo(QStringLiteral("Connected."));
}

void TessanJsonAdapter::onClientNotConnected()
{
    logError(QStringLiteral("Unable to connect."));
}

void TessanJsonAdapter::onClientDisconnected()
{
    logWarning(QStringLiteral("Disconnected from VELK Tessan Server."));
}

void TessanJsonAdapter::onRadarStateChanged(int state)
{
    // States not listed here are not logged.
    switch (state) {
    case ITessanClient::Unsupported:
        logError(QStringLiteral("Unsupported messages detected. Check protocol version."));
        break;
    case ITessanClient::Offline:
        logWarning(QStringLiteral("VELK Tessan is offline."));
        break;
    case ITessanClient::Busy:
        logInfo(QStringLiteral("VELK Tessan is busy now."));
        break;
    case ITessanClient::Working:
        logInfo(QStringLiteral("VELK Tessan is working."));
        break;
    default:
        break;
    }
}

void TessanJsonAdapter::handleCommandState(int command, int state, int error)
{
    // The radar's error code is not passed on; clients only learn success or failure.
    Q_UNUSED(error)
    // Cancelled by a stop: its client hears that it failed.
    if (state == ITessanClient::Cancelled && m_stopping)
        state = ITessanClient::Failed;
    // Intermediate states are dropped, so each command yields at most one result.
    if (state != ITessanClient::Succeeded && state != ITessanClient::Failed)
        return;
    const bool ok = state == ITessanClient::Succeeded;

    // Only the low twelve bits identify the command, e.g. 0x100A & 0xFFF is 10, so it is treated
    // as SetHeight.
    switch (command & 0xFFF) {
    case SetImitatorMode:
        emit setImitatorModeResult(ok);
        break;
    case SetFakeTargetsMode:
        emit setFakeTargetsModeResult(ok);
        break;
    case SaveToFlash:
    case Restart:
        emit restartRadarResult(ok);
        break;
    case SetHeight:
    case SetXOffset:
    case SetYOffset:
    case SetAzimuth:
    case SetAltitude:
    case SetRoll:
        // A single failure makes the whole position result false. The result is emitted once, when
        // the count reaches s_positionCommandCount; further reports only raise the count past it
        // until onSetPositionRequested resets it.
        m_positionResult = m_positionResult && ok;
        if (++m_positionResultCount == s_positionCommandCount)
            emit setPositionResult(m_positionResult);
        break;
    case SetRadarSensitivity:
        emit setSensitivityResult(ok);
        break;
    case SetFrequencyIndex:
        emit setFrequencyIndexResult(ok);
        break;
    case SetPolygonUsage:
    case SetPolygonTreatParam:
    case SetPolygonSpeedParam:
    case SetPolygonPointParam:
    case ReinitPolygons:
        // Same accumulation as for position: one result for the whole set of limitation commands,
        // false if any of them failed.
        m_limitationsResult = m_limitationsResult && ok;
        if (++m_limitationsResultCount == s_limitationsCommandCount)
            emit setLimitationsResult(m_limitationsResult);
        break;
    case FreeCommand:
        emit freeCommandResult(ok);
        break;
    default:
        break;
    }
}

void TessanJsonAdapter::onHardwareInfoRequested()
{
    // The converter asks on every state report, every 5 s. When the radar's
    // answers get lost, one request takes longer than that to fail, and copies
    // would pile up in the queue ahead of the clients' commands.
    if (m_client && !m_client->isRadarCommandQueued(s_getHardwareInfoCommand))
        m_client->sendCmdGetHardwareInfo();
}

void TessanJsonAdapter::onSetPositionRequested()
{
    // Starts a fresh accumulation: true until a position command fails, with no results counted
    // yet.
    m_positionResult = true;
    m_positionResultCount = 0;
}

void TessanJsonAdapter::onSetLimitationsRequested()
{
    // Same reset for the limitation commands.
    m_limitationsResult = true;
    m_limitationsResultCount = 0;
}

void TessanJsonAdapter::doPrintJsonFromDevice(const QByteArray &message)
{
    // Connected only when debug printing was enabled at start, and logged only while the debug log
    // level is active.
    if (isDebugLogEnabled())
        logDebug(QStringLiteral("TX %1").arg(traceText(message)));
}

void TessanJsonAdapter::doPrintJsonFromClient(const QByteArray &message)
{
    if (isDebugLogEnabled())
        logDebug(QStringLiteral("RX %1").arg(traceText(message)));
}
