/*
 * Websocket server for the radar's clients. It checks its configuration, then listens through
 * LowDelayListener, which applies an allow list and a connection cap. It keeps the connected
 * sockets in m_clients and sends every answer and data frame through the BoundedSender m_fanOut.
 * Text frames are JSON commands, namely server state and radar protocol change. Binary frames go
 * to the device through sendDataToDevice, tagged with the client's socket. Device data returns
 * through handleDataFromDevice to that client, or to all clients when the id is null. The cached
 * server state and protocol version go to each new client and are broadcast when they change.
 */
#include "TessanClientServer.h"
#include "AddressAllowList.h"
#include "BoundedSender.h"
#include "JsonText.h"
#include "ListenAddress.h"
#include "LowDelayListener.h"
#include "RtvpProtocol.h"
#include "config_check.h"
#include "log.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace rtvp;

namespace {

const QString s_keyWebsocketPort = QStringLiteral("websocket_port");
const QString s_keyListenAddress = QStringLiteral("listen_address");
const QString s_keyAllowedClients = QStringLiteral("allowed_clients");
const QString s_keyMaxConnections = QStringLiteral("max_connections");

// Prefixes a key for configuration messages, e.g. "client_server.websocket_port".
QString pathOf(const QString &key)
{
    return QStringLiteral("client_server.") + key;
}

// A non-array value gives an empty list; non-string entries become empty strings.
QStringList stringsOf(const QJsonValue &list)
{
    QStringList strings;
    for (const QJsonValue &entry : list.toArray())
        strings << entry.toString();
    return strings;
}

// Commands and text commands are a few bytes; anything far larger is not a client of ours.
constexpr quint64 s_maxIncomingMessageSize = 64 * 1024;

} // namespace

// The fan-out is a child of this object and carries every outgoing frame.
TessanClientServer::TessanClientServer(QObject *parent)
    : QObject(parent)
    , m_fanOut(new BoundedSender(this))
{
}

TessanClientServer::~TessanClientServer()
{
    finish();
}

bool TessanClientServer::checkConfiguration(const QJsonObject &configuration, QJsonObject *effective)
{
    // Every problem is reported before the check fails, so one run shows all wrong settings.
    bool usable = true;
    // The port is cut to 16 bits: 65536 counts as 0 and is refused, 65537 becomes 1.
    const QJsonValue value = configuration.value(s_keyWebsocketPort);
    const quint16 port = quint16(value.toInt(0));
    const QString expected = QStringLiteral("a port number from 1 to 65535");
    // A missing key, or a port that is not a number, gives 0 and is refused.
    if (configuration.isEmpty() || !configuration.contains(s_keyWebsocketPort) || port == 0) {
        config_check::refuse(pathOf(s_keyWebsocketPort), value, expected);
        usable = false;
    } else if (value.toInt() != port) {
        config_check::tolerate(pathOf(s_keyWebsocketPort), value, expected, QStringLiteral("using port %1").arg(port));
    }

    // An absent listen address means all interfaces.
    QHostAddress listenAddress(QHostAddress::Any);
    const QJsonValue listen = configuration.value(s_keyListenAddress);
    // A present address must be a string that listen_address::parse accepts.
    if (!listen.isUndefined()
        && (!listen.isString() || !listen_address::parse(listen.toString(), &listenAddress))) {
        config_check::refuse(pathOf(s_keyListenAddress), listen,
                             QStringLiteral("an IP address of this machine, such as 127.0.0.1, or :: for all"));
        usable = false;
    }

    const QJsonValue allowed = configuration.value(s_keyAllowedClients);
    if (!allowed.isUndefined() && !allowed.isArray()) {
        config_check::refuse(pathOf(s_keyAllowedClients), allowed,
                             QStringLiteral("a list of addresses or networks, such as [\"127.0.0.1\", \"10.0.0.0/8\"]"));
        usable = false;
    }
    // A non-array value was refused above and gives no entries here, so the loop is skipped.
    const QJsonArray entries = allowed.toArray();
    for (int i = 0; i < entries.size(); ++i) {
        AddressAllowList probe;
        // Each entry is parsed on its own, so the message can name its index, e.g.
        // "client_server.allowed_clients[2]".
        if (!entries.at(i).isString() || !probe.parse({entries.at(i).toString()})) {
            config_check::refuse(pathOf(s_keyAllowedClients) + QStringLiteral("[%1]").arg(i), entries.at(i),
                                 QStringLiteral("an IP address or a network such as 10.0.0.0/8"));
            usable = false;
        }
    }

    // Absent means the listener's default. A given value must be a whole number from 1 to
    // s_maxMaxConnections.
    int maxConnections = LowDelayListener::s_defaultMaxConnections;
    const QJsonValue max = configuration.value(s_keyMaxConnections);
    if (!max.isUndefined()) {
        if (!config_check::isWholeNumber(max) || max.toInt() < 1 || max.toInt() > LowDelayListener::s_maxMaxConnections) {
            config_check::refuse(pathOf(s_keyMaxConnections), max,
                                 QStringLiteral("a whole number from 1 to %1").arg(LowDelayListener::s_maxMaxConnections));
            usable = false;
        } else {
            maxConnections = max.toInt();
        }
    }

    if (!usable) {
        logCritical(QStringLiteral("Client Server's configuration is wrong or incomplete. Aborting."));
        return false;
    }
    // Only a usable configuration fills effective, in normalised form: the address as describe
    // prints it and the allow list as parsed.
    if (effective) {
        AddressAllowList allowList;
        allowList.parse(stringsOf(allowed));
        *effective = QJsonObject{
            {s_keyWebsocketPort, port},
            {s_keyListenAddress, listen_address::describe(listenAddress)},
            {s_keyAllowedClients, QJsonArray::fromStringList(allowList.entries())},
            {s_keyMaxConnections, maxConnections},
        };
    }
    return true;
}

bool TessanClientServer::start(const QJsonObject &configuration)
{
    // A running server cannot be started again until finish.
    if (m_server)
        return false;

    QJsonObject effective;
    if (!checkConfiguration(configuration, &effective))
        return false;
    // Values are read back from the normalised configuration, so start uses exactly what the check
    // accepted.
    const quint16 port = quint16(effective.value(s_keyWebsocketPort).toInt());
    QHostAddress listenAddress;
    listen_address::parse(effective.value(s_keyListenAddress).toString(), &listenAddress);
    AddressAllowList allowed;
    allowed.parse(stringsOf(effective.value(s_keyAllowedClients)));
    const int maxConnections = effective.value(s_keyMaxConnections).toInt();

    logInfo(QStringLiteral("Starting Client Server on websocket port %1...").arg(highlight(port)));
    logInfo(QStringLiteral("Clients: listening on %1, allowed %2, at most %3 connections.")
                .arg(highlight(listen_address::describe(listenAddress)),
                     highlight(allowed.isEmpty() ? QStringLiteral("all") : allowed.entries().join(QLatin1Char(','))),
                     highlight(maxConnections)));

    m_server = new QWebSocketServer(QStringLiteral("VELK_Tessan_%1").arg(port), QWebSocketServer::NonSecureMode, this);
    connect(m_server, &QWebSocketServer::newConnection, this, &TessanClientServer::onNewClientConnected);
    // Limits and the allow list are set before listening starts, so they apply to the first
    // connection.
    m_listener = new LowDelayListener(m_server, this);
    m_listener->setMaxConnections(maxConnections, pathOf(s_keyMaxConnections));
    m_listener->setAllowedClients(allowed, pathOf(s_keyAllowedClients));

    // Listening also counts as failed if the bound port differs from the requested one.
    if (!m_listener->startListening(listenAddress, port) || m_listener->serverPort() != port) {
        logWarning(QStringLiteral("Unable to listen on websocket port %1: %2.").arg(highlight(port), m_listener->errorString()));
        // Both objects are dropped and m_server is cleared, so a later start can try again.
        delete m_listener;
        m_listener = nullptr;
        delete m_server;
        m_server = nullptr;
        logCritical(QStringLiteral("Websocket port is occupied or general failure."));
        return false;
    }
    logInfo(QStringLiteral("Done."));
    return true;
}

void TessanClientServer::finish()
{
    // Each client is cut from this object's slots and from the fan-out before closing, so the
    // close cannot reach onClientDisconnected.
    for (QWebSocket *client : qAsConst(m_clients)) {
        disconnect(client, nullptr, this, nullptr);
        m_fanOut->removeClient(client);
        // The clients learn that the server went away, rather than that the connection broke.
        if (client->state() == QAbstractSocket::ConnectedState) {
            client->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Server is stopping."));
            client->flush();
        }
        client->deleteLater();
    }
    m_clients.clear();

    // The server part runs only after a successful start. A second call finds no clients and no
    // server, and does nothing.
    if (m_server) {
        disconnect(m_server, nullptr, this, nullptr);
        m_listener->stopListening();
        m_listener->deleteLater();
        m_listener = nullptr;
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
        logInfo(QStringLiteral("VELK Tessan Client Server stopped."));
    }
}

quint16 TessanClientServer::serverPort() const
{
    // 0 until a successful start and after finish.
    return m_listener ? m_listener->serverPort() : 0;
}

int TessanClientServer::clientCount() const
{
    return m_clients.size();
}

void TessanClientServer::setBacklogLimits(qint64 clientLimit, qint64 totalLimit)
{
    // Only passed on; the fan-out applies them.
    m_fanOut->setLimits(clientLimit, totalLimit);
}

void TessanClientServer::onServerStateChanged(int state, const QString &tvpsUrl, const QString &portName)
{
    // Cached so new clients and GetServerState requests get the same state that is broadcast now.
    m_serverState = state;
    m_tvpsUrl = tvpsUrl;
    m_portName = portName;
    doSendSrvStateResponse(true, nullptr, m_serverState, m_tvpsUrl, m_portName);
}

void TessanClientServer::onChangeProtocolResult(int protocol, bool result)
{
    // The version changes only on success. Both outcomes are broadcast, and a failure reports the
    // version still in use.
    if (result)
        m_protocolVersion = protocol;
    doSendProtocolResponse(true, nullptr, m_protocolVersion, true, result);
}

void TessanClientServer::handleDataFromDevice(const QByteArray &message, void *clientId)
{
    // A null id broadcasts the data. Otherwise only the named client gets it, and the data is
    // dropped if that client is gone.
    doSendDataMessage(clientId == nullptr, static_cast<QWebSocket *>(clientId), message);
}

void TessanClientServer::onNewClientConnected()
{
    // All waiting connections are taken in one call, since one signal may stand for several.
    while (m_server && m_server->hasPendingConnections()) {
        QWebSocket *client = m_server->nextPendingConnection();
        if (!client)
            break;
        // A socket already in the list is skipped rather than added twice.
        if (m_clients.contains(client))
            continue;

        // Accepted connections come without a parent; this server owns them.
        client->setParent(this);
        // Messages above 64 KiB are refused by the socket itself.
        client->setMaxAllowedIncomingMessageSize(s_maxIncomingMessageSize);
        connect(client, &QWebSocket::disconnected, this, &TessanClientServer::onClientDisconnected);
        connect(client, &QWebSocket::textMessageReceived, this, &TessanClientServer::onClientTextReceived);
        connect(client, &QWebSocket::binaryMessageReceived, this, &TessanClientServer::onClientDataReceived);
        m_fanOut->addClient(client);
        m_clients.append(client);

        // The new client learns the protocol version first and the server state second, as from a
        // fresh GetServerState.
        doSendProtocolResponse(false, client, m_protocolVersion, false, false);
        doSendSrvStateResponse(false, client, m_serverState, m_tvpsUrl, m_portName);
        logInfo(QStringLiteral("New client %1 connected.").arg(doDescribeClient(client)));
    }
}

void TessanClientServer::onClientDisconnected()
{
    auto *client = qobject_cast<QWebSocket *>(sender());
    // Only listed clients are removed, so a socket unknown to this server is left alone.
    if (!client || !m_clients.contains(client))
        return;
    logInfo(QStringLiteral("Client %1 disconnected.").arg(doDescribeClient(client)));
    m_clients.removeAll(client);
    disconnect(client, nullptr, this, nullptr);
    m_fanOut->removeClient(client);
    client->deleteLater();
}

void TessanClientServer::onClientTextReceived(const QString &text)
{
    auto *client = qobject_cast<QWebSocket *>(sender());
    if (!doCheckClient(client))
        return;

    // Text that is not a JSON object gives an empty object and is answered as wrong format.
    const QJsonObject request = JsonText::parse(text.toUtf8()).object();
    if (!request.contains(s_keyCommand)) {
        doHandleWrongJsonCmd(client);
        return;
    }

    // A non-integer command becomes s_unknownCommand and is answered with UnknownCommand, echoing
    // that value.
    const int command = request.value(s_keyCommand).toInt(s_unknownCommand);
    switch (command) {
    case GetServerState:
        doHandleGetServerStateCmd(client);
        break;
    case ChangeRadarProtocol:
        doHandleChangeProtocolCmd(client, request);
        break;
    default:
        doSendJsonResponse(false, client, command, UnknownCommand, QStringLiteral("Unknown command."));
        break;
    }
}

void TessanClientServer::onClientDataReceived(const QByteArray &data)
{
    auto *client = qobject_cast<QWebSocket *>(sender());
    if (!doCheckClient(client))
        return;
    // The socket pointer serves as the client id, the same form handleDataFromDevice expects back.
    emit sendDataToDevice(data, client);
}

bool TessanClientServer::doCheckClient(QWebSocket *client) const
{
    // Membership is checked first: a client id may name a connection that is gone.
    return client && m_clients.contains(client) && client->state() == QAbstractSocket::ConnectedState;
}

bool TessanClientServer::doSendJsonToClient(QWebSocket *client, const QJsonObject &object)
{
    // Empty objects are not sent.
    if (!doCheckClient(client) || object.isEmpty())
        return false;
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return m_fanOut->sendText(client, text);
}

bool TessanClientServer::doSendDataToClient(QWebSocket *client, const QByteArray &data)
{
    if (!doCheckClient(client))
        return false;
    return m_fanOut->sendBinary(client, data);
}

bool TessanClientServer::doSendDataMessage(bool toAll, QWebSocket *client, const QByteArray &data)
{
    if (!toAll)
        return doSendDataToClient(client, data);
    bool allSent = true;
    // A copy is iterated, so a change to m_clients during sending cannot disturb the loop. The
    // send comes first in the && so a failure never skips later clients.
    const QList<QWebSocket *> clients = m_clients;
    for (QWebSocket *each : clients)
        allSent = doSendDataToClient(each, data) && allSent;
    return allSent;
}

void TessanClientServer::doFillJsonBasicFields(QJsonObject &object, int command, int result, const QString &comment)
{
    // command and result overwrite any same-named keys in the given fields; an empty comment is
    // left out.
    object.insert(s_keyCommand, command);
    object.insert(s_keyResult, result);
    if (!comment.isEmpty())
        object.insert(s_keyComment, comment);
}

bool TessanClientServer::doSendJsonResponse(bool toAll, QWebSocket *client, int command, int result,
                                            const QString &comment, const QJsonObject &fields)
{
    QJsonObject object = fields;
    doFillJsonBasicFields(object, command, result, comment);
    if (!toAll)
        return doSendJsonToClient(client, object);
    bool allSent = true;
    const QList<QWebSocket *> clients = m_clients;
    for (QWebSocket *each : clients)
        allSent = doSendJsonToClient(each, object) && allSent;
    return allSent;
}

void TessanClientServer::doHandleWrongJsonCmd(QWebSocket *client)
{
    // The answer carries only a result, with no command key, because the request named none.
    doSendJsonToClient(client, QJsonObject{{s_keyResult, WrongMessageFormat}});
}

void TessanClientServer::doHandleGetServerStateCmd(QWebSocket *client)
{
    doSendSrvStateResponse(false, client, m_serverState, m_tvpsUrl, m_portName);
}

void TessanClientServer::doHandleChangeProtocolCmd(QWebSocket *client, const QJsonObject &request)
{
    if (!request.contains(s_keyRadarProtocol)) {
        doSendJsonResponse(false, client, ChangeRadarProtocol, WrongParameter, QStringLiteral("Not enough parameters."));
        return;
    }
    // A value that is not an integer becomes version 0.
    const int version = request.value(s_keyRadarProtocol).toInt(0);
    logInfo(QStringLiteral("Client %1 forced to change radar protocol version to (id %2).")
                .arg(doDescribeClient(client), highlight(version)));
    // No direct answer is sent; the outcome is broadcast to all clients later through
    // onChangeProtocolResult.
    emit changeProtocol(version);
}

bool TessanClientServer::doSendSrvStateResponse(bool toAll, QWebSocket *client, int state, const QString &tvpsUrl,
                                                const QString &portName)
{
    QJsonObject fields{{s_keyServerState, state}};
    // The URL is sent only when set, and the port name only when set and the state is above 0. The
    // result is always Success.
    if (!tvpsUrl.isEmpty())
        fields.insert(s_keyTvpServerUrl, tvpsUrl);
    if (!portName.isEmpty() && state > 0)
        fields.insert(s_keyPortName, portName);
    return doSendJsonResponse(toAll, client, GetServerState, Success,
                              QStringLiteral("Server state: %1.").arg(serverStateText(state)), fields);
}

bool TessanClientServer::doSendProtocolResponse(bool toAll, QWebSocket *client, int version, bool afterChange,
                                                bool changeSucceeded)
{
    int result = Success;
    QString comment = QStringLiteral("Currently used protocol version.");
    // Three cases: a plain report is Success "currently used", a successful change is Success, and
    // a failed change is WrongParameter.
    if (afterChange && changeSucceeded) {
        comment = QStringLiteral("Radar protocol version was successfully changed.");
    } else if (afterChange) {
        result = WrongParameter;
        comment = QStringLiteral("Unknown radar protocol version.");
    }
    return doSendJsonResponse(toAll, client, ChangeRadarProtocol, result, comment,
                              QJsonObject{{s_keyRadarProtocol, version}});
}

QString TessanClientServer::doDescribeClient(const QWebSocket *client)
{
    // The client must be non-null; every caller passes a checked socket.
    return QStringLiteral("(address %1, port %2)")
        .arg(highlight(client->peerAddress().toString()), highlight(client->peerPort()));
}
